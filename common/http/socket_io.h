// The few socket calls the HTTP server makes itself, outside Asio, on the
// native handle of a non-blocking socket: a task's blocking writes and body
// reads, the peek that tells a client went away, and the options of the
// listening socket. POSIX in socket_io_posix.cpp, Winsock in
// socket_io_windows.cpp; the server's logic stays the same on both.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::http::sockio {

#ifdef _WIN32
using Native = std::uintptr_t;  // SOCKET
#else
using Native = int;
#endif

using Clock = std::chrono::steady_clock;

// What one receive did.
struct Received {
  std::size_t bytes = 0;  // 0 without error and retry: the peer closed its side
  bool retry = false;     // nothing to read yet, or interrupted
  int error = 0;          // the system's error code, 0 when none
};

// The end of a wait that began at start: the deadline, or sooner the idle
// limit (when set).
inline Clock::time_point waitEnd(Clock::time_point deadline, std::chrono::nanoseconds idle,
                                 Clock::time_point start) {
  if (idle <= std::chrono::nanoseconds::zero()) return deadline;
  return std::min(deadline, start + std::chrono::duration_cast<Clock::duration>(idle));
}

// Writes every piece, waiting for room until the deadline, and no longer than
// idle (when set) without progress; false when that fails (peer gone, error,
// a limit passed). Never raises SIGPIPE.
bool sendAll(Native s, std::span<const std::string_view> pieces, Clock::time_point deadline,
             std::chrono::nanoseconds idle = std::chrono::nanoseconds::zero());

// Waits until the socket can be read (or has failed), at most until the
// deadline and never more than a minute; false when it cannot yet.
bool waitReadable(Native s, Clock::time_point deadline);

// Reads what has arrived, without waiting; with peek, leaves it unread.
Received receive(Native s, char* buf, std::size_t cap, bool peek = false);

// Whether the system can move bytes from a socket into a pipe without
// copying them through the process (Linux's splice).
#ifdef __linux__
inline constexpr bool kCanSplice = true;
#else
inline constexpr bool kCanSplice = false;
#endif
// Moves up to cap bytes that have arrived into the pipe whose write end is
// pipeFd, without waiting; only where kCanSplice.
Received receiveToPipe(Native s, int pipeFd, std::size_t cap);
// Writes bytes already read into a pipe that has room for them.
bool writeToPipe(int pipeFd, std::string_view data);

// Whether the peer has closed its side or the connection has failed,
// looking past bytes that are still unread (a pipelined request). Unknown
// where the system cannot tell without reading them.
enum class Peer { Open, Closed, Unknown };
Peer peerState(Native s);

// The system's text for an error code of these calls, in lower case.
std::string errorText(int error);

// Options of a socket about to listen: not inherited by child processes, and
// the port reusable at once after a restart, yet never shared with another
// socket that binds it while this one listens.
void prepareListener(Native s);

// An accepted socket is not inherited by child processes either.
void keepFromChildren(Native s);

namespace detail {

// A wait's bound in milliseconds for the system's poll: what is left until
// the deadline (rounded up), at most a minute; 0 once it has passed.
inline int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
}

}  // namespace detail

}  // namespace orvane::http::sockio
