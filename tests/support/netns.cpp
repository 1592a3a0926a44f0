/*
 * Moves the calling thread into another network namespace and back. Both constructors first open
 * the thread's current namespace, then switch; the destructors return to it with setns. Since
 * unshare and setns act on the calling thread alone, an object must be destroyed on the thread
 * that made it, and nested ones in reverse order.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::testing {

PrivateNetwork::PrivateNetwork() {
  // thread-self, not self: the latter shows the main thread's namespace, which may be another one.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) throw std::runtime_error("cannot open the thread's network namespace");
  // Only this thread moves; the process's other threads stay where they are.
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(original_);
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  }
  // A new namespace starts with its loopback down. The flags are read first, so that IFF_UP is
  // added to those already set.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  if (!up) {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
    throw std::runtime_error("cannot bring the loopback interface up");
  }
}

PrivateNetwork::~PrivateNetwork() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

int PrivateNetwork::shell(const char* command) const {
  // system() forks this thread, which is inside.
  const int st = std::system(command);
  // -1 stands for a shell ended by a signal, and for a failure of system() itself.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

JoinedNetwork::JoinedNetwork(const std::string& path) {
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) throw std::runtime_error("cannot open the thread's network namespace");
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // Taken before the close calls, which may change errno.
    const std::string why = std::strerror(errno);
    if (target >= 0) ::close(target);
    ::close(original_);
    throw std::runtime_error("cannot join the network namespace " + path + ": " + why);
  }
  ::close(target);
}

JoinedNetwork::~JoinedNetwork() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace orvane::testing
