// The executor inside the real program: audit file, cancellation by a client
// that leaves, the configured time limit, shadowed tools and orphan reaping
// when the manager is process 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Sends commands to the test binary's /__test/exec route and judges the executor from outside: by
// the reply, the audit file, the log and the process table. The helpers build the JSON body,
// escaping quotes and backslashes but not control characters, and post it. Each test starts
// managers of its own, because the time limit, the shadowed folders and the process namespace are
// fixed when a manager starts. Tests about what a command leaves behind wait first, since its end
// and the manager's clean-up happen after the reply or with no reply at all.
std::string execBody(const std::string& command, bool unsafe) {
  std::string escaped;
  for (char c : command) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\"command\":\"" + escaped + "\",\"unsafe\":" + (unsafe ? "true" : "false") + "}";
}

// With unsafe left false an unknown program such as htop2 is refused; the tests that use shell
// sequences or long sleeps pass true.
HttpResponse exec(const ManagerProcess& m, const std::string& command, bool unsafe = false) {
  return request(m.port(), "POST", "/__test/exec", {"Content-Type: application/json"},
                 execBody(command, unsafe));
}

TEST(ExecutorBlackBox, ResultsAndAuditFile) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  auto ok = exec(m, "echo hi");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(
      ok.body.find(R"({"command":"echo hi","exitCode":0,"stdout":"hi\n","stderr":"","duration":)"),
      std::string::npos)
      << ok.body;
  EXPECT_TRUE(ok.body.ends_with(",\"success\":true}\n"));
  auto refused = exec(m, "htop2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"commande rejetee: commande non autorisee: htop2\"}\n");
  // The file is read right after the replies, without waiting, so both lines must have been
  // written by the time the manager answers.
  const std::string audit = readFile(m.scratch() + "/audit/audit.log");
  EXPECT_NE(audit.find("] OK | echo hi | duration="), std::string::npos) << audit;
  EXPECT_NE(audit.find("] REJECTED | htop2 | commande non autorisee: htop2\n"), std::string::npos)
      << audit;
  EXPECT_TRUE(m.waitForLog("AUDIT: ["));
  struct stat st {};
  ASSERT_EQ(::stat((m.scratch() + "/audit").c_str(), &st), 0);
  // 0777 keeps the permission bits. The mask 022 removes write access for group and others, which
  // 0750 does not grant, so the expected value is still 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~022u);
}

TEST(ExecutorBlackBox, ClientLeavingKillsTheCommand) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  {
    Connection c(m.port());
    const std::string body = execBody("sleep 31.7; echo late", true);
    c.send("POST /__test/exec HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    // Gives the command time to start before the block ends and drops the connection; the test is
    // about stopping a running command.
    std::this_thread::sleep_for(400ms);
  }
  // The 3 s wait is far shorter than the 31.7 s sleep, so the line can appear in time only if the
  // command was cut short.
  EXPECT_TRUE(m.waitForLog("] FAIL(-1) | sleep 31.7; echo late | duration=", 3s)) << m.log();
  // The brackets keep pgrep -f from matching the shell that runs it: the pattern matches "sleep
  // 31.7", but that shell's command line contains "slee[p] 31.7". pgrep exits with 1 when nothing
  // matches, and std::system returns the wait status, 1 * 256 = 256.
  EXPECT_EQ(std::system("pgrep -f 'slee[p] 31.7' >/dev/null"), 256);  // no such process
}

