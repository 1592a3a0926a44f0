/*
 * Builds the list of applications and serves it from a time-limited cache. ListApps, ListAppsJSON
 * and GetApp all read one shared Listing, so the records and the JSON text come from the same
 * discovery. When the cache needs a new one, discoverApps runs four detectors in parallel, merges
 * their results, drops hidden services and appends the catalogue entries that were not found.
 * After a change, invalidateCache must be called for the next read to see it.
 */
#include "manager/apps/manager.h"

#include <mutex>
#include <unordered_set>

#include "common/format.h"
#include "common/parallel.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/discovery.h"

namespace orvane::apps {

// puller_ reads options_.pull, not the parameter, which has been moved from by then. This relies
// on options_ being declared before puller_ in the class.
Manager::Manager(executor::Executor& exec, Secrets& secrets, Clock::duration cacheTTL,
                 Options options)
    : exec(exec),
      secrets(secrets),
      listings(cacheTTL),
      options_(std::move(options)),
      puller_(exec, options_.pull) {}

std::unique_ptr<Manager> NewManager(executor::Executor& exec, Secrets& secrets, Options options) {
  return std::make_unique<Manager>(exec, secrets, std::chrono::seconds(30), std::move(options));
}

std::shared_ptr<const Manager::Listing> Manager::listing(const Context& ctx) {
  // A discovery cut short because every client waiting for it went away saw
  // only part of the workstation: it is not kept for the next 30 seconds.
  return listings.get(ctx, [this](const Context& discovery) {
    Listing l;
    l.apps = discoverApps(discovery);
    l.json = json::encode(l.apps).value() + "\n";  // texts only: cannot fail
    return l;
  });
}

std::vector<App> Manager::ListApps(const Context& ctx) {
  return listing(ctx)->apps;
}

std::shared_ptr<const std::string> Manager::ListAppsJSON(const Context& ctx) {
  auto l = listing(ctx);
  // The pointer aims at the text but shares ownership of the whole Listing, so a caller can still
  // use it after the cache has moved on to a newer one.
  return {l, &l->json};
}

void Manager::invalidateCache() {
  listings.invalidate();
}

Expected<App> Manager::GetApp(const Context& ctx, std::string_view name) {
  const auto l = listing(ctx);
  for (const App& a : l->apps) {
    // Catalogue entries that are not installed are in the list too, so a match does not prove that
    // the application is present.
    if (a.Name == name) return a;
  }
  return Error(format("application non trouvee: %s", name));
}

bool Manager::isOllamaNative(const Context& ctx) {
  return apps::isOllamaNative(exec, ctx);
}

std::vector<App> Manager::discoverApps(const Context& ctx) {
  using Detector = std::vector<App> (*)(executor::Executor&, const Context&);
  std::vector<App> found;  // each detector's whole result, in the order they finish
  std::mutex foundMu;
  std::vector<std::function<void()>> tasks;
  for (Detector detect : {detectOllamaApp, detectDockerApps, detectSystemdApps, detectSnapApps}) {
    // detect is captured by value because the loop variable changes on each turn. The rest is
    // captured by reference, so these locals must outlive the tasks.
    tasks.push_back([&, detect] {
      std::vector<App> apps = detect(exec, ctx);
      // Taken only after detection, so a slow detector does not hold up the others.
      std::lock_guard lock(foundMu);
      found.insert(found.end(), std::make_move_iterator(apps.begin()),
                   std::make_move_iterator(apps.end()));
    });
  }
  runParallel(tasks);

  std::vector<App> result;
  std::unordered_set<std::string> seen;
  for (App& a : found) {
    if (IsHiddenService(a.Name)) continue;
    // An empty category from the catalogue leaves the detector's own in place.
    if (std::string category = GetServiceCategory(a.Name); !category.empty()) {
      a.Category = std::move(category);
    }
    // The name must be recorded before the move on the next line empties it.
    seen.insert(a.Name);
    result.push_back(std::move(a));
  }
  for (const PersistentService& s : persistentServices()) {
    // Only catalogue entries are checked against seen; two detectors reporting the same name both
    // stay listed.
    if (seen.contains(s.Name)) continue;
    result.push_back({.Name = s.Name,
                      .Type = std::string(kTypeDocker),
                      .Status = std::string(kStatusNotInstalled),
                      .Description = s.Description,
                      .Category = s.Category,
                      .Image = s.Image,
                      .Metadata = {{"persistent", "true"}}});
  }
  return result;
}

}  // namespace orvane::apps
