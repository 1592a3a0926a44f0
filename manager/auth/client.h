// Who is at the other end of a request, and what it signs in with. The
// client's address is the peer's own, except when
// the peer is this machine (the local HTTPS reverse proxy): then the last
// address of X-Forwarded-For, the one the proxy itself added, is the
// client's, and X-Forwarded-Proto says whether the browser used HTTPS. Any
// other peer's forwarding headers are ignored, since anyone could send them.
#pragma once

#include <string>
#include <string_view>

#include "common/http/message.h"

namespace orvane::auth {

// The address part of the server's "ADDRESS:PORT" or "[ADDRESS]:PORT".
std::string peerAddress(std::string_view remoteAddr);
// 127.0.0.0/8 and ::1.
bool isLoopback(std::string_view address);

// The address that the throttle counts and the audit names.
std::string clientAddress(const http::Request& r);
// True when the request came from the browser over HTTPS through the proxy
// on this machine (the session cookie is then marked Secure).
bool viaLocalHttps(const http::Request& r);

inline constexpr std::string_view kSessionCookie = "orvane_session";

// The value of the session cookie among the request's cookies ("" if none).
std::string_view sessionCookie(const http::Headers& h);
// The token of "Authorization: Bearer TOKEN" ("" if none).
std::string_view bearerToken(const http::Headers& h);

}  // namespace orvane::auth
