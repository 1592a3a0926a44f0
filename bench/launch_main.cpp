// Starts a manager program the way the tests do (tests/support's
// ManagerProcess: a mount namespace of its own, inert stand-ins for the
// start-up bootstrap's tools, no engine of the host reachable), prints
// "PORT PID" on one line, and stops it when its standard input closes or it
// receives SIGTERM, SIGINT or SIGHUP. Benchmark scripts use it so that no
// benchmark lets the bootstrap act on the machine.
//   bench-launch PROGRAM
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/manager_process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);

  orvane::testing::ManagerProcess manager({.binary = argv[1]});
  std::printf("%d %d\n", manager.port(), static_cast<int>(manager.pid()));
  std::fflush(stdout);

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;  // the manager is stopped and its scratch folder removed here
}
