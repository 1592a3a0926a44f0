// Which of the workstation's known web services answer: a TCP connection
// attempt to each known port of the local machine, all side by side, each
// given up after its time limit. Nothing is sent on a connection.
#pragma once

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/json.h"

namespace orvane::reach {

struct serviceDefinition {
  std::string_view name;
  int port;
  std::string_view protocol;  // "http" or "https"; not used by the probe
};

// The dashboard's quick links, in the order of its answer.
inline constexpr std::array<serviceDefinition, 10> kServices = {{
    {"Open WebUI", 3443, "https"},
    {"Quillon AI", 8447, "https"},
    {"Obsidian", 8443, "https"},
    {"Stirling PDF", 8444, "https"},
    {"Whisper ASR", 8448, "https"},
    {"Fine-Tuning", 8446, "https"},
    {"Orvane Manager", 8100, "http"},
    {"SSH Terminal", 8888, "http"},
    {"Ollama API", 11434, "http"},
    {"Caddy HTTPS", 443, "https"},
}};

inline constexpr Duration kProbeLimit = std::chrono::seconds(1);

struct serviceStatus {
  std::string_view name;
  int port = 0;
  bool online = false;
};

void toJson(json::Writer& w, const serviceStatus& s);

// True when a TCP connection to 127.0.0.1:port succeeds within limit.
bool isPortOpen(int port, Duration limit = kProbeLimit);

// One entry per known service, in the table's order whatever the order in
// which the probes end.
std::vector<serviceStatus> checkAllServices(Duration limit = kProbeLimit);

}  // namespace orvane::reach
