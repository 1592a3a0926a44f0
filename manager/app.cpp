/*
 * Builds the manager's services as locals of runManager, in the order they depend on one another,
 * and hands the router bare pointers to them. The calling thread then serves requests while a
 * detached watcher thread waits for a stop signal and shuts the server down; a promise tells
 * runManager when that shutdown has ended. Stop signals must be blocked before the first thread
 * starts, or one could kill the process instead of reaching the watcher. Each exit here goes
 * through exitNow, so the locals are not destroyed under tasks that still use them.
 */
#include "manager/app.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/format.h"
#include "common/http/client.h"
#include "common/http/server.h"
#include "common/log.h"
#include "common/process.h"
#include "manager/apps/manager.h"
#include "manager/apps/secrets.h"
#include "manager/auth/service.h"
#include "manager/bootstrap/bootstrap.h"
#include "manager/certs/authority.h"
#include "manager/config/config.h"
#include "manager/executor/executor.h"
#include "manager/metrics/collector.h"
#include "manager/metrics/sources.h"
#include "manager/ollama/client.h"
#include "manager/security/validator.h"
#include "manager/settings/installation.h"
#include "manager/settings/settings.h"
#include "manager/state/store.h"
#include "manager/sysinfo/collector.h"
#include "manager/system/info.h"
#include "manager/web_files.h"

