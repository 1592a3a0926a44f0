// A deliberately small HTTP/1.1 client over raw sockets, for tests that need
// control over every byte: partial requests, pipelining, reading a streamed
// answer piece by piece, noticing that the server closed the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive name), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one whole answer; nothing when the connection closes first or the
  // timeout passes. headRequest: the answer has no body.
  std::optional<HttpResponse> readResponse(
      std::chrono::milliseconds timeout = std::chrono::seconds(10), bool headRequest = false);
  // Reads the status line and headers only; the body is then read with
  // readSome (for streamed answers).
  std::optional<HttpResponse> readHead(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whatever bytes arrive within the timeout (at least one), raw.
  std::string readSome(std::chrono::milliseconds timeout);
  // True when the server closes the connection within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Ends both directions: a thread blocked sending on the connection returns
  // at once. Unlike close, the descriptor stays the connection's (another
  // thread may still be using it) until close or the destructor.
  void shutdown();
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection. extraHeaders are full lines without
// their CRLF ("Origin: http://x").
HttpResponse request(int port, std::string_view method, std::string_view target,
                     const std::vector<std::string>& extraHeaders = {}, std::string_view body = {});

// A port nobody listens on right now.
int freePort();

}  // namespace orvane::testing
