/*
 * Implements the layers a request crosses before its handler: each does its part, then calls the
 * next or answers itself. Counting and logging wrap the writer to learn the status and act once
 * the inner layers have returned. The origin guard and the sign-in guard can stop a request before
 * its handler runs. The sign-in guard reads the route's rule from the table and passes the
 * caller's identity on through the request's context.
 */
#include "manager/handlers/middleware.h"

#include <chrono>

#include "common/format.h"
#include "common/log.h"
#include "common/strings.h"
#include "manager/auth/client.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

void countingMiddleware::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  statusResponseWriter recorder(w);
  next_.serveHTTP(recorder, r);
  // Runs only when the inner layers return normally, so recovery must sit inside this layer for
  // failed requests to be counted.
  requests_.count(table_.routeIndex(r), r.method, recorder.statusCode);
}

void recoveryMiddleware::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string failure;
  try {
    next_.serveHTTP(w, r);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::line(format("PANIC recovery: %v (request: %s %s)", failure, text::excerpt(r.method),
                   text::excerpt(r.path)));
  http::plainError(w, "Erreur interne du serveur", 500);
}

void corsMiddleware::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  // Set before the next layer runs, so that error answers carry these headers too.
  http::Headers& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (r.method == "OPTIONS") {
    w.writeHeader(200);
    return;
  }
  next_.serveHTTP(w, r);
}

bool corsMiddleware::servesInline(http::Request& r) const {
  // An OPTIONS request is answered here without reaching a handler, so it may run inline whatever
  // its route says.
  return r.method == "OPTIONS" || next_.servesInline(r);
}

void loggingMiddleware::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  statusResponseWriter recorder(w);
  next_.serveHTTP(recorder, r);
  const Duration elapsed = std::chrono::steady_clock::now() - start;
  log::line(format("%s %s %d %v", text::excerpt(r.method), text::excerpt(r.path),
                   recorder.statusCode, elapsed));
}

namespace {

// "host:port" with the scheme's port when none is written, lower-cased.
std::string authority(std::string_view hostport, std::string_view scheme) {
  std::string a = text::toLowerAscii(hostport);
  const auto bracket = a.rfind(']');
  const auto colon = a.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address: "[::1]" under https becomes
  // "[::1]:443", while "[::1]:8080" stays as it is.
  const bool hasPort =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!hasPort) a += scheme == "https" ? ":443" : ":80";
  return a;
}

}  // namespace

bool sameOrigin(std::string_view origin, std::string_view host) {
  const auto sep = origin.find("://");
  // An Origin of "null" has no "://" and so matches no host.
  if (sep == std::string_view::npos || host.empty()) return false;
  const std::string scheme = text::toLowerAscii(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (const auto slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  return authority(rest, scheme) == authority(host, scheme);
}

void originGuard::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  const bool changes = r.method == "POST" || r.method == "PUT" || r.method == "DELETE";
  if (changes && r.headers.has("Origin") && !sameOrigin(r.headers.get("Origin"), r.host)) {
    writeError(w, 403, "Origine non autorisee");
    return;
  }
  next_.serveHTTP(w, r);
}

// A number outside the enumeration reads as "signed-in", the same fallback accessOf applies.
std::string_view accessName(int rule) {
  switch (static_cast<Access>(rule)) {
    case Access::Open:
      return "open";
    case Access::SessionOnly:
      return "session";
    case Access::SignedIn:
      break;
  }
  return "signed-in";
}

Access authGuard::accessOf(http::Request& r) const {
  // A redirect of an unclean path runs no handler.
  const std::optional<int> ruled = table_.ruleFor(r);
  if (!ruled) return Access::Open;
  switch (*ruled) {
    case rule(Access::Open):
      return Access::Open;
    case rule(Access::SessionOnly):
      return Access::SessionOnly;
    // Unknown rules fall to the signed-in requirement rather than to open access.
    default:
      return Access::SignedIn;
  }
}

bool authGuard::servesInline(http::Request& r) const {
  const bool inlineSafe = next_.servesInline(r);  // matches the route first
  return inlineSafe && (service_ == nullptr || accessOf(r) == Access::Open);
}

void authGuard::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  if (service_ == nullptr) return next_.serveHTTP(w, r);
  const Access access = accessOf(r);
  if (access == Access::Open) return next_.serveHTTP(w, r);

  std::optional<auth::Identity> id;
  // The cookie is tried first and the token only if it gave no identity, so a valid session still
  // opens a session-only route when a token is sent along.
  if (const std::string_view cookie = auth::sessionCookie(r.headers); !cookie.empty())
    id = service_->SessionIdentity(cookie);
  if (!id) {
    if (const std::string_view token = auth::bearerToken(r.headers); !token.empty())
      id = service_->TokenIdentity(token, auth::clientAddress(r));
  }
  if (!id) return writeError(w, 401, "authentification requise");
  if (access == Access::SessionOnly && id->kind != auth::Identity::Kind::Session)
    return writeError(w, 403, "un jeton d'API ne donne pas acces a cette operation");
  // Must come before the next call: the handler finds the identity in the context.
  r.setContext(auth::WithIdentity(r.context(), std::move(*id)));
  next_.serveHTTP(w, r);
}

}  // namespace orvane::handlers
