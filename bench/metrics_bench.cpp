// What a scrape of GET /metrics costs once its figures are kept (warm
// cache), against GET /health, on the same manager: the GPU tool and the
// model server are the doubles, the engine's client a fake listing ten
// containers, so every family has samples. wrk measures each in turn,
// ROUNDS times (default 5), with the same connections; the medians are
// compared. Target: /health at most 3 times the scrapes per second.
//   bench-metrics MANAGER_PROGRAM
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay_delays.h"
#include "bench/wrk.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

using namespace orvane::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MANAGER_PROGRAM\n", argv[0]);
    return 2;
  }
  const char* roundsEnv = std::getenv("ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 5;
  const char* durationEnv = std::getenv("BENCH_DURATION");
  const std::string duration = durationEnv != nullptr ? durationEnv : "10s";

  FakeTools tools;
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  std::string stats;
  for (int i = 0; i < 10; ++i) {
    stats += "{\"Name\":\"service-" + std::to_string(i) +
             "\",\"CPUPerc\":\"1.25%\",\"MemUsage\":\"312.4MiB / 119.7GiB\",\"MemPerc\":\"0.25%\","
             "\"NetIO\":\"1kB / 2kB\",\"BlockIO\":\"0B / 0B\",\"PIDs\":\"7\"}\n";
  }
  tools.file("stats.txt", stats);
  tools.script("docker", "[ \"$1\" = stats ] || exit 1\ncat \"$(dirname \"$0\")/stats.txt\"");
  ModelServerDouble model(
      R"({"loaded": [{"name": "mistral:7b", "size": 5137025024, "size_vram": 4137025024}]})");
  ManagerProcess m({.binary = argv[1],
                    .env = {{"ORVANE_OLLAMA_URL", model.url()}},
                    .shadow = {{"/usr/local/sbin", tools.path()}}});
  const auto first = request(m.port(), "GET", "/metrics");
  if (first.status != 200) {
    std::fprintf(stderr, "GET /metrics: %d\n%s", first.status, m.log().c_str());
    return 1;
  }

  const std::string base =
      "-t2 -c16 -d" + duration + " http://127.0.0.1:" + std::to_string(m.port());
  std::vector<double> metrics, health;
  for (int round = 0; round < rounds; ++round) {
    // In turn, the order changed each round: neither always comes second.
    const bool metricsFirst = round % 2 == 0;
    const double a = orvane::bench::wrk(base + (metricsFirst ? "/metrics" : "/health"));
    const double b = orvane::bench::wrk(base + (metricsFirst ? "/health" : "/metrics"));
    if (a < 0 || b < 0) return 1;
    metrics.push_back(metricsFirst ? a : b);
    health.push_back(metricsFirst ? b : a);
  }
  const double mm = orvane::bench::percentile(metrics, 0.5),
               hm = orvane::bench::percentile(health, 0.5);
  std::printf("%-16s %12s\n", "request", "rps");
  std::printf("%-16s %12.1f\n", "GET /metrics", mm);
  std::printf("%-16s %12.1f\n", "GET /health", hm);
  std::printf(
      "GET /health / GET /metrics: %.2f (target at most 3; %zu bytes a scrape; medians of %d "
      "rounds of %s)\n",
      hm / mm, first.body.size(), rounds, duration.c_str());
  return 0;
}
