// GET /api/services/status in a network namespace of the test's, where the
// test decides which of the ten known ports accept, refuse or drop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <set>

#include "common/fd.h"
#include "common/json.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"

namespace orvane::testing {
namespace {

UniqueFd listenOn(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 8) != 0)
    throw std::runtime_error("cannot listen on " + std::to_string(port));
  return s;
}

const std::pair<const char*, int> kTable[] = {
    {"Open WebUI", 3443},  {"Quillon AI", 8447},  {"Obsidian", 8443},       {"Stirling PDF", 8444},
    {"Whisper ASR", 8448}, {"Fine-Tuning", 8446}, {"Orvane Manager", 8100}, {"SSH Terminal", 8888},
    {"Ollama API", 11434}, {"Caddy HTTPS", 443},
};

// The answer as "name port online" lines, checking the members' order.
std::vector<std::string> statuses(const ManagerProcess& m) {
  auto r = request(m.port(), "GET", "/api/services/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  auto v = json::parse(r.body);
  if (!v || !v->is_array()) throw std::runtime_error("not a list: " + r.body);
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    const auto& o = e.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "port", "online"}));
    out.push_back(std::string(o.at("name").as_string()) + " " +
                  std::to_string(o.at("port").as_int64()) + " " +
                  (o.at("online").as_bool() ? "true" : "false"));
  }
  return out;
}

std::vector<std::string> expected(const std::set<int>& online) {
  std::vector<std::string> out;
  for (const auto& [name, port] : kTable) {
    out.push_back(std::string(name) + " " + std::to_string(port) + " " +
                  (online.count(port) ? "true" : "false"));
  }
  return out;
}

TEST(ReachBlackBox, OnlyTheManagerAnswers) {
  PrivateNetwork net;
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_BIN, .env = {{"ORVANE_PORT", "8100"}}, .setPort = false});
  EXPECT_EQ(statuses(m), expected({8100}));
}

TEST(ReachBlackBox, OpenRefusingAndDroppingPorts) {
  PrivateNetwork net;
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN});  // on a port of its own, not 8100
  // The last entries of the table are open, so that they could finish
  // first; 8447 drops every packet (its probe waits out its limit).
  const auto a = listenOn(443), b = listenOn(11434), c = listenOn(3443), d = listenOn(8447);
  ASSERT_EQ(net.shell("iptables -A INPUT -p tcp --dport 8447 -j DROP"), 0);
  EXPECT_EQ(statuses(m), expected({443, 11434, 3443}));
}

}  // namespace
}  // namespace orvane::testing
