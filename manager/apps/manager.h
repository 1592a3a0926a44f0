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
#include "manager/apps/image_pull.h"
#include "manager/apps/jobs.h"
#include "manager/apps/models.h"
#include "manager/apps/secrets.h"
#include "manager/executor/executor.h"

namespace orvane::apps {

// The limits of installs and updates (the test build shortens them).
struct Options {
  PullOptions pull;
  // How long a container just started may take to answer on its port.
  Duration answerWait = std::chrono::minutes(2);
};

// Whether the registry holds a newer image than the one a catalogue
// service's container runs: the engine pulls the entry's image, and the
// image its reference then names is compared with the container's.
struct UpdateCheck {
  std::string app = {};
  std::string image = {};    // the catalogue's reference
  std::string current = {};  // the container's image (its id, "sha256:...")
  std::string latest = {};   // the image the reference names after the pull
  bool available = false;
  bool pulled = false;     // the registry answered; else only local images count
  std::string error = {};  // why the pull failed
};
void toJson(json::Writer& w, const UpdateCheck& c);

// One generated value of a catalogue service.
struct Credential {
  std::string name;
  std::string value;
};
void toJson(json::Writer& w, const Credential& c);

class Manager {
 public:
  using Clock = std::chrono::steady_clock;

  Manager(executor::Executor& exec, Secrets& secrets, Clock::duration cacheTTL,
          Options options = {});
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

  // Refuses an install request before anything runs: an unknown method, a
  // name beginning with "-" (the errors InstallApp would give).
  Status CheckInstall(std::string_view name, std::string_view method) const;
  // Starts an install in the background, told step by step to its job: a
  // catalogue service (its key, method "docker", no version) as
  // InstallPersistentService does, waiting at the end for the service's
  // first answer on its port; anything else as InstallApp. ctx only names
  // the requester: the install goes on when it ends. Refused while a job of
  // that name runs.
  Expected<std::shared_ptr<Job>> StartInstall(const Context& ctx, const std::string& name,
                                              const std::string& method,
                                              const std::string& version);
  // The catalogue service's update, in the background (see UpdateService).
  Expected<std::shared_ptr<Job>> StartUpdate(const Context& ctx, const std::string& name);
  Jobs& jobs() { return jobs_; }

  // Pulls the entry's image and compares; an error when the name is not a
  // catalogue key or its container does not exist.
  Expected<UpdateCheck> CheckUpdate(const Context& ctx, std::string_view name);
  // Pulls the entry's image and, when the container runs an older one,
  // replaces the container with one of the same settings (volumes, ports,
  // generated values) on the new image. The old container is kept, stopped
  // and renamed, until the new one answers; if it does not, the new one is
  // removed and the old one put back.
  ActionResult UpdateService(const Context& ctx, const PersistentService& s, Job& job);

  // The uninstall action; with removeData, for a catalogue service whose
  // container was removed, its named volumes are deleted too.
  Expected<ActionResult> Uninstall(const Context& ctx, std::string_view name, bool removeData);

  // The generated values saved for a catalogue service (none when it never
  // needed any or was never installed); an error for a name that is not a
  // catalogue key. Each read leaves an audit line naming the variables and
  // who asked (never the values).
  Expected<std::vector<Credential>> Credentials(const Context& ctx, std::string_view name);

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
  // The catalogue installation; job (may be null) hears each step;
  // waitAnswer adds the wait for the service's first answer.
  ActionResult installService(const Context& ctx, const PersistentService& s, Job* job,
                              bool waitAnswer);
  // The image downloaded (the local one serving when the registry cannot
  // be reached), told to job as the step "pull"; the failure text when
  // there is no image at all.
  std::optional<std::string> pullImage(const Context& ctx, const PersistentService& s, Job* job,
                                       PullResult* pulled = nullptr);

  executor::Executor& exec;
  Secrets& secrets;
  SharedCache<Listing> listings;  // its own lock, never held during a command
  const Options options_;
  const ImagePuller puller_;
  Jobs jobs_;  // last: its tasks end before the rest goes
};

// A manager whose list lives 30 seconds.
std::unique_ptr<Manager> NewManager(executor::Executor& exec, Secrets& secrets,
                                    Options options = {});

}  // namespace orvane::apps
