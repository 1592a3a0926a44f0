/*
 * Turns an action, an install request or a catalogue entry into one shell command line, without
 * running it. buildActionCommand picks the builder for the application's type, and that builder
 * passes its table of actions to fromTable, which fills in the quoted name or returns a refusal.
 * Catalogue entries go through persistentCommand instead, which the run and create forms share, so
 * both get the same words in the same order.
 */
#include "manager/apps/commands.h"

#include "common/format.h"
#include "common/strings.h"

namespace orvane::apps {

namespace {

// A table row: the command of each action, "" where the type refuses it.
struct ActionRow {
  std::string_view action;
  std::string_view command;  // "%s" takes the name
};

Expected<std::string> fromTable(std::initializer_list<ActionRow> rows, std::string_view name,
                                std::string_view action, std::string_view refusal) {
  for (const ActionRow& row : rows) {
    if (row.action != action) continue;
    // A row with an empty command leaves the loop and ends in the same refusal as an action with
    // no row.
    if (row.command.empty()) break;
    // Every "%s" of the row takes the name (the uninstall lines hold two).
    std::string out;
    const std::string word = shellWord(name);
    // "docker stop %s && docker rm %s" splits into "docker stop ", " && docker rm " and "";
    // putting the name between the pieces gives "docker stop grafana && docker rm grafana". The
    // name itself is not scanned, so a "%s" in it stays as text.
    const auto pieces = text::split(row.command, "%s");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out += word;
      out += pieces[i];
    }
    return out;
  }
  return Error(format(refusal, action));
}

}  // namespace

Expected<std::string> buildSystemdCommand(std::string_view name, std::string_view action) {
  return fromTable(
      {
          {"start", "sudo systemctl start %s"},
          {"stop", "sudo systemctl stop %s"},
          {"restart", "sudo systemctl restart %s"},
          {"enable", "sudo systemctl enable %s"},
          {"disable", "sudo systemctl disable %s"},
          {"logs", "journalctl -u %s --no-pager -n 100"},
          {"uninstall", "sudo systemctl stop %s && sudo systemctl disable %s"},
      },
      name, action, "action non supportee pour systemd: %s");
}

// There are no rows for enable or disable, so fromTable refuses them here.
Expected<std::string> buildDockerCommand(std::string_view name, std::string_view action) {
  return fromTable(
      {
          {"start", "docker start %s"},
          {"stop", "docker stop %s"},
          {"restart", "docker restart %s"},
          {"logs", "docker logs --tail 100 %s"},
          {"uninstall", "docker stop %s && docker rm %s"},
      },
      name, action, "action non supportee pour Docker: %s");
}

Expected<std::string> buildSnapCommand(std::string_view name, std::string_view action) {
  return fromTable(
      {
          {"start", "sudo snap start %s"},
          {"stop", "sudo snap stop %s"},
          {"restart", "sudo snap restart %s"},
          {"uninstall", "sudo snap remove %s"},
      },
      name, action, "action non supportee pour Snap: %s");
}

Expected<std::string> buildOllamaModelCommand(std::string_view name, std::string_view action) {
  // "ollama:mistral" becomes "ollama rm mistral"; the 7 is the length of the prefix, which is
  // removed once at most.
  if (name.starts_with("ollama:")) name.remove_prefix(7);
  return fromTable({{"uninstall", "ollama rm %s"}}, name, action,
                   "action non supportee pour les modeles Ollama: %s");
}

Expected<std::string> buildActionCommand(const App& app, std::string_view action) {
  const std::string_view type = app.Type;
  if (type == kTypeSystemd) return buildSystemdCommand(app.Name, action);
  if (type == kTypeDocker) return buildDockerCommand(app.Name, action);
  if (type == kTypeSnap) return buildSnapCommand(app.Name, action);
  if (type == kTypeOllamaModel) return buildOllamaModelCommand(app.Name, action);
  if (type == kTypeBinary) return Error("actions non supportees pour les binaires generiques");
  return Error(format("type d'application non supporte: %s", type));
}

Expected<std::string> buildInstallCommand(std::string_view method, std::string_view name,
                                          std::string_view version, std::string_view ollamaPrefix) {
  // Only docker and ollama use this: "redis" with version "7" gives "redis:7". apt and snap
  // install by name alone and ignore the version.
  const std::string reference =
      version.empty() ? std::string(name) : format("%s:%s", name, version);
  if (method == "apt") return "sudo apt-get install -y " + text::shellQuote(name);
  if (method == "snap") return "sudo snap install " + text::shellQuote(name);
  if (method == "docker") return "docker pull " + text::shellQuote(reference);
  // The prefix stays unquoted because it may be several words, as in "docker exec ollama ollama".
  if (method == "ollama") return format("%s pull %s", ollamaPrefix, text::shellQuote(reference));
  return Error(format("methode d'installation non supportee: %s", method));
}

namespace {

std::string persistentCommand(std::string cmd, const PersistentService& s) {
  // Adds its text as it stands; values must pass through shellWord first.
  auto word = [&cmd](std::string_view w) { cmd.append(" ").append(w); };
  auto words = [&](std::string_view option, const std::vector<std::string>& values) {
    for (const auto& v : values) {
      if (!option.empty()) word(option);
      word(shellWord(v));
    }
  };
  word("--name");
  word(shellWord(s.Name));
  // Options must come before the image, since docker takes the words after it as the container's
  // command.
  words("", s.ExtraArgs);
  words("-p", s.Ports);
  words("-v", s.Volumes);
  words("-e", s.Env);
  word("--restart unless-stopped");
  word(shellWord(s.Image));
  words("", s.Command);
  return cmd;
}

}  // namespace

std::string buildPersistentDockerRunCmd(const PersistentService& s) {
  return persistentCommand("docker run -d", s);
}

std::string buildPersistentDockerCreateCmd(const PersistentService& s) {
  return persistentCommand("docker create", s);
}

std::string errorString(const executor::Result& r) {
  if (r.Success) return {};
  if (!r.Stderr.empty()) return r.Stderr;
  return format("exit code: %d", r.ExitCode);
}

}  // namespace orvane::apps
