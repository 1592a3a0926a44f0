/*
 * Turns the text printed by docker, systemctl, snap and ollama into App and Module records. Each
 * parser cuts its input into lines or words, skips those too short to hold the columns it needs,
 * and fills records by column position, so a change in a command's output format must be matched
 * here. The records copy their text and do not depend on the input afterwards. parseSystemctlProps
 * comes first for a unit: its map is what systemdApp reads.
 */
#include "manager/apps/parsers.h"

#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/discovery.h"

namespace orvane::apps {

std::map<std::string, std::string> parseSystemctlProps(std::string_view text) {
  std::map<std::string, std::string> props;
  for (std::string_view line : text::split(text, "\n")) {
    // Splits at the first "=" only, so "Description=a=b" gives the key "Description" and the value
    // "a=b".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(text::trimSpace(line.substr(0, eq)))] =
        std::string(text::trimSpace(line.substr(eq + 1)));
  }
  return props;
}

std::vector<App> parseDockerApps(std::string_view listing) {
  std::vector<App> apps;
  for (std::string_view line : text::split(listing, "\n")) {
    const auto cols = text::split(line, "\t");
    // Only the exact name "ollama" is left out; a container called "ollama-ui" stays.
    if (cols.size() < 3 || cols[0] == "ollama") continue;
    App a;
    a.Name = cols[0];
    a.Image = cols[1];
    a.Type = kTypeDocker;
    // "Up 3 hours" counts as running; "Exited (0) 2 days ago" or "Created" as stopped. The full
    // text is kept in statusDetail.
    a.Status = text::toLowerAscii(cols[2]).starts_with("up") ? kStatusRunning : kStatusStopped;
    if (cols.size() > 3 && !cols[3].empty()) {
      for (std::string_view p : text::split(cols[3], ", ")) a.Ports.emplace_back(p);
    }
    if (cols.size() > 4) a.Size = cols[4];
    a.Description = format("Conteneur Docker: %s", cols[1]);
    a.Metadata = {{"image", std::string(cols[1])}, {"statusDetail", std::string(cols[2])}};
    apps.push_back(std::move(a));
  }
  return apps;
}

std::optional<App> systemdApp(std::string_view unit,
                              const std::map<std::string, std::string>& props) {
  // A missing property reads as an empty text, so a unit without LoadState is treated as not
  // loaded.
  auto prop = [&props](const char* key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  if (prop("LoadState") != "loaded") return std::nullopt;
  const std::string active = prop("ActiveState");
  App a;
  a.Name = unit;
  a.Type = kTypeSystemd;
  // Any state other than "active" and "failed", such as "activating", is shown as stopped; the
  // exact word stays in Metadata.
  a.Status = active == "active"   ? kStatusRunning
             : active == "failed" ? kStatusError
                                  : kStatusStopped;
  a.ConfigPath = prop("FragmentPath");
  if (a.ConfigPath.empty()) a.ConfigPath = format("/etc/systemd/system/%s.service", unit);
  a.Description = prop("Description");
  a.Metadata = {{"activeState", active}};
  return a;
}

std::vector<App> parseSnapApps(std::string_view listing) {
  std::vector<App> apps;
  const auto lines = text::split(listing, "\n");
  // Starts at 1 to pass over the header; a listing of one line or none gives an empty result.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = text::fields(lines[i]);
    if (words.size() < 4 || isIgnoredSnap(words[0])) continue;
    App a;
    a.Name = words[0];
    a.Version = words[1];
    // The listing has no column for a running state, so each snap kept is reported as running.
    a.Status = kStatusRunning;
    a.Type = kTypeSnap;
    a.Description = format("Paquet Snap: %s", words[0]);
    if (words.size() > 4) a.Metadata = {{"publisher", std::string(words[4])}};
    apps.push_back(std::move(a));
  }
  return apps;
}

std::vector<Module> parseModelList(std::string_view listing) {
  std::vector<Module> models;
  const auto lines = text::split(listing, "\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = text::fields(lines[i]);
    if (words.size() < 2) continue;
    Module m;
    m.Name = words[0];
    m.Version = words[1];
    // The size is a number and a unit in separate words: "llama3 abc123 4.7 GB 2 days ago" gives
    // "4.7 GB", and the words after it are ignored.
    if (words.size() >= 4) {
      m.Size = format("%s %s", words[2], words[3]);
    } else if (words.size() == 3) {
      m.Size = words[2];
    }
    models.push_back(std::move(m));
  }
  return models;
}

std::vector<Module> parseMounts(std::string_view mounts) {
  std::vector<Module> modules;
  for (std::string_view word : text::fields(mounts)) {
    modules.push_back({.Name = std::string(word), .Description = "Volume mount"});
  }
  return modules;
}

std::string lastWord(std::string_view text) {
  const auto words = text::fields(text);
  return words.empty() ? std::string() : std::string(words.back());
}

}  // namespace orvane::apps
