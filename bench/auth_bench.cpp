// What sign-in costs a request, in a network namespace of the benchmark's
// own with a real sshd on its port 22: two managers of the same build, one
// with sign-in on (its session signed in once, the cookie sent with every
// request), one with it off. wrk measures, in turn and ROUNDS times
// (default 5), GET /api/system/stats (its five probes run at each request)
// and GET /health on both; the medians are compared.
//   bench-auth MANAGER_TEST_PROGRAM
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay_delays.h"
#include "bench/wrk.h"
#include "common/strings.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/ssh_server.h"

using namespace orvane::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MANAGER_TEST_PROGRAM\n", argv[0]);
    return 2;
  }
  const char* roundsEnv = std::getenv("ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 5;
  const char* durationEnv = std::getenv("BENCH_DURATION");
  const std::string duration = durationEnv != nullptr ? durationEnv : "10s";

  PrivateNetwork net;
  SshServer ssh({.sudo = true, .port = 22});
  TempDir state;
  ManagerProcess on(
      {.binary = argv[1],
       .env = {{"ORVANE_TEST_STATE_DIR", state.path()}, {"ORVANE_TEST_HOST_ETC", ssh.etc()}},
       .signIn = true});
  ManagerProcess off({.binary = argv[1]});

  const std::string body =
      "{\"user\":\"" + ssh.user() + "\",\"password\":\"" + ssh.password() + "\"}";
  auto login =
      request(on.port(), "POST", "/api/auth/login", {"Content-Type: application/json"}, body);
  const std::string set = login.header("Set-Cookie");
  if (login.status != 200 || set.find(';') == std::string::npos) {
    std::fprintf(stderr, "sign-in failed: %d %s\n%s", login.status, login.body.c_str(),
                 on.log().c_str());
    return 1;
  }
  const std::string cookie = orvane::text::shellQuote("Cookie: " + set.substr(0, set.find(';')));

  struct Measure {
    const char* name;
    std::string on, off;
    std::vector<double> onRps, offRps;
  };
  const std::string base = "-t2 -d" + duration + " ";
  auto url = [](int port, const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };
  Measure measures[] = {
      {"GET /api/system/stats",
       base + "-c4 -H " + cookie + " " + url(on.port(), "/api/system/stats"),
       base + "-c4 " + url(off.port(), "/api/system/stats"),
       {},
       {}},
      {"GET /health",
       base + "-c50 " + url(on.port(), "/health"),
       base + "-c50 " + url(off.port(), "/health"),
       {},
       {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (auto& m : measures) {
      // In turn, the order changed each round: neither side always comes second.
      const bool onFirst = round % 2 == 0;
      const double a = orvane::bench::wrk(onFirst ? m.on : m.off);
      const double b = orvane::bench::wrk(onFirst ? m.off : m.on);
      if (a < 0 || b < 0) return 1;
      m.onRps.push_back(onFirst ? a : b);
      m.offRps.push_back(onFirst ? b : a);
    }
  }
  std::printf("%-24s %14s %14s %7s\n", "request", "sign-in rps", "no sign-in rps", "ratio");
  for (const auto& m : measures) {
    const double a = orvane::bench::percentile(m.onRps, 0.5),
                 b = orvane::bench::percentile(m.offRps, 0.5);
    std::printf("%-24s %14.1f %14.1f %7.3f\n", m.name, a, b, a / b);
  }
  std::printf("(medians of %d rounds of %s; stats with the session cookie, target ratio >= 0.97)\n",
              rounds, duration.c_str());
  return 0;
}
