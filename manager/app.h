// Start-up, serving and shutdown of the manager: configuration, the service
// objects (built once, shared by every request), the HTTP server, the signal
// watcher and the exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/duration.h"
#include "manager/apps/manager.h"
#include "manager/auth/service.h"
#include "manager/bootstrap/bootstrap.h"
#include "manager/handlers/router.h"

namespace orvane::app {

// What a test build may change; production passes nothing.
struct Overrides {
  handlers::RouteHook extraRoutes;
  std::optional<Duration> readTimeout;
  std::optional<Duration> writeTimeout;
  std::optional<Duration> idleTimeout;
  std::optional<Duration> shutdownBound;
  std::optional<std::size_t> maxTasks;  // requests served at once in tasks of their own
  std::optional<std::string> stateDir;  // instead of the state store's usual folder
  bool runBootstrap = true;             // false: the start-up bootstrap does not run at all
  std::function<void(bootstrap::Options&)> bootstrapOptions;  // adjusts it before it starts
  std::function<void(auth::Options&)> authOptions;            // sign-in's limits and paths
  handlers::RelayLimits relays;  // downloads and transcriptions at once, a download's silence
  std::function<void(apps::Options&)> appsOptions;  // installs' and updates' limits
};

// Runs the manager until a signal stops it; does not return (the process
// exits with 0 after a signal, 1 when serving fails).
[[noreturn]] void runManager(const Overrides& overrides = {});

}  // namespace orvane::app
