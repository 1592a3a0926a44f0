// The command lines of the application screen, composed from fixed text and
// values: the action table by application type, the install methods, the
// model-server module commands and the run command of a catalogue entry.
// Values from a request go in as one single-quoted shell word each; names
// and catalogue values are quoted only when the shell would otherwise split
// or interpret them, so ordinary ones read as they are ("docker stop
// grafana").
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/strings.h"
#include "manager/apps/models.h"
#include "manager/executor/executor.h"

namespace orvane::apps {

// The value as it stands when every character is plain for the shell
// (letters, digits and _ @ % + = : , . / -), else as one single-quoted word.
using text::shellWord;

// The command of an action on an application of the given type, or the
// refusal for that type.
Expected<std::string> buildActionCommand(const App& app, std::string_view action);
Expected<std::string> buildSystemdCommand(std::string_view name, std::string_view action);
Expected<std::string> buildDockerCommand(std::string_view name, std::string_view action);
Expected<std::string> buildSnapCommand(std::string_view name, std::string_view action);
Expected<std::string> buildOllamaModelCommand(std::string_view name, std::string_view action);

// The install command of a method ("apt", "snap", "docker", "ollama").
// ollamaPrefix is the model server's command ("ollama" or "docker exec
// ollama ollama"); only the "ollama" method uses it.
Expected<std::string> buildInstallCommand(std::string_view method, std::string_view name,
                                          std::string_view version, std::string_view ollamaPrefix);

// "docker run -d --name NAME [extra options] -p .. -v .. -e .. --restart
// unless-stopped IMAGE [command]". A password variable appears as "-e NAME"
// alone: its value reaches the engine's client through the environment.
std::string buildPersistentDockerRunCmd(const PersistentService& s);
// The same container created without being started: "docker create --name
// NAME ..." with the same words after the name.
std::string buildPersistentDockerCreateCmd(const PersistentService& s);

// The failure text of a result: "" on success, else its standard error, or
// "exit code: N" when that is empty.
std::string errorString(const executor::Result& r);

}  // namespace orvane::apps
