// scripts/demo.sh leaves the machine as it was: started in a session of its
// own on a free port, with this build tree's programs, its dashboard used in
// Chromium through the port it publishes on the machine
// (tests/browser/demo.test.mjs: every screen, a chat and its command, a
// container stopped and started), then stopped as Ctrl-C stops it (SIGINT
// to its process group). Afterwards no process of it is left, its port is
// free, and the machine's packages, accounts, mounts, listening ports,
// network interfaces and routes are what they were. The test runs alone:
// another test's ports and mounts would show as changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/strings.h"
#include "tests/support/docker.h"
#include "tests/support/host_state.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using text::shellQuote;

// What the demo may not change, as text to compare.
std::map<std::string, std::string> machine() {
  auto state = hostState();
  const std::pair<const char*, const char*> more[] = {
      {"mounts", "cat /proc/self/mountinfo"},
      {"listening ports", "ss -Hltn | awk '{print $4}' | sort"},
      {"interfaces", "ip -o link show | awk -F': ' '{print $2}' | sort"},
      {"routes", "ip route show table all"},
      {"engine cgroups", "ls -d /sys/fs/cgroup/*/orvane-engine-* 2>/dev/null | sort"},
  };
  for (const auto& [name, command] : more) {
    const CommandResult r = runShell(std::string(command) + " 2>&1");
    state[name] = r.out + "(status " + std::to_string(r.exitCode) + ")";
  }
  return state;
}

// The processes of a session, by id.
std::vector<int> sessionProcesses(pid_t session) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, group, session.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0, group = 0, sid = 0;
    fields >> state >> parent >> group >> sid;
    if (sid == session) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(Demo, LeavesTheMachineAsItWas) {
  ASSERT_TRUE(std::filesystem::exists(ORVANE_BROWSER_DIR "/node_modules/playwright-core"))
      << "the browser tests' packages are missing: npm ci --prefix tests/browser";
  const auto before = machine();

  TempDir dir;
  const std::string log = dir.path() + "/demo.log";
  const int port = freePort();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, as a terminal's command would have: its process
  // group gets the SIGINT of a Ctrl-C.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string sh = "/bin/sh", dashC = "-c",
              command = "ORVANE_PORT=" + std::to_string(port) +
                        " ORVANE_DEMO_BUILD=" + shellQuote(ORVANE_BUILD_DIR) + " exec " +
                        shellQuote(ORVANE_SOURCE_DIR "/scripts/demo.sh");
  char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  auto exited = [&](std::chrono::seconds timeout) -> std::optional<int> {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  };

  // Up once it prints its address; the engine, the images and the
  // containers take a few seconds.
  bool up = false;
  for (int i = 0; i < 1800 && !up; ++i) {
    up = readFile(log).find("Orvane Manager demo: http://") != std::string::npos;
    if (!up && exited(0s)) break;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (up) {
    EXPECT_EQ(request(port, "GET", "/health").body, R"({"status":"ok"})");
    const std::string node =
        "ORVANE_DEMO_URL=" + shellQuote("http://127.0.0.1:" + std::to_string(port) + "/") +
        " node --test-reporter=tap " + shellQuote(ORVANE_BROWSER_DIR "/demo.test.mjs") + " 2>&1";
    const CommandResult browser = runShell(node);
    EXPECT_EQ(browser.exitCode, 0) << browser.out;
  }
  // Ctrl-C.
  ::kill(-pid, SIGINT);
  const auto status = exited(90s);
  if (!status) ::kill(-pid, SIGKILL);
  ASSERT_TRUE(up) << "the demo did not come up:\n" << readFile(log);
  EXPECT_EQ(status, std::optional<int>(0)) << readFile(log);
  EXPECT_NE(readFile(log).find("The demo has stopped; everything it started is removed."),
            std::string::npos)
      << readFile(log);

  EXPECT_EQ(sessionProcesses(pid), std::vector<int>{});
  EXPECT_FALSE(Connection(port).connected());
  const auto after = machine();
  for (const auto& [name, value] : before) {
    EXPECT_EQ(after.at(name), value) << name;
  }
}

}  // namespace
}  // namespace orvane::testing
