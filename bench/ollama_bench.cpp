// The model-server screen's two costs:
// - the diagnostic against its slowest single part: each part (the engine's
//   statistics, the loaded and the installed models, memory, GPU) is timed
//   alone, then the whole snapshot through the manager; side by side, the
//   snapshot should cost little more than its slowest part;
// - the delay the download relay adds to each progress event: the
//   model-server double stamps each progress line with the monotonic clock
//   when it sends it, and the client notes when it arrives, straight from
//   the double and through the manager, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/relay_delays.h"
#include "common/json.h"
#include "tests/support/docker.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

namespace {

using namespace orvane;
using namespace orvane::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kEvents = 2000;

template <class F>
double millis(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pulls the stamped model and returns, per progress event, arrival minus
// sending time in microseconds. throughManager: the manager's events
// ("data: LINE") instead of the server's lines.
std::vector<double> eventDelays(int port, bool throughManager) {
  Connection c(port);
  const std::string body =
      throughManager ? R"({"name":"stamped:1b"})" : R"({"name":"stamped:1b","stream":true})";
  const std::string path = throughManager ? "/api/ollama/models/pull" : "/api/pull";
  c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  c.readHead(std::chrono::seconds(30));
  std::vector<double> delays;
  std::string pending;
  while (static_cast<int>(delays.size()) < kEvents) {
    const std::string piece = c.readSome(std::chrono::seconds(10));
    if (piece.empty()) break;
    const auto arrived = Clock::now().time_since_epoch().count();
    pending += piece;
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("data: ")) line.erase(0, 6);
      auto v = json::parse(line);
      if (!v || !v->is_object() || !v->as_object().contains("completed")) continue;
      delays.push_back(static_cast<double>(arrived - v->at("completed").as_int64()) / 1000.0);
    }
  }
  return delays;
}

}  // namespace

int main() {
  // The engine's statistics are the slowest part on a workstation (1.5 to
  // 2.5 s); here a stand-in takes 400 ms, the model server 250 and 150 ms.
  ModelServerDouble server(R"({
    "loaded": [{"name": "mistral:7b", "size": 5137025024}],
    "pulls": [{"name": "stamped:1b", "total": 1000, "steps": 1, "timestamps": )" +
                           std::to_string(kEvents) + R"(, "delay_ms": 1}],
    "overrides": [
      {"route": "GET /api/ps", "status": 200, "delay_ms": 250,
       "body": {"models": [{"name": "mistral:7b", "size": 5137025024, "size_vram": 5137025024}]}},
      {"route": "GET /api/tags", "status": 200, "delay_ms": 150,
       "body": {"models": [{"name": "mistral:7b", "size": 4113301824}]}}]})");
  FakeTools tools;
  tools.script("docker", R"(sleep 0.4
echo '{"CPUPerc":"1.00%","MemUsage":"1GiB / 119GiB","NetIO":"0B / 0B","BlockIO":"0B / 0B","PIDs":"9"}')");
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  ManagerProcess manager({.binary = ORVANE_MANAGER_BIN,
                          .env = {{"ORVANE_OLLAMA_URL", server.url()}},
                          .shadow = {{"/usr/local/sbin", tools.path()}}});

  const std::string sh = "PATH=" + tools.path() + ":/usr/bin:/bin bash -c ";
  const std::vector<std::pair<const char*, std::function<void()>>> parts = {
      {"engine statistics",
       [&] { runShell(sh + "\"docker stats ollama --no-stream --format '{{json .}}'\""); }},
      {"loaded models", [&] { request(server.port(), "GET", "/api/ps"); }},
      {"installed models", [&] { request(server.port(), "GET", "/api/tags"); }},
      {"memory", [&] { runShell(sh + "'free -h'"); }},
      {"GPU", [&] {
         runShell(sh +
                  "'nvidia-smi --query-gpu=name,temperature.gpu,utilization.gpu,memory.used,"
                  "memory.total --format=csv,noheader,nounits'");
       }}};
  request(manager.port(), "GET", "/api/ollama/diagnostic");  // warm up
  std::vector<std::vector<double>> partTimes(parts.size());
  std::vector<double> whole, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double slowest = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      partTimes[i].push_back(millis(parts[i].second));
      slowest = std::max(slowest, partTimes[i].back());
    }
    whole.push_back(millis([&] { request(manager.port(), "GET", "/api/ollama/diagnostic"); }));
    ratios.push_back(whole.back() / slowest);
  }
  std::printf("diagnostic, median of %d rounds (ms)\n", kRounds);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::printf("  %-40s %8.1f\n", parts[i].first, bench::percentile(partTimes[i], 0.5));
  }
  std::printf("  %-40s %8.1f\n", "whole snapshot through the manager",
              bench::percentile(whole, 0.5));
  std::printf("  snapshot / slowest part: %.2f (each round:", bench::percentile(ratios, 0.5));
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(")\n");

  bench::reportRelayDelays("pull progress delay, " + std::to_string(kEvents) + " events a round",
                           kRounds, [&](bool throughManager) {
                             return eventDelays(throughManager ? manager.port() : server.port(),
                                                throughManager);
                           });
}
