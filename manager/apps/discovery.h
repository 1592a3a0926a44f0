// The four detectors of the application list and their fixed tables: the
// model server (native or as the "ollama" container), every container of
// the engine, a fixed set of well-known system services, and the snaps a
// user installed. Each runs fixed commands through the executor's direct
// entry and reports what it found; a command that fails contributes nothing.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "manager/apps/models.h"
#include "manager/executor/executor.h"

namespace orvane::apps {

// The reverse proxy's and the manager's own containers, never listed.
bool IsHiddenService(std::string_view name);
// The units probed by the system-service detector, in probe order.
std::span<const std::string_view> knownSystemdUnits();
// Snaps of the desktop and of the base system, never listed.
bool isIgnoredSnap(std::string_view name);

// The model server runs natively: its program is on the PATH and its API
// answers 200 on the local port.
bool isOllamaNative(executor::Executor& exec, const Context& ctx);

std::vector<App> detectOllamaApp(executor::Executor& exec, const Context& ctx);
std::vector<App> detectDockerApps(executor::Executor& exec, const Context& ctx);
// Probes the units one after the other.
std::vector<App> detectSystemdApps(executor::Executor& exec, const Context& ctx);
std::vector<App> detectSnapApps(executor::Executor& exec, const Context& ctx);

}  // namespace orvane::apps
