// The model-server double: the HTTP API the manager and its shell probes use
// (/api/tags, /api/ps, /api/chat, /api/pull, /api/delete, /api/version),
// answering from a scenario, plus control routes under /__double/ through
// which a test replaces the scenario and reads the requests received.
#pragma once

#include <string>

namespace orvane::doubles {

struct ServeOptions {
  std::string listen;        // "host:port" or an OLLAMA_HOST form; empty: OLLAMA_HOST
  std::string scenarioPath;  // re-read on every request; empty: the built-in scenario
};

// Serves until SIGINT or SIGTERM; returns the process's exit status.
int serveModelServer(const ServeOptions& options);

}  // namespace orvane::doubles
