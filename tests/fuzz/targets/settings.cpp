// The settings change endpoint's checks and commands, on any request body:
// a change that passes the checks is run as a local command line that
// reaches the host over SSH, with the account, the change and its value each
// one word at every level a shell reads them (the local bash, the remote
// login shell, and for a name server the sh that writes the file), whatever
// bytes they hold. The words are read back with the shell's quoting rules;
// an operator, an expansion or a glob outside quotes counts as a fault.
// An accepted name server is an IPv4 address for the system's own reader.
#include "manager/settings/settings.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tests/fuzz/support.h"

using namespace orvane;

namespace {

constexpr std::string_view kLoose = "<unquoted expansion, glob or comment>";

// The words of a command line as a POSIX shell reads them, operators as
// words of their own; an unterminated quote gives nothing.
std::optional<std::vector<std::string>> shellWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  auto end = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      end();
    } else if (c == '\'') {
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      inWord = true;
      i = close;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[i + 1] != '\n') word.push_back(s[i + 1]);
          ++i;
        } else if (s[i] == '$' || s[i] == '`') {
          word.append(kLoose);
        } else {
          word.push_back(s[i]);
        }
      }
    } else if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] != '\n') word.push_back(s[i + 1]);
      inWord = true;
      ++i;
    } else if (std::string_view("|&;<>()").find(c) != std::string_view::npos) {
      end();
      std::size_t n = 1;
      if (i + 1 < s.size() && s[i + 1] == c &&
          std::string_view("|&<>").find(c) != std::string_view::npos)
        n = 2;
      words.emplace_back(s.substr(i, n));
      i += n - 1;
    } else if (std::string_view("$`*?[").find(c) != std::string_view::npos ||
               (!inWord && (c == '#' || c == '~'))) {
      word.append(kLoose);
      inWord = true;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  end();
  return words;
}

void expectWords(std::string_view line, const std::vector<std::string>& expected,
                 std::string_view property) {
  const auto words = shellWords(line);
  fuzz::check(words.has_value() && *words == expected, property, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = json::decode<settings::systemChangeRequest>(body);
  if (!req || !settings::checkChange(*req)) return 0;
  const std::string& field = req->field;
  const std::string& value = req->value;

  if (field == "dns") {
    in_addr a;
    fuzz::check(
        ::inet_pton(AF_INET, value.c_str(), &a) == 1 && value.find('\0') == std::string::npos,
        "an accepted name server is an IPv4 address", value);
  }

  const std::string knownHosts = "/var/lib/orvane-manager/known_hosts";
  const std::string hostSide = settings::hostCommand(field, value);
  expectWords(
      settings::sshCommand(req->user, hostSide, knownHosts),
      {"sshpass", "-e", "ssh", "-o", "LogLevel=ERROR", "-o", "StrictHostKeyChecking=accept-new",
       "-o", "UserKnownHostsFile=" + knownHosts, "-l", req->user, "localhost", hostSide},
      "the local command line holds the account and the change as one word each");

  const std::vector<std::string> sudo = {"sudo", "-S", "-p", ""};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = sudo;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::string_view property = "the host runs the change with its value as one word";
  if (field == "hostname") {
    expectWords(hostSide, with({"hostnamectl", "set-hostname", "--", value}), property);
  } else if (field == "timezone") {
    expectWords(hostSide, with({"timedatectl", "set-timezone", "--", value}), property);
  } else if (field == "locale") {
    expectWords(hostSide, with({"localectl", "set-locale", "--", "LANG=" + value}), property);
  } else if (field == "ntp") {
    const bool on = value == "yes" || value == "true";
    expectWords(hostSide, with({"timedatectl", "set-ntp", "--", on ? "true" : "false"}), property);
  } else {
    const auto words = shellWords(hostSide);
    fuzz::check(words && words->size() == 7 &&
                    std::vector(words->begin(), words->begin() + 6) == with({"sh", "-c"}),
                "the name server change is one script for sh", hostSide);
    expectWords(words->back(),
                {"printf", "%s\\n", "nameserver " + value, ">", "/etc/resolv.conf.tmp", "&&", "cp",
                 "/etc/resolv.conf", "/etc/resolv.conf.bak", "&&", "mv", "/etc/resolv.conf.tmp",
                 "/etc/resolv.conf"},
                "the name server's line is one word of the script");
  }
  return 0;
}