TEST(ExecutorBlackBox, ConfiguredTimeLimit) {
  {
    // Zero is taken as a real limit, not as "no limit" or as the default: even echo ends with -1.
    ManagerProcess zero({.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_CMD_TIMEOUT", "0"}}});
    auto r = exec(zero, "echo hi");
    EXPECT_NE(r.body.find("\"exitCode\":-1,"), std::string::npos) << r.body;
  }
  {
    // A bare number is not a duration: the default (5 minutes) applies.
    ManagerProcess bare({.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_CMD_TIMEOUT", "45"}}});
    EXPECT_NE(exec(bare, "echo hi").body.find("\"success\":true"), std::string::npos);
  }
  {
    ManagerProcess shortLimit(
        {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_CMD_TIMEOUT", "300ms"}}});
    const auto start = std::chrono::steady_clock::now();
    auto r = exec(shortLimit, "sleep 20", true);
    // The 5 s bound leaves room for a slow machine, yet stays well under the 20 s sleep that the
    // 300 ms limit must interrupt.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(r.body.find("\"exitCode\":-1,"), std::string::npos) << r.body;
  }
}

TEST(ExecutorBlackBox, ShadowedToolsStayInsideTheTest) {
  TempDir fake;
  {
    // The block closes the file before the manager runs it: the text has to be flushed, and Linux
    // refuses to execute a file that is open for writing.
    std::ofstream script(fake.path() + "/nvidia-smi");
    script << "#!/bin/sh\necho \"FAKE GPU $*\"\n";
  }
  // A file made by ofstream has no execute bit, so it is set here. The script echoes its
  // arguments, which is how "-L" in the output shows that they arrived.
  std::filesystem::permissions(fake.path() + "/nvidia-smi", std::filesystem::perms::owner_all);
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .shadow = {{"/usr/local/sbin", fake.path()}}});
  auto r = exec(m, "nvidia-smi -L");
  EXPECT_NE(r.body.find(R"("stdout":"FAKE GPU -L\n")"), std::string::npos) << r.body;
  EXPECT_FALSE(std::filesystem::exists("/usr/local/sbin/nvidia-smi"));  // the host is untouched
}

// A command that cannot be started is a failed result that says why, in the
// answers that carry its output.
TEST(ExecutorBlackBox, AnswersSayWhyNothingStarted) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  struct Case {
    std::string path, body, member, reason;
  } cases[] = {
      // One argument longer than the kernel takes (128 KiB).
      {"/api/chat/execute", R"({"command":"echo )" + std::string(140 * 1024, 'a') + R"("})",
       "stderr", "/bash: argument list too long"},
      // The password would reach sshpass cut at the NUL.
      {"/api/system/apply-change",
       R"({"field":"timezone","value":"UTC","user":"admin","password":"a\u0000b"})", "output",
       "fork/exec bash: invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = request(m.port(), "POST", c.path, {"Content-Type: application/json"}, c.body);
    // The request itself succeeded, so the status is 200; the failure shows in success and in the
    // text of the member named by the case.
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    const auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    EXPECT_EQ(v->at("success"), false) << r.body;
    const std::string text(v->at(c.member).as_string());
    EXPECT_TRUE(text.ends_with(c.reason)) << c.path << ": " << text;
  }
}

// Zombie children of pid, from /proc.
int zombieChildren(pid_t pid) {
  // Reads /proc/<pid>/stat, laid out as "57 (sh) Z 12 ...". The name may itself contain spaces or
  // parentheses, so the search is for the last ')'. Here that is index 6, the state is at 8 and
  // the parent's number starts at 10, where atoi stops at the next space. An entry too short to
  // hold these fields is skipped.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = readFile(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == pid) ++n;
  }
  return n;
}

// When a shell ends before its child, the orphan is handed to process 1 of its namespace, here the
// manager, and stays a zombie until the manager waits for it.
TEST(ExecutorBlackBox, ProcessOneReapsOrphans) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .pidNamespace = true});
  const pid_t manager = m.managerPid();
  ASSERT_GT(manager, 0);
  // Each command leaves a child behind that ends after its shell is gone.
  for (int i = 0; i < 3; ++i) {
    // The redirection keeps the background sleep from holding the command's output open, so the
    // shell can finish while its child lives on.
    auto r = exec(m, "sleep 0.2 >/dev/null 2>&1 &", true);
    EXPECT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(zombieChildren(manager), 0);
  // A timed-out command with a background child: no zombie either.
  exec(m, "sleep 0.1 & sleep 0.5 & exit 0", true);
  // Both sleeps, 0.1 s and 0.5 s, are over by the end of this second. Unlike those in the loop,
  // they inherit the command's output streams.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(zombieChildren(manager), 0);
}

}  // namespace
}  // namespace orvane::testing
