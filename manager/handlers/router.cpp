/*
 * Builds the complete route table and the handlers behind it. NewRouter creates each handler from
 * the services it is given, stores it in the Router and binds its methods to patterns, with an
 * access rule where the default does not fit. Optional services that are null add no handler and
 * no routes. Once the last route is in, the table is read back to name the request metrics and to
 * generate the API description, so the order of these steps matters.
 */
#include "manager/handlers/router.h"

namespace orvane::handlers {

// The sign-in layer is built over the table while it is still empty; it looks rules up at each
// request, so routes added later are covered.
Router::Router(EmbeddedFS web, auth::Service* auth)
    : files_(std::move(web)), signIn_(table_, auth) {}

namespace {

// Binds one method of a handler object to a route.
template <class H>
http::Router::Func bind(H* handler, void (H::*method)(http::ResponseWriter&, http::Request&)) {
  // The route keeps a bare pointer: the handler must live as long as the table. The Router owns
  // both.
  return [handler, method](http::ResponseWriter& w, http::Request& r) { (handler->*method)(w, r); };
}

}  // namespace

// Touches no service, so it answers even when the others are slow, and it can run inline.
void handleHealth(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(R"({"status":"ok"})");
}

// Returns either a finished router or an error. On an error the partly built router and its
// handlers are destroyed with the unique_ptr, so no half-filled table gets out.
Expected<std::unique_ptr<Router>> NewRouter(const Services& services, const EmbeddedFS& files,
                                            const RouteHook& extra, const RelayLimits& limits) {
  auto web = files.sub("web");
  if (!web) return web.error();
  // Allocated on the heap before any binding, because routes and handlers below keep addresses of
  // its members. Moving the unique_ptr out at the end leaves those addresses valid.
  std::unique_ptr<Router> router(new Router(std::move(*web), services.auth));
  http::Router& t = router->table_;

  // Routes added without a rule need a signed-in caller (see Access).
  router->system_ = std::make_unique<SystemHandler>(
      *services.system, *services.settings, *services.certs,
      services.auth != nullptr ? &services.auth->throttle() : nullptr);
  // Without sign-in there is no throttle to share, so the system handler received a null pointer
  // for it above.
  SystemHandler* sys = router->system_.get();
  t.handle("GET /api/system/info", bind(sys, &SystemHandler::GetInfo));
  t.handle("GET /api/system/stats", bind(sys, &SystemHandler::GetStats));
  t.handle("GET /api/system/settings", bind(sys, &SystemHandler::GetSettings));
  t.handle("POST /api/system/validate-change", bind(sys, &SystemHandler::ValidateChange));
  t.handle("POST /api/system/apply-change", bind(sys, &SystemHandler::ApplyChange));
  t.handle("GET /api/system/cert/status", bind(sys, &SystemHandler::GetCertStatus));
  t.handle("POST /api/system/cert/renew", bind(sys, &SystemHandler::RenewCert));

  // The chat handler holds references to these three services, which must outlive the router.
  router->chat_ =
      std::make_unique<ChatHandler>(*services.ollama, *services.exec, *services.collector);
  ChatHandler* chat = router->chat_.get();
  t.handle("POST /api/chat", bind(chat, &ChatHandler::Chat));
  t.handle("POST /api/chat/execute", bind(chat, &ChatHandler::Execute));
  t.handle("GET /api/chat/status", bind(chat, &ChatHandler::Status));
  t.handle("GET /api/chat/mode", bind(chat, &ChatHandler::GetMode));
  t.handle("POST /api/chat/mode", bind(chat, &ChatHandler::SetMode));
  t.handle("GET /api/chat/models", bind(chat, &ChatHandler::ListModels));
  t.handle("POST /api/chat/model", bind(chat, &ChatHandler::SetModel));

  router->apps_ = std::make_unique<AppsHandler>(*services.apps);
  AppsHandler* apps = router->apps_.get();
  // The app routes carry no rule and so accept a session or a token, installs and removals
  // included; only the credentials route below is narrower.
  t.handle("GET /api/apps", bind(apps, &AppsHandler::List));
  t.handle("GET /api/apps/{name}", bind(apps, &AppsHandler::Get));
  t.handle("POST /api/apps/install", bind(apps, &AppsHandler::Install));
  t.handle("POST /api/apps/{name}/action", bind(apps, &AppsHandler::Action));
  t.handle("DELETE /api/apps/{name}", bind(apps, &AppsHandler::Uninstall));
  t.handle("POST /api/apps/{name}/reinstall", bind(apps, &AppsHandler::Reinstall));
  t.handle("GET /api/apps/{name}/modules", bind(apps, &AppsHandler::ListModules));
  t.handle("POST /api/apps/{name}/modules", bind(apps, &AppsHandler::InstallModule));
  t.handle("DELETE /api/apps/{name}/modules/{module}", bind(apps, &AppsHandler::DeleteModule));
  t.handle("GET /api/apps/{name}/config", bind(apps, &AppsHandler::GetConfig));
  t.handle("POST /api/apps/install/stream", bind(apps, &AppsHandler::InstallStream));
  t.handle("GET /api/apps/{name}/install", bind(apps, &AppsHandler::InstallState));
  t.handle("GET /api/apps/{name}/update", bind(apps, &AppsHandler::CheckUpdate));
  t.handle("POST /api/apps/{name}/update", bind(apps, &AppsHandler::Update));
  t.handle("GET /api/apps/{name}/catalogue", bind(apps, &AppsHandler::Catalogue));
  // The generated passwords: a person signed in, never a token.
  t.handle("GET /api/apps/{name}/credentials", bind(apps, &AppsHandler::Credentials), false,
           rule(Access::SessionOnly));

  router->containers_ = std::make_unique<ContainersHandler>(*services.exec);
  ContainersHandler* containers = router->containers_.get();
  t.handle("GET /api/containers", bind(containers, &ContainersHandler::List));
  t.handle("GET /api/containers/stats", bind(containers, &ContainersHandler::Stats));
  // The transcription limits come from the caller, like the pull limits given to the model-server
  // handler further down.
  router->whisper_ = std::make_unique<WhisperHandler>(limits.transcriptions);
  WhisperHandler* whisper = router->whisper_.get();
  t.handle("GET /api/whisper/status", bind(whisper, &WhisperHandler::Status));
  t.handle("POST /api/whisper/transcribe", bind(whisper, &WhisperHandler::Transcribe));
  // This handler is a direct member of the Router, not a unique_ptr, so its address is bound.
  t.handle("GET /api/services/status", bind(&router->services_, &ServicesHandler::Status));

  // The base URL is read from the client once, here, so the diagnostics and the library start from
  // the address the chat uses.
  router->ollama_ =
      std::make_unique<OllamaHandler>(*services.exec, services.ollama->GetBaseURL(), limits.pulls);
  OllamaHandler* ollama = router->ollama_.get();
  t.handle("GET /api/ollama/diagnostic", bind(ollama, &OllamaHandler::Diagnostic));
  t.handle("DELETE /api/ollama/models", bind(ollama, &OllamaHandler::DeleteModel));
  t.handle("POST /api/ollama/models/pull", bind(ollama, &OllamaHandler::PullModel));

  // The status answer is marked inline: its handler only encodes the manager's record and runs no
  // command.
  if (services.bootstrap != nullptr) {
    router->bootstrap_ = std::make_unique<BootstrapHandler>(*services.bootstrap);
    t.handle("GET /api/bootstrap/status",
             bind(router->bootstrap_.get(), &BootstrapHandler::HandleStatus), /*inlineSafe=*/true);
  }

  if (services.state != nullptr) {
    router->installation_ = std::make_unique<InstallationHandler>(*services.state);
    t.handle("GET /api/installation", bind(router->installation_.get(), &InstallationHandler::Get));
  }

  // With sign-in off these routes do not exist, and the guard lets every request through.
  if (services.auth != nullptr) {
    router->auth_ = std::make_unique<AuthHandler>(*services.auth);
    AuthHandler* auth = router->auth_.get();
    // Login and session must be open: a caller without an identity would otherwise be refused with
    // 401 before being able to sign in or ask whether it is signed in.
    t.handle("POST /api/auth/login", bind(auth, &AuthHandler::Login), false, rule(Access::Open));
    t.handle("GET /api/auth/session", bind(auth, &AuthHandler::Session), false, rule(Access::Open));
    // A token may not outlive itself by making others, nor end a session.
    t.handle("POST /api/auth/logout", bind(auth, &AuthHandler::Logout), false,
             rule(Access::SessionOnly));
    t.handle("GET /api/auth/tokens", bind(auth, &AuthHandler::ListTokens), false,
             rule(Access::SessionOnly));
    t.handle("POST /api/auth/tokens", bind(auth, &AuthHandler::CreateToken), false,
             rule(Access::SessionOnly));
    t.handle("DELETE /api/auth/tokens/{name}", bind(auth, &AuthHandler::RevokeToken), false,
             rule(Access::SessionOnly));
  }

  // The handler reads the request counts held by this Router, so both must stay together.
  if (services.figures != nullptr) {
    router->metrics_ =
        std::make_unique<MetricsHandler>(*services.figures, router->requests_, *services.exec);
    MetricsHandler* metrics = router->metrics_.get();
    // Whether to run inline is asked again through the callback: kept figures that are fresh
    // enough answer at once, while a scrape that has to collect gets its own task.
    t.handle("GET /metrics", bind(metrics, &MetricsHandler::Metrics),
             http::Router::InlineWhen([metrics] { return metrics->AnswersAtOnce(); }),
             rule(Access::SignedIn));
  }

  // The API's description holds no data of the workstation: tools and
  // people read it before they have a token.
  t.handle("GET /api/openapi.json", bind(&router->description_, &APIDescriptionHandler::Get),
           /*inlineSafe=*/true, rule(Access::Open));

  // The image's health check and the installer's verification, the
  // certificate devices fetch to trust the workstation, and the dashboard's
  // own files need no sign-in.
  t.handle("GET /health", handleHealth, /*inlineSafe=*/true, rule(Access::Open));
  t.handle("GET /ca.crt", handleCACert, false, rule(Access::Open));

  // Called after the built-in routes and before the table is read back, so the routes it adds
  // appear in the metrics and in the API description. An empty hook is skipped.
  if (extra) extra(t, services);
  // The lambda copies this pointer, not the file server, which stays in the Router.
  const http::FileServer* files_ = &router->files_;
  t.handle(
      "/",
      [files_](http::ResponseWriter& w, http::Request& r) {
        // Only the manager's own pages may frame its pages (the dashboard
        // frames the web terminal, never the reverse). A policy in the page's
        // markup cannot say this: browsers read frame-ancestors from the
        // answer's headers only; X-Frame-Options covers older browsers.
        w.header().set("Content-Security-Policy", "frame-ancestors 'self'");
        w.header().set("X-Frame-Options", "SAMEORIGIN");
        // Comes after the two headers, which must be set before the file server starts its answer.
        files_->serve(w, r);
      },
      true, rule(Access::Open));
  // Taken only after the last route is added; a route registered later would be missing from both
  // uses below.
  const auto routes = t.routes();
  if (router->metrics_) {
    std::vector<std::string> patterns;
    // Keeps the table's order: the counting layer records a route by its index, and these patterns
    // give the indexes their names.
    for (const auto& e : routes) patterns.push_back(e.pattern);
    router->metrics_->setRoutes(std::move(patterns));
  }
  // The second argument tells the description whether sign-in is on, since the access rules are
  // enforced only then.
  auto description = BuildAPIDescription(routes, services.auth != nullptr);
  if (!description) return description.error().wrap("description de l'API");
  // The description's route was bound before its document existed. That works because the route
  // holds the handler's address and the document is set before the router is returned.
  router->description_.setDocument(std::move(*description));
  return router;
}

}  // namespace orvane::handlers
