// The layers around the route table: recovery from a failing handler, open
// CORS (with OPTIONS answered at once), the refusal of state-changing
// requests sent by pages of another origin, and one log line per request.
#pragma once

#include "common/http/message.h"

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

// The API runs commands as root and has no login: a page of another origin
// must not make a visitor's browser change anything. POST, PUT and DELETE
// whose Origin names another host than the request's own get 403; requests
// without Origin (scripts, curl) pass.
class originGuard final : public Middleware {
 public:
  using Middleware::Middleware;
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// True when the Origin header value names the same host and port as the
// Host header (default ports made explicit).
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace orvane::handlers
