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

// "YYYY/MM/DD HH:MM:SS " for the current local time, cached per thread for
// the second it describes.
std::string_view prefix() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedLen = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cachedLen = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  return {cached, cachedLen};
}

void writeAll(int fd, const char* p, std::size_t n) {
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
  std::string out;
  out.reserve(24 + message.size());
  out.append(prefix()).append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  std::lock_guard lock(gMutex);
  writeAll(gFd.load(), out.data(), out.size());
}

int redirect(int fd) {
  std::lock_guard lock(gMutex);
  return gFd.exchange(fd);
}

}  // namespace orvane::log
