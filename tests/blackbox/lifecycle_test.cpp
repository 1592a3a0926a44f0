// Start-up, configuration and shutdown of the real program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, StartLinesThenCleanStopOnSigint) {
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN,
                    .env = {{"ORVANE_OLLAMA_URL", "http://gpu.local:11434//"},
                            {"ORVANE_OLLAMA_MODEL", "llama3"}}});
  EXPECT_TRUE(
      m.waitForLog("Orvane Manager demarre sur le port " + std::to_string(m.port()) + "\n"));
  // The address is logged exactly as configured, both trailing slashes included.
  EXPECT_TRUE(m.waitForLog("Ollama: http://gpu.local:11434// (modele: llama3)\n"));
  EXPECT_EQ(request(m.port(), "GET", "/health").body, R"({"status":"ok"})");
  m.signal(SIGINT);
  ASSERT_EQ(m.waitExit(5s), 0);
  // Read only after the exit, so that the lines written last during the shutdown are in the text.
  const std::string log = m.log();
  EXPECT_NE(log.find("Signal recu: interrupt, arret en cours...\n"), std::string::npos);
  EXPECT_NE(log.find("Orvane Manager arrete proprement\n"), std::string::npos);
  EXPECT_EQ(log.find("Erreur"), std::string::npos) << log;
}

TEST(Lifecycle, SigtermLetsALongRequestFinish) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  Connection c(m.port());
  c.send("GET /__test/sleep?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the handler time to start. The signal then finds a request with about 1.3 of its 1.5
  // seconds left, not one still arriving.
  std::this_thread::sleep_for(200ms);
  m.signal(SIGTERM);
  // Waiting for this line proves the first signal was taken, so the next one falls inside the
  // shutdown.
  ASSERT_TRUE(m.waitForLog("Signal recu: terminated, arret en cours..."));
  // A second signal during the shutdown is absorbed.
  m.signal(SIGINT);
  // New connections are refused once shutdown has started.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Connection(m.port()).connected());
  auto r = c.readResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"finished\":true}\n");
  // The client did not ask for this: HTTP/1.1 keeps a connection open by default, and the header
  // tells it that no further request will be served here.
  EXPECT_EQ(r->header("Connection"), "close");
  ASSERT_EQ(m.waitExit(5s), 0);
  const std::string log = m.log();
  EXPECT_NE(log.find("test sleep done"), std::string::npos);
  // Compares positions in the log: the request must be logged before the final line. If the
  // request line is missing, find gives npos, the largest value, and the check fails as well.
  EXPECT_LT(log.find("GET /__test/sleep 200"), log.find("Orvane Manager arrete proprement"));
  EXPECT_EQ(log.find("Erreur lors de l'arret"), std::string::npos);
}

// The handler would run for 20 seconds against a bound of 300 ms, so an exit within 5 seconds
// shows that the wait was cut short. The overrun is logged, yet the status stays 0.
TEST(Lifecycle, ShutdownBoundReportsTheDeadline) {
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_SHUTDOWN_BOUND", "300ms"}}});
  Connection c(m.port());
  c.send("GET /__test/sleep?ms=20000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  m.signal(SIGTERM);
  ASSERT_EQ(m.waitExit(5s), 0);
  EXPECT_NE(m.log().find("Erreur lors de l'arret: context deadline exceeded\n"), std::string::npos);
  EXPECT_NE(m.log().find("Orvane Manager arrete proprement"), std::string::npos);
}

TEST(Lifecycle, IdleKeepAliveConnectionsDoNotDelayShutdown) {
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN});
  Connection idle(m.port());
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // Once the answer is read in full, the connection is open with no request on it, which is the
  // idle state under test.
  ASSERT_TRUE(idle.readResponse());
  const auto start = std::chrono::steady_clock::now();
  m.signal(SIGTERM);
  ASSERT_EQ(m.waitExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(idle.waitClosed(1s));
}

