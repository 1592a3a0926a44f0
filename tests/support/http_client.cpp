/*
 * Sends requests and parses answers over a loopback socket. Everything received passes through
 * fill into buf_, and the readers take what they need from its front, so bytes beyond one answer
 * wait there for the next read. Each timeout is turned into a fixed deadline first, so many small
 * reads cannot stretch it. request wraps one exchange on a connection of its own and throws where
 * Connection would return nothing.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvane::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequal(h.first, name)) return true;
  }
  return false;
}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, which is what connected() reports; nothing is thrown.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Connection::~Connection() {
  close();
}

void Connection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second close harmless, as when the destructor follows an
  // explicit one.
  fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the test process. The kernel may also accept only part of the bytes, hence the
    // loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes one receive and appends it to buf_. False can mean a timeout as well as a closed
// connection; eof_ is set only when recv itself ends or fails, which lets waitClosed tell them
// apart.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> Connection::readHead(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpResponse r;
  const std::string head = buf_.substr(0, end);
  // Drops the head and its four-byte blank-line ending; body bytes that came along stay buffered.
  buf_.erase(0, end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string statusLine = head.substr(0, pos);
  // "HTTP/1.1 " is nine characters, so the three digits of "HTTP/1.1 200 OK" start at offset 9.
  r.status = std::stoi(statusLine.substr(9, 3));
  // pos stands on the CRLF before the line to parse, so a head with only a status line skips the
  // loop.
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  return r;
}

std::optional<HttpResponse> Connection::readResponse(std::chrono::milliseconds timeout,
                                                     bool headRequest) {
  // Taken before the head is read, so head and body share one timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto r = readHead(timeout);
  if (!r) return std::nullopt;
  // These answers carry no body even if they announce a length, so waiting for one would only run
  // into the timeout.
  if (headRequest || r->status == 204 || r->status == 304 || r->status / 100 == 1) return r;
  // Checked before Content-Length because chunked framing takes precedence when both are present.
  if (iequal(r->header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character,
      // such as the ";" of a chunk extension.
      const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // Waits for size line, data and both CRLFs: for "5\r\nhello\r\n" eol is 1 and the total is 1
      // + 2 + 5 + 2 = 10.
      while (buf_.size() < eol + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      r->body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  if (r->hasHeader("Content-Length")) {
    const std::size_t len = std::stoul(r->header("Content-Length"));
    while (buf_.size() < len) {
      if (!fill(deadline)) return std::nullopt;
    }
    r->body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // With neither framing header, the body is whatever arrives until the connection closes or the
  // deadline passes.
  while (fill(deadline)) {
  }
  r->body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string Connection::readSome(std::chrono::milliseconds timeout) {
  // Bytes left over from an earlier read are returned at once, without touching the socket.
  if (buf_.empty()) fill(std::chrono::steady_clock::now() + timeout);
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool Connection::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Data that still arrives is buffered and the wait goes on; a failed fill with eof_ unset is
    // not a close by the server.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

HttpResponse request(int port, std::string_view method, std::string_view target,
                     const std::vector<std::string>& extraHeaders, std::string_view body) {
  Connection c(port);
  if (!c.connected()) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  // An empty POST or PUT still states a length of 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  c.send(req);
  auto r = c.readResponse(std::chrono::seconds(30), method == "HEAD");
  if (!r)
    throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
  return *r;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, which makes bind pick a free one; getsockname then reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace orvane::testing
