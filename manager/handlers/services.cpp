#include "manager/handlers/services.h"

#include "manager/handlers/respond.h"
#include "manager/reach/reach.h"

namespace orvane::handlers {

void ServicesHandler::Status(http::ResponseWriter& w, http::Request&) {
  // The probes end within their own limit; they do not follow the request.
  writeJSON(w, 200, reach::checkAllServices());
}

}  // namespace orvane::handlers
