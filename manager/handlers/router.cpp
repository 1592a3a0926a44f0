#include "manager/handlers/router.h"

namespace orvane::handlers {

Router::Router(EmbeddedFS web) : files_(std::move(web)) {}

void handleHealth(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(R"({"status":"ok"})");
}

Expected<std::unique_ptr<Router>> NewRouter(const Services& services, const EmbeddedFS& files,
                                            const RouteHook& extra) {
  auto web = files.sub("web");
  if (!web) return web.error();
  std::unique_ptr<Router> router(new Router(std::move(*web)));
  http::Router& t = router->table_;

  t.handle("GET /health", handleHealth, /*inlineSafe=*/true);

  if (extra) extra(t, services);
  const http::FileServer* files_ = &router->files_;
  t.handle(
      "/", [files_](http::ResponseWriter& w, http::Request& r) { files_->serve(w, r); }, true);
  return router;
}

}  // namespace orvane::handlers
