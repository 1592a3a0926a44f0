#include "tests/doubles/serve.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace orvane::doubles {

sigset_t takeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell starting us in the background may have set SIGINT to be ignored,
  // which would discard it before sigwaitinfo sees it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

void serveUntilStopped(http::Server& server, const sigset_t& signals, const std::string& announce) {
  std::promise<void> stopped;
  std::thread([&server, &stopped, set = signals] {
    int sig;
    do {
      sig = sigwaitinfo(&set, nullptr);
    } while (sig < 0 && errno == EINTR);
    (void)server.shutdown(std::chrono::seconds(2));
    stopped.set_value();
  }).detach();

  std::fprintf(stderr, "%s\n", announce.c_str());
  std::fflush(stderr);
  Status served = server.serve();
  if (served || served.error().message() != http::kServerClosed) {
    std::fprintf(stderr, "Error: %s\n",
                 served ? "server stopped" : served.error().message().c_str());
    std::_Exit(1);
  }
  stopped.get_future().wait();
  std::_Exit(0);
}

}  // namespace orvane::doubles
