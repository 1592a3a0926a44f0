// Request bodies that carry one JSON value, read the same way by every JSON
// endpoint of both programs.
//
// The whole body is read before anything is parsed, and at most
// kMaxJSONBody bytes of it: a body declared longer is refused without being
// read, one that passes the limit while it arrives is refused there. A
// request thus costs a bounded amount of memory whatever its size, and its
// body is read to its end, so that the server can tell a client that leaves
// while the work runs (a body left half read would hide it). One value is
// then read from the start of the body and the rest ignored.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "common/http/message.h"
#include "common/json.h"

namespace orvane::http {

// Ample for every request record of the two programs.
inline constexpr std::size_t kMaxJSONBody = 1 << 20;

// The answer to a body over the limit (status 413), the same in both
// programs.
inline constexpr int kTooLargeStatus = 413;
inline constexpr std::string_view kTooLargeMessage =
    "Corps de requete trop volumineux (1 Mio maximum)";

// Whether e is the refusal of a body for its size.
inline bool isTooLarge(const Error& e) {
  return e.message() == kBodyTooLarge;
}

// Reads the body to its end (at most limit bytes) and then one JSON value
// from its start.
Expected<boost::json::value> readJSONBody(Request& r, std::size_t limit = kMaxJSONBody);

// The same, read into a record.
template <class T>
Expected<T> decodeJSONBody(Request& r, std::size_t limit = kMaxJSONBody) {
  auto v = readJSONBody(r, limit);
  if (!v) return v.error();
  T out{};
  if (Status s = json::read(*v, out); !s) return s.error();
  return out;
}

}  // namespace orvane::http
