// The command line's HTTP/1.1 client: one request per connection over a raw
// socket, numeric addresses only. No library (libcurl would drag resolver
// and TLS code into a program that must stay static and small).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "tests/doubles/locate.h"

namespace orvane::doubles {

class HttpClient {
 public:
  // Receives the body piece by piece as it arrives, chunked framing removed.
  using BodySink = std::function<void(std::string_view)>;

  explicit HttpClient(HostPort server) : server_(std::move(server)) {}

  // Opens the connection for the next request; fails when nobody listens.
  Status connect();
  // Sends one request (JSON body when not empty) on the open connection and
  // reads the whole answer, passing its body to sink. Returns the status.
  Expected<int> send(std::string_view method, std::string_view path, std::string_view body,
                     const BodySink& sink);

 private:
  bool fill();
  Expected<std::string> readLine();
  Status readBody(bool chunked, long long length, const BodySink& sink);

  HostPort server_;
  UniqueFd fd_;
  std::string buf_;
};

}  // namespace orvane::doubles
