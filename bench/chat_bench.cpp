// The delay the manager adds to each token of a chat stream, and the cost of
// a chat with warm caches.
//
// The model-server double stamps every token with the monotonic clock at the
// moment it sends it; the client notes when each token arrives. The same
// stream is read straight from the double and through the manager, in the
// same run; the difference is what the relay costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/relay_delays.h"
#include "common/json.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

namespace {

using namespace orvane;
using namespace orvane::testing;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 3000;

// Sends one chat and returns, for every token, arrival minus sending time in
// microseconds. throughManager: the manager's chunk format instead of the
// server's lines.
std::vector<double> tokenDelays(int port, bool throughManager) {
  Connection c(port);
  const std::string body =
      R"({"model":"mistral:7b","messages":[{"role":"user","content":"mesure"}],"stream":true})";
  c.send(
      "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  c.readHead(std::chrono::seconds(30));
  std::vector<double> delays;
  std::string pending;
  while (static_cast<int>(delays.size()) < kTokens) {
    const std::string piece = c.readSome(std::chrono::seconds(10));
    if (piece.empty()) break;
    const auto arrived = Clock::now().time_since_epoch().count();
    pending += piece;
    // Chunk framing lines ("1f", "") are not JSON and are skipped.
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto v = json::parse(line);
      if (!v || !v->is_object()) continue;
      const auto& o = v->as_object();
      std::string content;
      if (throughManager) {
        if (!o.contains("type") || o.at("type") != "token") continue;
        content = std::string(o.at("content").as_string());
      } else {
        if (!o.contains("message")) continue;
        content = std::string(o.at("message").at("content").as_string());
      }
      if (content.empty() || !std::isdigit(static_cast<unsigned char>(content[0]))) continue;
      delays.push_back(static_cast<double>(arrived - std::stoll(content)) / 1000.0);
    }
  }
  return delays;
}

// Milliseconds from sending a short chat to its last byte, median of n.
double chatMillis(int port, int n) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    request(port, "POST", "/api/chat", {"Content-Type: application/json"},
            R"({"model":"mistral:7b","messages":[{"role":"user","content":"bonjour"}]})");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return bench::percentile(times, 0.5);
}

}  // namespace

int main() {
  ModelServerDouble server(R"({"chat":[{"match":"mesure","timestamps":)" + std::to_string(kTokens) +
                           R"(,"delay_ms":1},{"tokens":["Bon","jour"]}]})");
  // An engine that answers, so that the container context is not empty and
  // stays cached like the system context.
  FakeTools tools;
  tools.script("docker", R"(echo "engine: $*")");
  ManagerProcess manager({.binary = ORVANE_MANAGER_BIN,
                          .env = {{"ORVANE_OLLAMA_URL", server.url()}},
                          .shadow = {{"/usr/local/sbin", tools.path()}}});

  // The first round also warms the manager's caches.
  bench::reportRelayDelays(
      "token delay, " + std::to_string(kTokens) + " tokens a round", 5, [&](bool throughManager) {
        return tokenDelays(throughManager ? manager.port() : server.port(), throughManager);
      });

  const double plain = chatMillis(server.port(), 30);
  const double withContext = chatMillis(manager.port(), 30);
  std::printf(
      "short chat, warm caches (median of 30): server alone %.2f ms, through the manager %.2f ms\n",
      plain, withContext);
}
