/*
 * Formats each message in thread-local state and sends it to one shared descriptor. line() writes
 * at once or, while a Gathering lives on the thread, appends to a buffer that flush() later passes
 * to writeAll(). The mutex guards only the descriptor and the writing.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::log {

namespace {

std::mutex gMutex;
std::atomic<int> gFd{STDERR_FILENO};

struct ThreadState {
  std::string line;      // reused: a line costs no allocation
  std::string gathered;  // lines kept by a Gathering
  std::function<void()> schedule;
  bool gathering = false;
  bool flushPending = false;
};
thread_local ThreadState tState;

// "YYYY/MM/DD HH:MM:SS " for the current local time, cached per thread for
// the second it describes.
std::string_view prefix() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedLen = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    cachedLen = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites.
  return {cached, cachedLen};
}

void writeAll(const std::string& text) {
  std::lock_guard lock(gMutex);
  const int fd = gFd.load();
  const char* p = text.data();
  std::size_t n = text.size();
  // A write may take only part: 60 of 100 bytes leaves n at 40. Errors other than EINTR drop the
  // rest.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void line(std::string_view message) {
  ThreadState& t = tState;
  std::string& out = t.gathering ? t.gathered : t.line;
  if (!t.gathering) out.clear();
  out.append(prefix()).append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  if (!t.gathering) {
    writeAll(out);
    return;
  }
  // Only the first line kept since the last flush calls schedule.
  if (!t.flushPending) {
    t.flushPending = true;
    t.schedule();
  }
}

int redirect(int fd) {
  // Waits for a running writeAll, so nothing still goes to the old descriptor after the return.
  std::lock_guard lock(gMutex);
  return gFd.exchange(fd);
}

Gathering::Gathering(std::function<void()> schedule) {
  tState.schedule = std::move(schedule);
  tState.gathering = true;
}

Gathering::~Gathering() {
  flush();
  tState.gathering = false;
  tState.schedule = nullptr;
}

void Gathering::flush() {
  ThreadState& t = tState;
  t.flushPending = false;
  if (t.gathered.empty()) return;
  writeAll(t.gathered);
  t.gathered.clear();
}

}  // namespace orvane::log
