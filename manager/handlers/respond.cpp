/*
 * Builds the one-field error object and sends it through writeJSON.
 */
#include "manager/handlers/respond.h"

namespace orvane::handlers {

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  writeJSON(w, status, body);
}

}  // namespace orvane::handlers
