// The manager's configuration: six environment variables read once at
// start. An unset, empty or unparsable value silently gives the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"

namespace orvane::config {

// Who may use the API: the workstation's own accounts of the group sudo
// (with sessions and API tokens), or anyone who reaches the port.
enum class AuthMode { System, Off };

struct Config {
  std::int64_t Port;        // ORVANE_PORT, 8100
  std::string OllamaURL;    // ORVANE_OLLAMA_URL, "http://localhost:11434"
  std::string OllamaModel;  // ORVANE_OLLAMA_MODEL, "mistral:7b"
  Duration CommandTimeout;  // ORVANE_CMD_TIMEOUT, 5 minutes
  std::string LogPath;      // ORVANE_LOG_PATH, "/var/log/orvane-manager/audit.log"
  AuthMode Auth;            // ORVANE_AUTH, "system"; "off" (any case) turns sign-in off
};

Config Load();

std::string getEnvStr(std::string_view name, std::string_view fallback);
std::int64_t getEnvInt(std::string_view name, std::int64_t fallback);
Duration getEnvDuration(std::string_view name, Duration fallback);

}  // namespace orvane::config
