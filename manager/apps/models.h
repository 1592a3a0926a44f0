// The records of the application screen: one application of the workstation
// (App), the outcome of a change (ActionResult), one module of an
// application (Module) and one entry of the catalogue of one-click services
// (PersistentService), with the JSON form of the first three.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace orvane::apps {

// AppType values. The type stays a text: actions dispatch on it and name an
// unknown one in their error.
inline constexpr std::string_view kTypeDocker = "docker";
inline constexpr std::string_view kTypeSystemd = "systemd";
inline constexpr std::string_view kTypeSnap = "snap";
inline constexpr std::string_view kTypeBinary = "binary";
inline constexpr std::string_view kTypeOllamaModel = "ollama-model";

// AppStatus values.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusNotInstalled = "not-installed";

// AppAction values, the only words the action endpoint accepts.
inline constexpr std::string_view kActions[] = {"start",   "stop", "restart",  "enable",
                                                "disable", "logs", "uninstall"};
bool isKnownAction(std::string_view action);

struct App {
  std::string Name = {};
  std::string Type = {};
  std::string Version = {};  // always written
  std::string Status = {};
  std::string Description = {};  // always written
  std::string Category = {};
  std::vector<std::string> Ports = {};
  std::string ConfigPath = {};
  std::string Size = {};
  std::string Image = {};
  std::map<std::string, std::string> Metadata = {};  // written with sorted keys
};

struct ActionResult {
  std::string App = {};
  std::string Action = {};
  bool Success = false;
  std::string Output = {};  // standard output then standard error; always written
  std::string Error = {};
};

struct Module {
  std::string Name = {};
  std::string Version = {};
  std::string Description = {};
  bool Installed = true;
  std::string Size = {};
};

// One catalogue entry; never written as JSON.
struct PersistentService {
  std::string Name = {};  // catalogue key and container name
  std::string Image = {};
  std::string Description = {};
  std::string Category = {};
  std::vector<std::string> Ports = {};    // host:container, optionally "/udp"
  std::vector<std::string> Volumes = {};  // volume or host path ":" container path [":ro"]
  // "NAME=value", or a bare NAME for a password whose value comes from the
  // installation's generated settings (never from this table).
  std::vector<std::string> Env = {};
  std::vector<std::string> ExtraArgs = {};  // options of the run command
  std::vector<std::string> Command = {};    // the container's command, after the image
};

// True for an Env item that names a generated password.
inline bool isSettingVariable(std::string_view env) {
  return env.find('=') == std::string_view::npos;
}

void toJson(json::Writer& w, const App& a);
void toJson(json::Writer& w, const ActionResult& r);
void toJson(json::Writer& w, const Module& m);

}  // namespace orvane::apps
