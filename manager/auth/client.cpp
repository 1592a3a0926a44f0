/*
 * Works out from a request's peer address and headers which client sent it, whether it came over
 * HTTPS, and which cookie or bearer token it carries. clientAddress and viaLocalHttps use the
 * forwarding headers only after isLoopback has accepted the peer address.
 */
#include "manager/auth/client.h"

#include <arpa/inet.h>

#include "common/strings.h"

namespace orvane::auth {

namespace {

bool isAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The last value of a header that may be repeated or hold a list: what the
// nearest proxy wrote.
std::string_view lastListItem(const http::Headers& h, std::string_view name) {
  std::string_view last;
  h.forEach([&](std::string_view n, std::string_view v) {
    if (text::equalFoldAscii(n, name)) last = v;
  });
  if (const auto comma = last.rfind(','); comma != std::string_view::npos)
    last = last.substr(comma + 1);
  return text::trimSpace(last);
}

}  // namespace

std::string peerAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    // For [::1]:5000 close is 4, so three characters from index 1 give ::1. Without a closing
    // bracket the npos length takes the rest.
    return std::string(remoteAddr.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  const auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

bool isLoopback(std::string_view address) {
  in_addr v4{};
  const std::string a(address);
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return a == "::1";
}

std::string clientAddress(const http::Request& r) {
  std::string peer = peerAddress(r.remoteAddr);
  if (!isLoopback(peer)) return peer;
  std::string forwarded(lastListItem(r.headers, "X-Forwarded-For"));
  // A missing header, or text that does not parse as an IPv4 or IPv6 address, falls back to the
  // loopback peer.
  return isAddress(forwarded) ? forwarded : peer;
}

std::string_view sessionCookie(const http::Headers& h) {
  std::string_view found;
  h.forEach([&](std::string_view name, std::string_view value) {
    if (!found.empty() || !text::equalFoldAscii(name, "Cookie")) return;
    for (std::string_view pair : text::split(value, ";")) {
      pair = text::trimSpace(pair);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == kSessionCookie) {
        found = text::trim(pair.substr(eq + 1), '"');
        return;
      }
    }
  });
  return found;
}

std::string_view bearerToken(const http::Headers& h) {
  const std::string_view v = text::trimSpace(h.get("Authorization"));
  constexpr std::string_view kScheme = "bearer ";
  // The value is already trimmed, so a bare scheme with no token is shorter than kScheme and
  // yields an empty result.
  if (v.size() <= kScheme.size() || !text::equalFoldAscii(v.substr(0, kScheme.size()), kScheme))
    return {};
  return text::trimSpace(v.substr(kScheme.size()));
}

bool viaLocalHttps(const http::Request& r) {
  return isLoopback(peerAddress(r.remoteAddr)) &&
         text::equalFoldAscii(lastListItem(r.headers, "X-Forwarded-Proto"), "https");
}

}  // namespace orvane::auth
