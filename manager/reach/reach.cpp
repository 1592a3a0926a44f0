/*
 * Tests each port with a non-blocking connect followed by a poll that is bounded by a deadline,
 * one task per service. Each task fills its own result slot, and the results are handed back only
 * after runParallel returns, so no lock is needed.
 */
#include "manager/reach/reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include "common/fd.h"
#include "common/parallel.h"

namespace orvane::reach {

void toJson(json::Writer& w, const serviceStatus& s) {
  w.beginObject();
  json::member(w, "name", s.name);
  json::member(w, "port", s.port);
  json::member(w, "online", s.online);
  w.endObject();
}

bool isPortOpen(int port, Duration limit) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return true;
  if (errno != EINPROGRESS) return false;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Also catches a remainder under 1 ms, which the cast cuts to 0; a negative timeout would make
    // poll wait without end.
    if (left <= 0) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // After a signal the time left is computed again, so interruptions do not stretch the limit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Poll also wakes when the attempt has failed, for example on a refused port; SO_ERROR tells
    // that from a made connection.
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

std::vector<serviceStatus> checkAllServices(Duration limit) {
  std::vector<serviceStatus> results(kServices.size());
  std::vector<std::function<void()>> probes;
  probes.reserve(kServices.size());
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    // Each probe writes only its own slot.
    probes.emplace_back([&results, i, limit] {
      const serviceDefinition& d = kServices[i];
      results[i] = {d.name, d.port, isPortOpen(d.port, limit)};
    });
  }
  runParallel(probes);
  return results;
}

}  // namespace orvane::reach
