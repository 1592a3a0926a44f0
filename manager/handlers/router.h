// The manager's one request handler: the route table of the API (each route
// with its access rule), the dashboard's files for everything else, and the
// middleware layers
// counting( recovery( CORS( logging( origin guard( sign-in( routes ) ) ) ) ) ).
#pragma once

#include <functional>
#include <memory>

#include "common/embedded_fs.h"
#include "common/error.h"
#include "common/http/file_server.h"
#include "common/http/router.h"
#include "manager/apps/manager.h"
#include "manager/auth/service.h"
#include "manager/bootstrap/status.h"
#include "manager/executor/executor.h"
#include "manager/handlers/api_description.h"
#include "manager/handlers/apps.h"
#include "manager/handlers/auth.h"
#include "manager/handlers/bootstrap.h"
#include "manager/handlers/chat.h"
#include "manager/handlers/containers.h"
#include "manager/handlers/installation.h"
#include "manager/handlers/metrics.h"
#include "manager/handlers/middleware.h"
#include "manager/handlers/ollama.h"
#include "manager/handlers/services.h"
#include "manager/handlers/system.h"
#include "manager/handlers/whisper.h"
#include "manager/state/store.h"
#include "manager/system/info.h"

namespace orvane::handlers {

// The long-lived service objects the handlers hold pointers to; built once at
// start-up and shared by every request.
struct Services {
  state::Store* state = nullptr;
  executor::Executor* exec = nullptr;
  system::Service* system = nullptr;
  ollama::Client* ollama = nullptr;
  sysinfo::Collector* collector = nullptr;
  apps::Manager* apps = nullptr;
  settings::Service* settings = nullptr;
  certs::Authority* certs = nullptr;
  bootstrap::Manager* bootstrap = nullptr;  // the bootstrap's progress
  auth::Service* auth = nullptr;            // sign-in; none when it is off
  metrics::Collector* figures = nullptr;    // the workstation's figures for GET /metrics
};

// Lets a test build add routes of its own to the table.
using RouteHook = std::function<void(http::Router&, const Services&)>;

// The bounds of the relays that may hold a request for minutes (the test
// build shortens them).
struct RelayLimits {
  ollama::PullLimits pulls;
  std::size_t transcriptions = whisper::kMaxTranscriptions;  // at once (then 429)
};

class Router final : public http::Handler {
 public:
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override { chain_->serveHTTP(w, r); }
  bool servesInline(http::Request& r) const override { return chain_->servesInline(r); }

 private:
  friend Expected<std::unique_ptr<Router>> NewRouter(const Services&, const EmbeddedFS&,
                                                     const RouteHook&, const RelayLimits&);
  Router(EmbeddedFS web, auth::Service* auth);

  http::FileServer files_;
  std::unique_ptr<SystemHandler> system_;
  std::unique_ptr<ChatHandler> chat_;
  std::unique_ptr<AppsHandler> apps_;
  std::unique_ptr<ContainersHandler> containers_;
  ServicesHandler services_;
  std::unique_ptr<WhisperHandler> whisper_;
  std::unique_ptr<OllamaHandler> ollama_;
  std::unique_ptr<BootstrapHandler> bootstrap_;
  std::unique_ptr<InstallationHandler> installation_;
  std::unique_ptr<AuthHandler> auth_;
  std::unique_ptr<MetricsHandler> metrics_;
  APIDescriptionHandler description_;
  metrics::Requests requests_;
  http::Router table_;
  authGuard signIn_;
  originGuard guard_{signIn_};
  loggingMiddleware logging_{guard_};
  corsMiddleware cors_{logging_};
  recoveryMiddleware recovery_{cors_};
  countingMiddleware counting_{recovery_, table_, requests_};
  http::Handler* chain_ = &counting_;
};

// Fails when the compiled-in files hold no "web" folder.
Expected<std::unique_ptr<Router>> NewRouter(const Services& services, const EmbeddedFS& files,
                                            const RouteHook& extra = {},
                                            const RelayLimits& limits = {});

// GET /health: {"status":"ok"} as "application/json", without a line feed.
void handleHealth(http::ResponseWriter& w, http::Request& r);

}  // namespace orvane::handlers
