/*
 * Encodes the bootstrap manager's record and sends it as JSON; no status is set here, so the
 * writer's default stands.
 */
#include "manager/handlers/bootstrap.h"

#include "common/json.h"

namespace orvane::handlers {

void BootstrapHandler::HandleStatus(http::ResponseWriter& w, http::Request&) {
  auto body = json::encode(status.GetStatus());
  w.header().set("Content-Type", "application/json");
  if (body) w.write(*body + "\n");
}

}  // namespace orvane::handlers
