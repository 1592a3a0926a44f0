/*
 * Makes the socket and pipe calls through poll, sendmsg, recv and splice, with no state kept
 * between calls. Reading is split in two: waitReadable waits, while receive and receiveToPipe take
 * only what has arrived and report retry when there was nothing. sendAll does its own waiting.
 */
#include <fcntl.h>  // splice, with _GNU_SOURCE
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/http/socket_io.h"

namespace orvane::http::sockio {

bool sendAll(Native fd, std::span<const std::string_view> pieces, Clock::time_point deadline,
             std::chrono::nanoseconds idle) {
  std::size_t index = 0, offset = 0;
  auto progress = Clock::now();
  while (index < pieces.size()) {
    // Recomputed each round, as progress moves the idle limit but not the deadline.
    const auto until = waitEnd(deadline, idle, progress);
    if (Clock::now() >= until) return false;
    iovec iov[8];
    int n = 0;
    for (std::size_t i = index; i < pieces.size() && n < 8; ++i) {
      const std::size_t skip = i == index ? offset : 0;
      if (pieces[i].size() == skip) continue;
      iov[n].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[n].iov_len = pieces[i].size() - skip;
      ++n;
    }
    // Only empty pieces were left, so everything is written.
    if (n == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      // A timeout is not handled here: the loop tries again and the check at its top decides,
      // since one poll lasts a minute at most.
      if (::poll(&p, 1, detail::remainingMs(until)) < 0 && errno != EINTR) return false;
      continue;
    }
    progress = Clock::now();
    auto left = static_cast<std::size_t>(sent);
    // Steps over the pieces sent whole. With pieces of 10 and 20 bytes and 15 sent, index becomes
    // 1 and offset 5.
    while (index < pieces.size() && left >= pieces[index].size() - offset) {
      left -= pieces[index].size() - offset;
      ++index;
      offset = 0;
    }
    offset += left;
  }
  return true;
}

bool waitReadable(Native fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  // An interrupted poll also gives false, so false does not prove that the deadline has passed.
  return ::poll(&p, 1, detail::remainingMs(deadline)) > 0;
}

Received receive(Native fd, char* buf, std::size_t cap, bool peek) {
  // A plain read passes no flag and relies on the socket being non-blocking. cap must not be 0, or
  // the result would look like a closed peer.
  const ssize_t n = ::recv(fd, buf, cap, peek ? MSG_PEEK | MSG_DONTWAIT : 0);
  if (n >= 0) return {.bytes = static_cast<std::size_t>(n)};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {.retry = true};
  return {.error = errno};
}

Peer peerState(Native fd) {
  // POLLRDHUP reports the peer's end even behind bytes not read yet.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return Peer::Open;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 ? Peer::Closed : Peer::Open;
}

Received receiveToPipe(Native fd, int pipeFd, std::size_t cap) {
#ifdef __linux__
  const ssize_t n = ::splice(fd, nullptr, pipeFd, nullptr, cap, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n >= 0) return {.bytes = static_cast<std::size_t>(n)};
  // EAGAIN can mean an empty socket or a full pipe; the result does not tell which.
  if (errno == EINTR || errno == EAGAIN) return {.retry = true};
  return {.error = errno};
#else
  (void)fd, (void)pipeFd, (void)cap;
  return {.error = ENOSYS};
#endif
}

// On false, part of data may already be in the pipe.
bool writeToPipe(int pipeFd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(pipeFd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errorText(int error) {
  return errnoText(error);
}

// Call it before bind, which is when SO_REUSEADDR counts.
void prepareListener(Native fd) {
  keepFromChildren(fd);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void keepFromChildren(Native fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace orvane::http::sockio