TEST(Lifecycle, AHalfSentRequestDoesNotDelayShutdown) {
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_SHUTDOWN_BOUND", "3s"}}});
  Connection half(m.port());
  half.send("GET /health HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  Connection kept(m.port());
  // One complete request followed by the start of a second: this connection has already been
  // served, unlike the one above, and is again in the middle of a header.
  kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\n");
  ASSERT_TRUE(kept.readResponse());
  m.signal(SIGTERM);
  ASSERT_EQ(m.waitExit(10s), 0);
  // The exit alone would not tell: waiting out the 3 second bound also ends within the 10 seconds
  // allowed, but leaves this error in the log.
  EXPECT_EQ(m.log().find("Erreur lors de l'arret"), std::string::npos) << m.log();
  EXPECT_TRUE(half.waitClosed(1s));
  EXPECT_TRUE(kept.waitClosed(1s));
}

// True while pid runs (a zombie has ended).
bool runs(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "123 (sleep) S 1 ...". The name may itself hold parentheses, so the last
  // one is searched for; the state letter stands two characters after it. Text without a
  // parenthesis counts as ended.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

TEST(Lifecycle, CommandsDoNotOutliveTheManager) {
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_SHUTDOWN_BOUND", "300ms"}}});
  const std::string pidFile = m.scratch() + "/sleeper";
  Connection c(m.port());
  // The shell puts sleep in the background, records its pid and waits, so the command is still
  // running when the signal comes. The pid is written to a side file and then renamed, so the
  // polling below never reads a half-written number.
  const std::string body = R"({"unsafe":true,"command":"sleep 41.3 & echo $! > )" + pidFile +
                           R"(.new; mv )" + pidFile + ".new " + pidFile + R"(; wait"})";
  c.send("POST /__test/exec HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  for (int i = 0; i < 500 && !std::filesystem::exists(pidFile); ++i)
    std::this_thread::sleep_for(10ms);
  const pid_t sleeper = std::stoi(readFile(pidFile));
  m.signal(SIGTERM);
  ASSERT_EQ(m.waitExit(5s), 0);
  // The process may take a moment to disappear after the manager's exit, so it gets up to 2
  // seconds (100 times 20 ms).
  for (int i = 0; i < 100 && runs(sleeper); ++i) std::this_thread::sleep_for(20ms);
  // Kept before the kill, so that a leftover process is cleaned up and still fails the test.
  const bool survived = runs(sleeper);
  if (survived) ::kill(sleeper, SIGKILL);
  EXPECT_FALSE(survived);
}

// The state folder, which an image may have created 0755 and a volume keeps
// so, is the owner's alone after each start.
TEST(Lifecycle, StateFolderIsPrivateFromTheStart) {
  TempDir state;
  // Sets mode 0755 explicitly, so the result does not depend on the mode TempDir gives its folder.
  std::filesystem::permissions(
      state.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_STATE_DIR", state.path()}}});
  struct stat st {};
  ASSERT_EQ(::stat(state.path().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of these
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Lifecycle, PortInUseExitsWithStatus1) {
  const int port = freePort();
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Zeroed, the address is the IPv6 wildcard, so the port is taken on every interface, not just on
  // loopback.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The port comes from the environment given here, and there is no readiness to wait for, since
  // this manager is expected to exit.
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN,
                    .env = {{"ORVANE_PORT", std::to_string(port)}},
                    .setPort = false,
                    .waitReady = false});
  EXPECT_EQ(m.waitExit(5s), 1);
  EXPECT_NE(m.log().find("Erreur serveur: listen tcp :" + std::to_string(port) +
                         ": bind: address already in use\n"),
            std::string::npos)
      << m.log();
  ::close(fd);
}

// 70000 is above 65535, the highest TCP port. The number parses, so it is reported as an error and
// does not lead to the default port.
TEST(Lifecycle, PortOutOfRangeExitsWithStatus1) {
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN,
                    .env = {{"ORVANE_PORT", "70000"}},
                    .setPort = false,
                    .waitReady = false});
  EXPECT_EQ(m.waitExit(5s), 1);
  EXPECT_NE(m.log().find("Erreur serveur: listen tcp: address 70000: invalid port\n"),
            std::string::npos)
      << m.log();
}

TEST(Lifecycle, UnparsablePortFallsBackTo8100) {
  // The fallback port is fixed, so the test cannot pick a free one and is skipped when something
  // already answers there.
  if (Connection(8100).connected()) GTEST_SKIP() << "port 8100 is taken on this machine";
  // A word and a variable that is set but empty. Both rounds use the same port, so each manager
  // lives only within its own pass of the loop.
  for (const char* value : {"abc", ""}) {
    ManagerProcess m(
        {.binary = ORVANE_MANAGER_BIN, .env = {{"ORVANE_PORT", value}}, .setPort = false});
    EXPECT_TRUE(m.waitForLog("Orvane Manager demarre sur le port 8100\n"));
    EXPECT_EQ(request(8100, "GET", "/health").status, 200);
  }
}

}  // namespace
}  // namespace orvane::testing
