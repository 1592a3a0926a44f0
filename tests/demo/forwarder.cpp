#include "tests/demo/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvane::demo {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Forwarder::Forwarder(int listenFd, int port)
    : listen_(listenFd), port_(port), stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (stop_ < 0) throw std::runtime_error("eventfd failed");
  // A thread started here is in this thread's network namespace, and so are
  // the sockets it makes.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Forwarder::~Forwarder() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
  acceptor_.join();
  for (auto& r : relays_) {
    // A relay blocked on a peer that stopped reading wakes up too.
    ::shutdown(r->client, SHUT_RDWR);
    ::shutdown(r->target, SHUT_RDWR);
    r->thread.join();
    ::close(r->client);
    ::close(r->target);
  }
  ::close(listen_);
  ::close(stop_);
}

void Forwarder::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int target = connectLoopback(port_);
    if (target < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    // Relays that have finished are joined as new ones come.
    for (auto it = relays_.begin(); it != relays_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->client);
        ::close((*it)->target);
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
    auto relay = std::make_unique<Relay>();
    relay->client = client;
    relay->target = target;
    Relay& r = *relay;
    relays_.push_back(std::move(relay));
    r.thread = std::thread([this, &r] {
      copy(r);
      // Both peers learn at once that the relay has ended; the descriptors
      // are closed only once the thread is joined.
      ::shutdown(r.client, SHUT_RDWR);
      ::shutdown(r.target, SHUT_RDWR);
      r.done = true;
    });
  }
}

// Copies both ways; the end of one direction is passed on as a half close,
// so that a client that has sent its whole request still gets the answer.
void Forwarder::copy(Relay& r) const {
  bool open[2] = {true, true};  // still reading from the client, the target
  const int from[2] = {r.client, r.target};
  const int to[2] = {r.target, r.client};
  char buf[16384];
  while (open[0] || open[1]) {
    pollfd fds[3] = {{from[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {from[1], static_cast<short>(open[1] ? POLLIN : 0), 0},
                     {stop_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || fds[side].revents == 0) continue;
      const ssize_t n = ::read(from[side], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (!writeAll(to[side], buf, static_cast<std::size_t>(n))) return;
        continue;
      }
      ::shutdown(to[side], SHUT_WR);
      open[side] = false;
    }
  }
}

}  // namespace orvane::demo
