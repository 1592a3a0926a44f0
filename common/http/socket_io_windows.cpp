// winsock2.h brings in windows.h, after itself.
#include <winsock2.h>

#include "common/http/socket_io.h"

namespace orvane::http::sockio {

namespace {

// Errors after which the same call may be tried again; sendAll and receive treat the others as
// final.
bool retryable(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

}  // namespace

// index and offset mark the first unsent byte: the piece, and the position in it. Both survive a
// partial send, so each round rebuilds the buffers from there.
bool sendAll(Native s, std::span<const std::string_view> pieces, Clock::time_point deadline,
             std::chrono::nanoseconds idle) {
  std::size_t index = 0, offset = 0;
  auto progress = Clock::now();
  while (index < pieces.size()) {
    const auto until = waitEnd(deadline, idle, progress);
    if (Clock::now() >= until) return false;
    WSABUF bufs[8];
    DWORD n = 0;
    for (std::size_t i = index; i < pieces.size() && n < 8; ++i) {
      const std::size_t skip = i == index ? offset : 0;
      if (pieces[i].size() == skip) continue;
      // WSABUF holds 32-bit lengths: a larger piece goes in parts.
      const std::size_t len = pieces[i].size() - skip;
      bufs[n].buf = const_cast<char*>(pieces[i].data() + skip);
      // A piece of 2.5 GiB offers 1 GiB at most per round; offset brings the rest into later
      // rounds.
      bufs[n].len = static_cast<ULONG>(len > (1u << 30) ? (1u << 30) : len);
      ++n;
      // Nothing may follow a shortened piece in the same call, or the next piece's bytes would go
      // out before the rest of this one.
      if (len > (1u << 30)) break;
    }
    if (n == 0) return true;
    DWORD sent = 0;
    // Without an overlapped structure the call completes before returning, so sent is valid at
    // once on success.
    if (::WSASend(s, bufs, n, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (!retryable(error)) return false;
      WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
      // Running out of time is no error here: the loop tries once more, then the check at its top
      // ends it.
      if (::WSAPoll(&p, 1, detail::remainingMs(until)) == SOCKET_ERROR) return false;
      continue;
    }
    progress = Clock::now();
    std::size_t left = sent;
    // An empty piece is stepped over too, since 0 >= 0 holds even when left is used up.
    while (index < pieces.size() && left >= pieces[index].size() - offset) {
      left -= pieces[index].size() - offset;
      ++index;
      offset = 0;
    }
    offset += left;
  }
  return true;
}

bool waitReadable(Native s, Clock::time_point deadline) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  // SOCKET_ERROR is negative, so a failed poll gives false just as a timeout does.
  return ::WSAPoll(&p, 1, detail::remainingMs(deadline)) > 0;
}

// A cap above 1 GiB is cut to fit the int that recv takes; the caller just gets fewer bytes.
Received receive(Native s, char* buf, std::size_t cap, bool peek) {
  // The socket is non-blocking already: no flag asks for it per call.
  const int want = static_cast<int>(cap > (1u << 30) ? (1u << 30) : cap);
  const int n = ::recv(static_cast<SOCKET>(s), buf, want, peek ? MSG_PEEK : 0);
  if (n != SOCKET_ERROR) return {.bytes = static_cast<std::size_t>(n)};
  const int error = ::WSAGetLastError();
  if (retryable(error)) return {.retry = true};
  return {.error = error};
}

Peer peerState(Native s) {
  // Winsock tells the end of a connection only once the bytes before it are
  // read.
  char byte;
  const Received got = receive(s, &byte, 1, /*peek=*/true);
  // Must come before the test for 0 bytes, because a retry result also has bytes at 0.
  if (got.retry) return Peer::Open;
  if (got.error != 0 || got.bytes == 0) return Peer::Closed;
  // A byte is waiting, and an end of the connection may lie behind it.
  return Peer::Unknown;
}

Received receiveToPipe(Native, int, std::size_t) {
  return {.error = WSAEOPNOTSUPP};
}

bool writeToPipe(int, std::string_view) {
  return false;
}

std::string errorText(int error) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s =
      n > 0 && text != nullptr ? std::string(text, n) : "erreur systeme " + std::to_string(error);
  // The text comes from the system's local heap; s already holds its own copy.
  if (text != nullptr) ::LocalFree(text);
  // Turns "Access is denied.\r\n" into "Access is denied", so that it can stand inside a longer
  // message.
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) {
    s.pop_back();
  }
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Call it before bind: exclusive use cannot be claimed for a socket already bound.
void prepareListener(Native s) {
  keepFromChildren(s);
  // SO_REUSEADDR would let another socket bind the same port here.
  const BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

// The mask names the inherit flag and the value 0 clears it, leaving the handle's other flags as
// they are.
void keepFromChildren(Native s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace orvane::http::sockio
