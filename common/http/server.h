// An HTTP/1.1 server for blocking handlers.
//
// Connections are driven by a few I/O threads. Each request is served in a
// task of its own (a pooled thread), unless its handler says it can be served
// inline; a handler may then block for minutes without delaying any other
// request. The request's context is cancelled when the client goes away while
// the handler runs, when a write fails, and when the handler returns.
//
// Time limits: the whole request (headers and body) must arrive within the
// read limit of its first byte; the answer must be written within the write
// limit of the end of the headers (a write after it fails and closes the
// connection); a keep-alive connection waiting for its next request is closed
// after the idle limit. Shutdown stops accepting, closes idle connections
// (and those still sending a request's header) and waits for the others up
// to a bound.
//
// Malformed requests are answered in plain text and the connection closed:
// 400 (no Host in HTTP/1.1, or two), 431 (a header over 1 MiB, a field
// over 64 KiB, or fields that take over 2 MiB to hold: tens of thousands
// of them), 501 (a transfer coding other than chunked). Every read buffer
// of a connection is bounded, and so is what its header takes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "common/http/message.h"

namespace orvane::http {

struct ServerOptions {
  std::string address = ":8100";  // "host:port"; an empty host listens on every interface
  Duration readTimeout = std::chrono::seconds(15);
  Duration writeTimeout = std::chrono::seconds(120);
  Duration idleTimeout = std::chrono::seconds(60);
  unsigned ioThreads = 0;  // 0: one per processor
  // Requests served at once in tasks of their own; one more is answered 503
  // (as is one for which the system refuses a thread).
  std::size_t maxTasks = 1024;
};

class Server {
 public:
  Server(ServerOptions options, Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket ("listen tcp :8100: bind: address already in use").
  Status listen();
  // The bound port (useful with port 0).
  int port() const;
  // Serves until shutdown starts, then returns the error "http: Server closed"
  // at once; returns another error when serving fails.
  Status serve();
  Status listenAndServe();
  // Stops accepting, closes idle connections and waits for the active ones,
  // at most for bound ("context deadline exceeded" when it passes).
  Status shutdown(Duration bound);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text serve() returns after shutdown has started.
inline constexpr std::string_view kServerClosed = "http: Server closed";

}  // namespace orvane::http
