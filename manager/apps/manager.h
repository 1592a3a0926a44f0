// The application manager: one list of every application of the workstation
// (model server, containers, well-known system services, snaps, and the
// catalogue's services not installed yet), discovered by four detectors side
// by side and kept 30 seconds; the actions, installs, modules and
// configuration of one application; and the installation of a catalogue
// service as a container.
//
// Commands that carry a user's choice (actions, installs, module pull and
// delete) go through the executor's validated entry; the manager's own
// readings and the catalogue installation through its direct entry. A
// command that ran and failed is an ActionResult, not an error: an error
// means nothing was attempted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_cache.h"
#include "manager/apps/models.h"
#include "manager/apps/secrets.h"
#include "manager/executor/executor.h"

namespace orvane::apps {

class Manager {
 public:
  using Clock = std::chrono::steady_clock;

  Manager(executor::Executor& exec, Secrets& secrets, Clock::duration cacheTTL);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The cached list while it is fresh, else a new discovery, which callers
  // that arrive meanwhile share. Never fails.
  std::vector<App> ListApps(const Context& ctx);
  // The same list as JSON text and a line feed, encoded once per discovery:
  // what the dashboard polls, served without copying or encoding it again.
  std::shared_ptr<const std::string> ListAppsJSON(const Context& ctx);
  // The first listed application of exactly that name.
  Expected<App> GetApp(const Context& ctx, std::string_view name);
  // Makes the next ListApps discover again; a discovery already under way,
  // which may have seen the state before the change, is not kept.
  void invalidateCache();
  bool isOllamaNative(const Context& ctx);

  Expected<ActionResult> ExecuteAction(const Context& ctx, std::string_view name,
                                       std::string_view action);
  // options has no effect.
  Expected<ActionResult> InstallApp(const Context& ctx, std::string_view name,
                                    std::string_view method, std::string_view version,
                                    std::string_view options);
  // The models of a model server, the mounts of a container, an empty list
  // for anything else; nothing when the listing failed or found nothing.
  Expected<std::optional<std::vector<Module>>> GetModules(const Context& ctx,
                                                          std::string_view name);
  Expected<ActionResult> InstallModule(const Context& ctx, std::string_view name,
                                       std::string_view module);
  Expected<ActionResult> DeleteModule(const Context& ctx, std::string_view name,
                                      std::string_view module);
  // A container's description, or the configuration file of a system
  // service (as the executor gives them back: the catalogue's passwords
  // masked).
  Expected<std::string> GetConfig(const Context& ctx, std::string_view name);

  // Creates and starts the catalogue service's container, replacing a
  // stopped one (its volumes stay); does nothing when it runs already.
  Expected<ActionResult> InstallPersistentService(const Context& ctx, std::string_view name);

 private:
  struct Listing {
    std::vector<App> apps;
    std::string json;
  };
  // The cached listing while it is fresh, else a new one.
  std::shared_ptr<const Listing> listing(const Context& ctx);
  std::vector<App> discoverApps(const Context& ctx);
  // The model server's command line: "ollama", or the one in its container.
  std::string ollamaCmd(const Context& ctx);
  // Runs a command through the validated entry. A refused command gives a
  // failed result labelled refusedLabel, and leaves the cache alone.
  ActionResult runValidated(const Context& ctx, std::string_view name, std::string label,
                            std::string refusedLabel, const std::string& command);
  Expected<ActionResult> changeModule(const Context& ctx, std::string_view name,
                                      std::string_view module, bool install);

  executor::Executor& exec;
  Secrets& secrets;
  SharedCache<Listing> listings;  // its own lock, never held during a command
};

// A manager whose list lives 30 seconds.
std::unique_ptr<Manager> NewManager(executor::Executor& exec, Secrets& secrets);

}  // namespace orvane::apps
