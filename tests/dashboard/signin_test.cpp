// Sign-in in Chromium (tests/browser/signin.test.mjs, Node's test runner):
// the test build with sign-in on, a real sshd holding the account, all in a
// network namespace of the test's own (the manager checks accounts at
// localhost:22), the browser included. A second manager, whose sessions end
// 8 s after sign-in, shows the end of a session by its time limit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "common/strings.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/ssh_server.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

TEST(DashboardSignIn, SignsInAndOutInChromium) {
  ASSERT_TRUE(std::filesystem::exists(ORVANE_BROWSER_DIR "/node_modules/playwright-core"))
      << "the browser tests' packages are missing: npm ci --prefix tests/browser";
  PrivateNetwork net;  // first: everything below lives in it
  SshServer ssh({.sudo = true, .port = 22});
  TempDir state, briefState;
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN,
       .env = {{"ORVANE_TEST_STATE_DIR", state.path()}, {"ORVANE_TEST_HOST_ETC", ssh.etc()}},
       .signIn = true});
  ManagerProcess brief({.binary = ORVANE_MANAGER_TEST_BIN,
                        .env = {{"ORVANE_TEST_STATE_DIR", briefState.path()},
                                {"ORVANE_TEST_HOST_ETC", ssh.etc()},
                                {"ORVANE_TEST_SESSION_LIFETIME", "8s"}},
                        .signIn = true});

  const std::pair<const char*, std::string> env[] = {
      {"ORVANE_DASHBOARD_URL", "http://127.0.0.1:" + std::to_string(m.port()) + "/"},
      {"ORVANE_BRIEF_URL", "http://127.0.0.1:" + std::to_string(brief.port()) + "/"},
      {"ORVANE_SSH_USER", ssh.user()},
      {"ORVANE_SSH_PASSWORD", ssh.password()},
      {"ORVANE_SCREENSHOTS", ORVANE_SCREENSHOT_DIR},
  };
  std::string command;
  for (const auto& [k, v] : env) command += std::string(k) + "=" + shellQuote(v) + " ";
  command +=
      "node --test-reporter=tap " + shellQuote(ORVANE_BROWSER_DIR "/signin.test.mjs") + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) std::fwrite(buf, 1, n, stderr);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the browser tests failed (their report is above)\nmanager log:\n"
      << m.log() << "\nsecond manager's log:\n"
      << brief.log();
}

}  // namespace
}  // namespace orvane::testing
