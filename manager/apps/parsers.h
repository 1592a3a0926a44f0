// Readings of the tools' output for the application screen: the container
// engine's listing, systemd's properties, the snap list, the model server's
// model list and a container's mounts. Pure functions of the text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/apps/models.h"

namespace orvane::apps {

// "Key=Value" lines: keys and values trimmed, lines without "=" ignored, a
// later key replacing an earlier one.
std::map<std::string, std::string> parseSystemctlProps(std::string_view text);

// The applications of a tab-separated container listing (name, image,
// status, ports, size); the model server's container is left out (its own
// detector reports it), as are lines of fewer than three columns.
std::vector<App> parseDockerApps(std::string_view listing);

// The application of one known unit from its properties, or nothing when
// the unit is not loaded. Version and ports are added by the caller.
std::optional<App> systemdApp(std::string_view unit,
                              const std::map<std::string, std::string>& props);

// The snaps of a `snap list` output (header skipped) whose name is not in
// the ignored list.
std::vector<App> parseSnapApps(std::string_view listing);

// The models of an `ollama list` output (header skipped); empty when none.
std::vector<Module> parseModelList(std::string_view listing);

// One module per blank-separated "source:destination" word.
std::vector<Module> parseMounts(std::string_view mounts);

// The last blank-separated word of the trimmed text ("" when none).
std::string lastWord(std::string_view text);

}  // namespace orvane::apps