namespace orvane::app {

namespace {

constexpr Duration kShutdownBound = std::chrono::seconds(10);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for SIGINT or SIGTERM, then shuts the server down. The signals stay
// blocked in every thread, so a second one during the shutdown is absorbed.
void watchSignals(http::Server& server, Duration bound, std::promise<void>& done) {
  // sigwaitinfo needs these signals blocked in all threads, which runManager has seen to;
  // otherwise their default action would end the process.
  const sigset_t set = stopSignals();
  int sig;
  // A wait broken off by another signal's handler returns -1 with EINTR and is started again.
  do {
    sig = sigwaitinfo(&set, nullptr);
  } while (sig < 0 && errno == EINTR);
  log::line(
      format("Signal recu: %v, arret en cours...", sig == SIGINT ? "interrupt" : "terminated"));
  if (Status s = server.shutdown(bound); !s) {
    log::line(format("Erreur lors de l'arret: %v", s.error()));
  }
  // Set even when shutdown reported an error, since runManager waits on this promise without a
  // time limit.
  done.set_value();
}

[[noreturn]] void exitNow(int status) {
  // Commands still running (past the shutdown bound) end with the process.
  process::stopAll();
  // Handler tasks and the bootstrap may still run: end without destructors.
  std::_Exit(status);
}

}  // namespace

void runManager(const Overrides& overrides) {
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t set = stopSignals();
  // From here a SIGTERM stays pending until the watcher takes it, so one that arrives during
  // start-up is not lost.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed now fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  process::reapOrphansIfInit();

  const config::Config cfg = config::Load();
  auto validator = security::NewValidator();
  if (!validator) {
    log::line(format("Erreur: %v", validator.error()));
    exitNow(1);
  }
  auto store = state::NewStore(overrides.stateDir.value_or(std::string(state::kDefaultDir)));
  if (Status s = store->secure(); !s) log::line(format("Avertissement: %v", s.error()));
  // The catalogue's passwords are hidden in everything a command gives back
  // or leaves in the logs.
  auto secrets = std::make_unique<apps::Secrets>(*store);
  // The masking function holds a bare pointer to secrets, so secrets must outlive exec.
  auto exec =
      executor::New(*validator, cfg.CommandTimeout, cfg.LogPath, executor::restrictedEnv(),
                    [s = secrets.get()](std::string text) { return s->mask(std::move(text)); });
  auto systemService = system::NewService(*exec);
  auto ollamaClient = ollama::NewClient(cfg.OllamaURL, cfg.OllamaModel);
  apps::Options appsOptions;
  if (overrides.appsOptions) overrides.appsOptions(appsOptions);
  auto appManager = apps::NewManager(*exec, *secrets, std::move(appsOptions));
  auto collector = sysinfo::NewCollector(*exec);
  // Also given to the server below, so both work from the same limit: 30 s here leaves the
  // settings service 27 s.
  const Duration writeTimeout = overrides.writeTimeout.value_or(http::ServerOptions().writeTimeout);
  // The review's answer must leave before the write limit cuts it.
  auto settingsService = settings::NewService(*exec, *ollamaClient, *store, writeTimeout * 9 / 10);
  auto authority = certs::NewAuthority(*exec);
  auto bootstrapStatus = std::make_unique<bootstrap::Manager>();
  // Stays null unless the configuration asks for system accounts; the router then gets a null auth
  // service and the start-up log says sign-in is off.
  std::unique_ptr<auth::Service> signIn;
  if (cfg.Auth == config::AuthMode::System) {
    auth::Options authOptions;
    if (overrides.authOptions) overrides.authOptions(authOptions);
    signIn = auth::NewService(*exec, *store, std::move(authOptions));
  }

  // GET /metrics: the same collectors as the dashboard's, kept 2 s.
  ollama::Diagnostics metricsDiagnostics(*exec, ollamaClient->GetBaseURL());
  metrics::Collector metricsCollector(
      metrics::standardSources(*exec, *systemService, metricsDiagnostics));

  handlers::Services services;
  services.state = store.get();
  services.exec = exec.get();
  services.system = systemService.get();
  services.ollama = ollamaClient.get();
  services.collector = collector.get();
  services.apps = appManager.get();
  services.settings = settingsService.get();
  services.certs = authority.get();
  services.bootstrap = bootstrapStatus.get();
  services.auth = signIn.get();
  services.figures = &metricsCollector;
  auto router =
      handlers::NewRouter(services, manager::webFiles(), overrides.extraRoutes, overrides.relays);
  if (!router) {
    log::line(format("Erreur d'acces aux fichiers web embarques: %v", router.error()));
    exitNow(1);
  }

  http::ServerOptions options;
  options.address = ":" + std::to_string(cfg.Port);
  if (overrides.readTimeout) options.readTimeout = *overrides.readTimeout;
  options.writeTimeout = writeTimeout;
  if (overrides.idleTimeout) options.idleTimeout = *overrides.idleTimeout;
  if (overrides.maxTasks) options.maxTasks = *overrides.maxTasks;
  http::Server server(options, **router);

  std::promise<void> shutdownDone;
  const Duration bound = overrides.shutdownBound.value_or(kShutdownBound);
  // Captures by reference stay valid although the thread is detached, because runManager never
  // returns and its locals stay in place until the process ends.
  std::thread([&server, bound, &shutdownDone] {
    watchSignals(server, bound, shutdownDone);
  }).detach();

  bootstrap::Options bootOptions;
  bootOptions.env = bootstrap::currentEnvironment();
  // Failing to load the installation record is only a warning: start-up goes on with the option's
  // default fallback user.
  if (auto installation = settings::LoadInstallation(*store)) {
    bootOptions.fallbackUser = installation->fallbackUser;
  } else {
    log::line(format("Avertissement: %v", installation.error()));
  }
  // Runs last, so it can replace the environment and fallback user set above.
  if (overrides.bootstrapOptions) overrides.bootstrapOptions(bootOptions);
  bootstrap::Bootstrap boot(*bootstrapStatus, std::move(bootOptions));

  log::line(format("Orvane Manager demarre sur le port %d", cfg.Port));
  log::line(format("Ollama: %s (modele: %s)", http::redactURL(cfg.OllamaURL), cfg.OllamaModel));
  log::line(signIn ? "Connexion requise: comptes du systeme du groupe sudo"
                   : "Connexion desactivee (ORVANE_AUTH=off): toutes les routes sont ouvertes");
  if (overrides.runBootstrap) boot.Start();  // neither awaited nor stopped

  Status served = server.listenAndServe();
  if (served || served.error().message() != http::kServerClosed) {
    log::line(format("Erreur serveur: %v", served.error()));
    exitNow(1);
  }
  // Waits for the watcher to come back from shutdown, so that exiting does not cut it short.
  shutdownDone.get_future().wait();
  log::line("Orvane Manager arrete proprement");
  exitNow(0);
}

}  // namespace orvane::app
