#include "common/http/json_body.h"

#include <charconv>

namespace orvane::http {

namespace {

// The length the client declared, or -1 when the body comes in chunks.
long long declaredLength(const Request& r) {
  if (r.headers.has("Transfer-Encoding")) return -1;
  const std::string_view cl = r.headers.get("Content-Length");
  long long n = -1;
  const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  return ec == std::errc() && end == cl.data() + cl.size() ? n : -1;
}

}  // namespace

Expected<boost::json::value> readJSONBody(Request& r, std::size_t limit) {
  // Refused before a byte is read: nothing of it is worth holding.
  if (const long long n = declaredLength(r); n >= 0 && static_cast<unsigned long long>(n) > limit)
    return Error(std::string(kBodyTooLarge));
  auto body = r.readAllBody(limit);
  if (!body) return body.error();
  return json::parse(*body);
}

}  // namespace orvane::http
