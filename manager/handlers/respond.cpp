#include "manager/handlers/respond.h"

namespace orvane::handlers {

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  writeJSON(w, status, body);
}

Expected<boost::json::value> readJSONValue(http::Request& r) {
  // Reads only as far as the value goes, as a streaming decoder does.
  json::StreamParser parser;
  char buf[8192];
  for (;;) {
    auto n = r.readBody(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    auto done = parser.feed(std::string_view(buf, *n));
    if (!done) return done.error();
    if (*done) break;
  }
  return parser.finish();
}

}  // namespace orvane::handlers
