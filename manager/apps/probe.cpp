/*
 * A service is judged by one non-blocking exchange on the loopback address: connect, send a small
 * HTTP request, wait for the first byte. waitForAnswer repeats that exchange with pauses in
 * between. Both turn their duration into a deadline on the steady clock, so interrupted or
 * repeated waits do not add up and a change of the system time has no effect.
 */
#include "manager/apps/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "common/fd.h"

namespace orvane::apps {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait without end".
int msLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

bool serviceAnswers(int port, Duration wait) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, msLeft(end)) <= 0) return false;
    // The socket turns writable when the connection attempt ends, whether it worked or not;
    // SO_ERROR tells which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return false;
  }
  constexpr std::string_view kRequest = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which ends the
  // process by default.
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) return false;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, msLeft(end));
    if (n < 0 && errno == EINTR) continue;
    // Silent but open to the end: a service that waits for its own
    // protocol. The proxy of a service that does not listen yet closes
    // at once instead.
    if (n == 0) return true;
    if (n < 0) return false;
    char c;
    const ssize_t got = ::recv(fd.get(), &c, 1, 0);
    // A closed connection also wakes poll: recv then gives 0, or -1 after a reset, and neither is
    // an answer.
    return got == 1;
  }
}

bool waitForAnswer(const Context& ctx, int port, Duration bound, Duration pause) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  for (;;) {
    if (ctx.done()) return false;
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (serviceAnswers(port)) return true;
    // The pause is cut to the time left: with 200 ms to go and a pause of 500 ms it sleeps 200 ms,
    // and the next round gives up without another probe.
    const auto rest = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(pause),
                                                end - Clock::now());
    if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
  }
}

}  // namespace orvane::apps
