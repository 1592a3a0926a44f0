/*
 * Decides whether a shell command may run, from its text alone: nothing here executes it.
 * NewValidator fills the allow-list and compiles the patterns once; Validate and judge are const
 * and only read them. Validate cuts the command at its first NUL and hands the part before it to
 * judge, which tries the patterns first and then looks up the word picked by extractBaseCommand. A
 * refusal comes back as an error whose French text tells which step refused.
 */
#include "manager/security/validator.h"

#include "common/format.h"
#include "common/strings.h"

namespace orvane::security {

std::unordered_set<std::string> buildAllowedCommands() {
  return {
      "apt",       "apt-get",  "dpkg",       "snap",
      "systemctl", "service",  "docker",     "docker-compose",
      "ollama",    "pip",      "pip3",       "npm",
      "npx",       "go",       "python3",    "node",
      "make",      "git",      "curl",       "wget",
      "mkdir",     "cp",       "mv",         "chmod",
      "chown",     "touch",    "ln",         "rm",
      "echo",      "tee",      "sed",        "awk",
      "cat",       "ls",       "df",         "free",
      "ps",        "top",      "htop",       "grep",
      "head",      "tail",     "wc",         "sort",
      "uniq",      "find",     "which",      "whoami",
      "uname",     "lscpu",    "lspci",      "ss",
      "ip",        "ifconfig", "ping",       "journalctl",
      "hostname",  "uptime",   "lsblk",      "blkid",
      "mount",     "id",       "nvidia-smi", "tegrastats",
  };
}

std::vector<std::string_view> dangerousPatternTexts() {
  return {
      R"(rm\s+(-[rf]+\s+)*/([\s;|&]|$))",
      R"(rm\s+(-[rf]+\s+)*/\w+\s)",
      R"(dd\s+if=)",
      R"(mkfs)",
      R"(fdisk)",
      R"(parted)",
      R"(>\s*/dev/)",
      R"(chmod\s+777)",
      R"(\|\s*(ba)?sh(\s|$))",
      R"(\beval\s+)",
      R"(:\(\)\{\s*:\|:&\s*\};:)",
      R"(/etc/shadow)",
      R"(>\s*/etc/(passwd|shadow|sudoers))",
      R"(\bsudo\s+su\b)",
      R"(\bshutdown\b)",
      R"(\breboot\b)",
      R"(\binit\s+[0-6]\b)",
      R"(\bkill\s+-9\s+1\b)",
      R"(crontab\s+-r)",
      R"(>\s*/dev/(sda|nvme|mmcblk))",
      R"(\biptables\s+-F\b)",
  };
}

Expected<Validator> NewValidator() {
  Validator v;
  v.allowedCommands = buildAllowedCommands();
  RE2::Options options;
  // RE2 would otherwise log a pattern that fails to compile; here the failure goes back to the
  // caller with the pattern's text.
  options.set_log_errors(false);
  for (std::string_view text : dangerousPatternTexts()) {
    auto re = std::make_unique<RE2>(text, options);
    if (!re->ok()) return Error(format("motif invalide %s: %s", text, re->error()));
    v.dangerousPatterns.push_back(std::move(re));
  }
  return v;
}

// Picks one word of the first stage. "sudo -n apt update | tee log" is cut to "sudo -n apt
// update"; its second word is an option, so the loop starts at index 2 and returns "apt". The
// "sudo-..." markers are not in the allow-list, so judge refuses them and its message shows the
// marker.
std::string Validator::extractBaseCommand(std::string_view command) {
  const std::string_view firstStage = command.substr(0, command.find('|'));
  const auto words = text::fields(text::trimSpace(firstStage));
  if (words.empty()) return {};
  if (words[0] != "sudo") return std::string(words[0]);
  if (words.size() == 1) return "sudo-empty";
  const std::string_view second = words[1];
  if (second == "-i" || second == "su" || second == "bash" || second == "sh")
    return "sudo-shell-blocked";
  if (!second.starts_with("-")) return std::string(second);
  // Option values count as words: for "sudo -u root ls" the result is root.
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) return std::string(words[i]);
  }
  return "sudo-flags-only";
}

Status Validator::Validate(std::string_view command) const {
  // bash is handed the command as a C string and reads it only up to a NUL:
  // that text is judged, and a command holding more than it is refused.
  const auto nul = command.find('\0');
  // judge goes first, so a command refused for its text keeps that error even when a NUL follows.
  // Without a NUL, nul is npos and substr takes the whole command.
  if (Status s = judge(command.substr(0, nul)); !s || nul == std::string_view::npos) return s;
  return Error("octet nul interdit dans la commande");
}

Status Validator::judge(std::string_view command) const {
  const std::string_view trimmed = text::trimSpace(command);
  if (trimmed.empty()) return Error("commande vide");
  const re2::StringPiece subject(trimmed.data(), trimmed.size());
  for (const auto& re : dangerousPatterns) {
    // The match may start anywhere, later stages included: "ls | sh" is refused here although "ls"
    // is in the allow-list.
    if (RE2::PartialMatch(subject, *re)) {
      return Error(format("pattern dangereux detecte dans la commande: %s", re->pattern()));
    }
  }
  const std::string base = extractBaseCommand(trimmed);
  if (base.empty()) return Error("impossible d'extraire la commande de base");
  if (!allowedCommands.contains(base))
    return Error(format("commande non autorisee: %s", text::excerpt(base)));
  return {};
}

}  // namespace orvane::security
