/*
 * Implements the platform functions with POSIX and Linux calls, turning failures into an Error or
 * an empty optional where the caller can act on them. The functions keep no state between calls;
 * what outlives a call is the detached thread with which openBrowser() waits for its child.
 * Sockets travel as NativeSocket and are cast back to int descriptors here.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/file.h"
#include "installer/platform.h"

extern char** environ;

namespace orvane::installer::platform {

std::optional<std::string> executablePath() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink() neither terminates the text nor reports a cut, so a result that fills all 4096
  // bytes is taken as truncated.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> profileDir() {
  // An empty HOME counts as unset and falls through to the account database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* pw = ::getpwuid(::getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') return pw->pw_dir;
  return std::nullopt;
}

void openBrowser(const std::string& address) {
  // Only where a desktop session exists: on a server console the opener
  // would start a text browser on the terminal the banner is printed on.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets /dev/null for its three standard streams, so it cannot read from the console or
  // write over the banner.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  // Reaped in the background so that no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Expected<std::optional<std::string>> readFile(const std::string& path) {
  return file::readIfExists(path);
}

Status replaceFile(const std::string& path, std::string_view content) {
  const auto slash = path.rfind('/');
  // A bare name has no folder to create, and for "/name" the folder is the root.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // EEXIST is the normal case once the folder has been made.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("mkdir " + dir + ": " + errnoText(errno));
    }
  }
  return file::writeAtomic(path, content, 0600);
}

char pathSeparator() {
  return '/';
}

const char* nullDevice() {
  return "/dev/null";
}

Expected<NativeSocket> duplicateSocket(NativeSocket socket) {
  // Duplicating and setting close-on-exec in one call leaves no moment when a child started by
  // another thread could inherit the copy.
  const int fd = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error("dup: " + errnoText(errno));
  return NativeSocket{fd};
}

void closeSocket(NativeSocket socket) {
  ::close(static_cast<int>(socket));
}

// This acts on the connection, not on one descriptor, so copies from duplicateSocket() see the end
// too.
void shutdownSocket(NativeSocket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

Status setKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds dead) {
  const int fd = static_cast<int>(socket);
  constexpr int kProbes = 3;
  const int on = 1;
  const int idleSeconds = static_cast<int>(std::max<std::int64_t>(1, idle.count()));
  // The division rounds down: a dead of 8 s gives three probes 2 s apart, about 6 s in all. For 2
  // s it gives 0, raised to 1 because the system rejects 0.
  const int interval = static_cast<int>(std::max<std::int64_t>(1, dead.count() / kProbes));
  // The chain stops at the first option that fails, so errno belongs to that one; options set
  // before it stay in force.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes) != 0) {
    return Error("keepalive TCP: " + errnoText(errno));
  }
  return {};
}

}  // namespace orvane::installer::platform
