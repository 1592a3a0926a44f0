/*
 * Serves connections one at a time on a single thread. serve() waits on the listener and on an
 * eventfd, reads a request, records it under the mutex and sends the fixed answer; the destructor
 * signals the eventfd and joins the thread. The eventfd is looked at only between connections, so
 * destruction waits for one in progress.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orvane::testing {

namespace {

// The request head and as much body as its Content-Length announces.
std::string readRequest(int fd) {
  std::string in;
  char buf[4096];
  std::size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      if (const auto end = in.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        // The leading CRLF ties the name to the start of a line, and at < end keeps a match in the
        // body from counting. With another spelling, or no such header, the length stays 0 and the
        // request is complete with its head.
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
          if (const auto at = in.find(name); at != std::string::npos && at < end)
            length = std::stoul(in.substr(at + std::char_traits<char>::length(name)));
        }
        want = end + 4 + length;
      }
    }
    if (want != std::string::npos && in.size() >= want) return in;
    pollfd p{fd, POLLIN, 0};
    // After 10 s of silence, as after an end of stream, what came so far is returned, so a partial
    // request is still recorded and answered.
    if (::poll(&p, 1, 10'000) <= 0) return in;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::string answer) : answer_(std::move(answer)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr holds port 0, so bind picks a free port, which getsockname then writes into addr.
  if (!listener_ || !stop_ ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted peer: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<std::string> ScriptedPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedPeer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string request = readRequest(conn.get());
    {
      // Recorded before the answer goes out: a test that has received the answer finds its request
      // in the list.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    std::string_view out = answer_;
    while (!out.empty()) {
      const ssize_t n = ::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

std::string ndjsonAnswer(const std::vector<std::string>& lines) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
  for (const auto& line : lines) out.append(line).append("\n");
  return out;
}

}  // namespace orvane::testing
