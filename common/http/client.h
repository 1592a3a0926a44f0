// Outgoing HTTP/1.1 to the workstation's own services (plain HTTP): one
// connection per exchange, an overall time limit per exchange (body
// included), cancellation by the caller's context that takes effect at once
// (not at the next byte), and the answer's body read in pieces or line by
// line as it arrives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/http/message.h"

namespace orvane::http {

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of body: a body read piece by piece while it is sent, of
  // bodyLength bytes (sent as Content-Length), or chunked when the length is
  // unknown (-1). A failed read fails the exchange with the source's error.
  // Sending stops early when the server answers before the body's end. A
  // source of known length that can read into a pipe (another connection's
  // body) goes from socket to socket without a copy through this process;
  // a peer that leaves meanwhile then raises SIGPIPE, which the process must
  // ignore.
  BodySource* bodySource = nullptr;
  std::int64_t bodyLength = -1;
  // When set, the connection goes to this Unix socket (the container
  // engine's) instead of the URL's host, which still names the Host header.
  std::string unixSocket = {};
};

// An exchange whose status and headers have arrived; the body follows.
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int status() const;
  // The answer's header fields, in order, every value of each.
  Headers headers() const;
  // The next piece of the body; 0 at its end. Fails on a broken connection,
  // the time limit or cancellation.
  Expected<std::size_t> read(char* buf, std::size_t cap);
  Expected<std::string> readAll();

  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A client timeout meaning no overall limit (the caller's context still
// ends the exchange).
inline constexpr Duration kNoTimeout = Duration::max();

class Client {
 public:
  // timeout: for the whole exchange, from sending to the end of the body.
  // idle, when set: an exchange fails once that long passes without a byte
  // moving either way ("i/o timeout: no byte for 10m0s"), whatever its
  // overall limit.
  explicit Client(Duration timeout, Duration idle = Duration::zero());

  // Sends the request and waits for the answer's status and headers. Fails
  // when the URL is malformed or not http, on a transport failure ("Post
  // \"URL\": dial tcp ...: connect: connection refused"), the time limit
  // or cancellation. The scheme may be written in any case; credentials in
  // the URL ("http://user:password@host") go as basic authentication, and
  // errors show the URL with its password replaced by "xxxxx".
  Expected<std::unique_ptr<Exchange>> send(const Context& ctx,
                                           const OutgoingRequest& request) const;
  // Whether a request for this URL can be made at all.
  static Status checkURL(std::string_view url);

 private:
  Duration timeout_;
  Duration idle_;
};

// url with the password of its user information replaced by "xxxxx", for
// logs and error texts.
std::string redactURL(std::string_view url);

// Lines of a body, as a bounded line scanner reads them: a line ends at "\n"
// (a "\r" before it is dropped); the buffer starts at initial bytes and grows
// up to max, which a line with its "\n" must fit in.
class LineReader {
 public:
  explicit LineReader(Exchange& exchange, std::size_t initial = 64 * 1024,
                      std::size_t max = 1024 * 1024);

  // The next line; nothing at the end of the body. Fails on a read error or
  // a line longer than the buffer ("bufio.Scanner: token too long").
  Expected<std::optional<std::string>> next();

 private:
  Exchange& exchange_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace orvane::http
