// The layers around the route table: the count of answers by route and
// status, recovery from a failing handler, open
// CORS (with OPTIONS answered at once), the refusal of state-changing
// requests sent by pages of another origin, one log line per request, and
// sign-in: each route's access rule, enforced before its handler runs.
#pragma once

#include <string_view>

#include "common/http/message.h"
#include "common/http/router.h"
#include "manager/auth/service.h"
#include "manager/metrics/requests.h"

namespace orvane::handlers {

// Remembers the status a handler sent (200 until one is sent) and passes
// everything else through, flushing included.
class statusResponseWriter final : public http::ResponseWriter {
 public:
  explicit statusResponseWriter(http::ResponseWriter& w) : w_(w) {}

  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override {
    statusCode = status;
    w_.writeHeader(status);
  }
  bool write(std::string_view data) override { return w_.write(data); }
  bool writeStatic(std::string_view data) override { return w_.writeStatic(data); }
  bool flush() override { return w_.canFlush() && w_.flush(); }
  bool canFlush() const override { return w_.canFlush(); }
  void abort() override { w_.abort(); }

  int statusCode = 200;

 private:
  http::ResponseWriter& w_;
};

// Each layer forwards to the next and keeps its "may run inline" answer.
class Middleware : public http::Handler {
 public:
  explicit Middleware(http::Handler& next) : next_(next) {}
  bool servesInline(http::Request& r) const override { return next_.servesInline(r); }

 protected:
  http::Handler& next_;
};

// Counts every answer, OPTIONS and the recovery layer's included, by the
// route that served it (its pattern, never the path asked), its method and
// its status, for GET /metrics.
class countingMiddleware final : public Middleware {
 public:
  countingMiddleware(http::Handler& next, const http::Router& table, metrics::Requests& requests)
      : Middleware(next), table_(table), requests_(requests) {}
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  const http::Router& table_;
  metrics::Requests& requests_;
};

class recoveryMiddleware final : public Middleware {
 public:
  using Middleware::Middleware;
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
};

class corsMiddleware final : public Middleware {
 public:
  using Middleware::Middleware;
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
  bool servesInline(http::Request& r) const override;
};

class loggingMiddleware final : public Middleware {
 public:
  using Middleware::Middleware;
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// The API runs commands as root: a page of another origin must not make a
// visitor's browser change anything. POST, PUT and DELETE whose Origin names
// another host than the request's own get 403; requests without Origin
// (scripts, curl) pass.
class originGuard final : public Middleware {
 public:
  using Middleware::Middleware;
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// True when the Origin header value names the same host and port as the
// Host header (default ports made explicit).
bool sameOrigin(std::string_view origin, std::string_view host);

// Who may call a route, declared in the route table with the route (the
// router keeps it as the route's rule). A route declared without one needs a
// signed-in caller.
enum class Access : int {
  SignedIn = 0,     // a session or an API token
  SessionOnly = 1,  // a session; a token is refused
  Open = 2,         // anyone
};
constexpr int rule(Access a) {
  return static_cast<int>(a);
}
// "signed-in", "session" or "open".
std::string_view accessName(int rule);

// Sign-in over the route table. A request for a route that is not open
// needs the session cookie or an API token ("Authorization: Bearer"), else
// it is answered 401 {"error": "authentification requise"} and nothing of
// its handler runs; a token on a session-only route gets 403. The caller's
// identity goes with the request's context to the handler and to the audit
// lines of the commands it runs. Without the service (sign-in off) every
// request passes untouched.
class authGuard final : public Middleware {
 public:
  authGuard(http::Router& table, auth::Service* service)
      : Middleware(table), table_(table), service_(service) {}
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Routes that need a caller are served in a task of their own: finding a
  // session may write its file.
  bool servesInline(http::Request& r) const override;

 private:
  Access accessOf(http::Request& r) const;

  http::Router& table_;
  auth::Service* const service_;
};

}  // namespace orvane::handlers
