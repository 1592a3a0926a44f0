/*
 * Speaks just enough HTTP/1.1 over a plain TCP socket to send one request and stream its answer to
 * a callback. A caller runs connect() and then send() for each request, because send() asks the
 * server to close and drops the descriptor once the answer is complete. Received bytes go through
 * buf_: fill() appends to it, while readLine() and readBody() take from its front, so whatever
 * arrives behind a header line is kept for the body.
 */
#include "tests/doubles/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/strings.h"

namespace orvane::doubles {

Status HttpClient::connect() {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // inet_pton accepts numeric text only, so a name such as "localhost" fails both attempts and
  // ends in the error below. socket() later takes the family from ss_family, which either branch
  // sets.
  if (::inet_pton(AF_INET, server_.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(server_.port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, server_.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(server_.port));
    len = sizeof *v6;
  } else {
    return Error("dial tcp " + server_.text() + ": only numeric addresses are supported");
  }
  fd_.reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) return Error(std::string("socket: ") + std::strerror(errno));
  int rc;
  do {
    rc = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing the descriptor may overwrite errno, so it is saved for the message first.
    const int err = errno;
    fd_.reset();
    return Error("dial tcp " + server_.text() + ": connect: " + std::strerror(err));
  }
  // Bytes left from an earlier answer would otherwise be read as the next status line.
  buf_.clear();
  return {};
}

// False means that the peer closed or that recv failed; the caller decides whether this ends the
// body or is an error.
bool HttpClient::fill() {
  char tmp[16384];
  ssize_t n;
  do {
    n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

Expected<std::string> HttpClient::readLine() {
  std::size_t eol;
  while ((eol = buf_.find("\r\n")) == std::string::npos) {
    if (!fill()) return Error("unexpected EOF");
  }
  std::string line = buf_.substr(0, eol);
  buf_.erase(0, eol + 2);
  return line;
}

// length counts the bytes still due and is ignored when chunked. A negative value is never
// decremented, so that loop ends only when fill() returns false.
Status HttpClient::readBody(bool chunked, long long length, const BodySink& sink) {
  if (!chunked) {
    // length < 0: the body runs to the end of the connection.
    while (length != 0) {
      if (buf_.empty() && !fill()) {
        return length < 0 ? Status() : Status(Error("unexpected EOF"));
      }
      const std::size_t take =
          length < 0 ? buf_.size() : std::min(buf_.size(), static_cast<std::size_t>(length));
      sink(std::string_view(buf_).substr(0, take));
      buf_.erase(0, take);
      if (length > 0) length -= static_cast<long long>(take);
    }
    return {};
  }
  for (;;) {
    auto sizeLine = readLine();
    if (!sizeLine) return sizeLine.error();
    std::size_t size = 0;
    try {
      size = std::stoul(*sizeLine, nullptr, 16);
    } catch (const std::exception&) {
      return Error("malformed chunk size " + *sizeLine);
    }
    if (size == 0) break;
    // The chunk is buffered whole with the CRLF behind it: "5\r\nhello\r\n" gives size 5, waits
    // for 7 bytes, passes on 5 and erases 7.
    while (buf_.size() < size + 2) {
      if (!fill()) return Error("unexpected EOF");
    }
    sink(std::string_view(buf_).substr(0, size));
    buf_.erase(0, size + 2);
  }
  for (;;) {  // trailer fields, up to the empty line
    auto line = readLine();
    if (!line) return line.error();
    if (line->empty()) return {};
  }
}

// An HTTP failure such as 404 comes back as a value; errors are kept for transport trouble and
// malformed answers.
Expected<int> HttpClient::send(std::string_view method, std::string_view path,
                               std::string_view body, const BodySink& sink) {
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: " + server_.text() +
                    "\r\nUser-Agent: ollama-double\r\nAccept: */*\r\n" + "Connection: close\r\n";
  if (!body.empty() || method != "GET") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  for (std::string_view rest = req; !rest.empty();) {
    // One call may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("write: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  auto statusLine = readLine();
  if (!statusLine) return statusLine.error();
  const auto words = text::fields(*statusLine);
  int status = 0;
  if (words.size() < 2 || !words[0].starts_with("HTTP/") ||
      std::from_chars(words[1].data(), words[1].data() + words[1].size(), status).ec !=
          std::errc()) {
    return Error("malformed HTTP response \"" + *statusLine + "\"");
  }
  bool chunked = false;
  long long length = -1;
  for (;;) {
    auto line = readLine();
    if (!line) return line.error();
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string name = text::toLowerAscii(std::string_view(*line).substr(0, colon));
    const std::string_view value = text::trimSpace(std::string_view(*line).substr(colon + 1));
    if (name == "transfer-encoding") chunked = text::equalFoldAscii(value, "chunked");
    if (name == "content-length")
      std::from_chars(value.data(), value.data() + value.size(), length);
  }
  // A 204 without Content-Length would otherwise leave length at -1 and wait for the connection to
  // close.
  if (method == "HEAD" || status == 204 || status == 304) length = 0;
  if (Status s = readBody(chunked, length, sink); !s) return s.error();
  fd_.reset();
  return status;
}

}  // namespace orvane::doubles
