/*
 * Runs real bash commands through an Executor and checks what each run leaves behind: the Result,
 * a line in the audit file and a copy of that line in the process log. Run lets the validator
 * judge the command first, while RunUnsafe skips that step, which frees the tests to use
 * separators, redirections and background jobs. The fixture gives each of its tests a temporary
 * folder, a log capture and a validator, and make() puts the audit file below that folder. The
 * ExecutorAudit tests do without the fixture because they choose the audit path themselves.
 */
#include "manager/executor/executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/log_capture.h"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Counts matching lines, not occurrences: a line that holds needle twice still adds 1, the value
// of the comparison as an integer.
int countLines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// The iterator's own descriptor is counted as well. It adds the same one to each call, so two
// results can be compared with each other.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ExecutorTest : public ::testing::Test {
 protected:
  // Executors made one after the other in a test add to the same audit file; the time limit test
  // finds the lines of both of its executors there.
  std::unique_ptr<Executor> make(Duration timeout = 10s,
                                 std::vector<std::string> env = restrictedEnv()) {
    return New(validator, timeout, dir.path() + "/logs/audit.log", std::move(env));
  }
  std::string auditText() { return readFile(dir.path() + "/logs/audit.log"); }

  TempDir dir;
  LogCapture logs;
  security::Validator validator = *security::NewValidator();
};

TEST_F(ExecutorTest, RunTrimsAndAudits) {
  auto e = make();
  auto r = e->Run(Context(), "  echo hi  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Command, "echo hi");
  EXPECT_EQ(r->Stdout, "hi\n");
  EXPECT_EQ(r->Stderr, "");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(r->Success);
  EXPECT_GT(r->Duration, 0);
  const std::string audit = auditText();
  EXPECT_EQ(countLines(audit, "] OK | echo hi | duration="), 1) << audit;
  ASSERT_EQ(audit.front(), '[');
  EXPECT_EQ(audit[5], '-');  // [YYYY-MM-DD HH:MM:SS]
  EXPECT_EQ(audit[20], ']');
  // substr(1, 19) is the bare time stamp between the brackets. The process log must repeat that
  // same stamp, not take one of its own a moment later.
  EXPECT_EQ(
      countLines(logs.text(), "AUDIT: [" + audit.substr(1, 19) + "] OK | echo hi | duration="), 1);
}

TEST_F(ExecutorTest, RefusedCommandStartsNothing) {
  auto e = make();
  const std::string marker = dir.path() + "/marker";
  // The semicolon sticks to the first word, so the name that gets refused is "ls;". Had a shell
  // seen the text, the second half would have made the marker file.
  auto r = e->Run(Context(), "ls; touch " + marker);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "commande rejetee: commande non autorisee: ls;");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const std::string audit = auditText();
  EXPECT_EQ(
      countLines(audit, "] REJECTED | ls; touch " + marker + " | commande non autorisee: ls;"), 1);
  EXPECT_EQ(countLines(audit, "\n"), 0);  // one line, no other
}

TEST_F(ExecutorTest, TheRequesterEndsTheAuditLinesOfItsCommands) {
  auto e = make();
  const Context asked = WithRequester(Context(), "user=alice");
  CancelSource bounded(asked, 10s);  // derived contexts name the same requester
  ASSERT_TRUE(e->Run(asked, "echo hi").ok());
  ASSERT_FALSE(e->Run(asked, "htop2").ok());
  e->RunUnsafe(bounded.context(), "exit 2");
  e->RunUnsafe(Context(), "true");
  // No context is passed here, so no requester is added at the end; the user shows up only as the
  // part given in the call.
  e->AuditEvent("LOGIN", "user=alice", "client=10.0.0.5");
  std::istringstream lines(auditText());
  std::vector<std::string> tails;
  // "[" plus 19 characters of time plus "] " make 22, so each tail starts at the status word.
  for (std::string line; std::getline(lines, line);) tails.push_back(line.substr(22));
  ASSERT_EQ(tails.size(), 5u) << auditText();
  EXPECT_TRUE(tails[0].starts_with("OK | echo hi | duration=")) << tails[0];
  EXPECT_TRUE(tails[0].ends_with(" user=alice")) << tails[0];
  EXPECT_EQ(tails[1], "REJECTED | htop2 | commande non autorisee: htop2 user=alice");
  EXPECT_TRUE(tails[2].starts_with("FAIL(2) | exit 2 | duration=")) << tails[2];
  EXPECT_TRUE(tails[2].ends_with(" user=alice")) << tails[2];
  EXPECT_EQ(tails[3].find("user="), std::string::npos) << tails[3];
  EXPECT_EQ(tails[4], "LOGIN | user=alice | client=10.0.0.5");
  EXPECT_EQ(countLines(logs.text(), "AUDIT: ["), 5);
}

TEST_F(ExecutorTest, ExitStatusAndBothOutputs) {
  auto e = make();
  const Result r = e->RunUnsafe(Context(), "echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  EXPECT_EQ(countLines(auditText(), "] FAIL(3) | echo out; echo err >&2; exit 3 | duration="), 1);
}

TEST_F(ExecutorTest, KilledBySignalIsMinusOne) {
  auto e = make();
  // $$ is the pid of bash itself, so the shell dies from the signal and has no exit status of its
  // own to report.
  const Result r = e->RunUnsafe(Context(), "kill -TERM $$");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.Success);
}

TEST_F(ExecutorTest, TimeLimitKillsWhatIsLeftAndKeepsTheShellsOwnStatus) {
  // bash ends by itself at once; its background child keeps stdout open
  // until the limit, where it is killed. bash's own status is the result.
  struct Case {
    // Each command prints the pid of its background sleep first. std::stoi below reads that number
    // and stops at the line feed, so later output does not matter.
    std::string command;
    int exitCode;
  } cases[] = {{"sleep 30 & echo $! ; echo started", 0}, {"sleep 30 & echo $! ; exit 4", 4}};
  for (const auto& c : cases) {
    auto e = make(500ms);
    const auto start = Clock::now();
    const Result r = e->RunUnsafe(Context(), c.command);
    const auto took = Clock::now() - start;
    // The sleep holds stdout open, so the run cannot return much before the 500 ms limit; 50 ms
    // are left as slack. The upper bound of 5 s shows that nobody waited out the 30 s sleep.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.command;
    EXPECT_EQ(r.Success, c.exitCode == 0);
    EXPECT_FALSE(r.Stdout.empty());  // output up to the limit is kept
    // The background child is gone (or a zombie awaiting its new parent).
    const pid_t sleeper = std::stoi(r.Stdout);
    auto alive = [sleeper] {
      const std::string stat = readFile("/proc/" + std::to_string(sleeper) + "/stat");
      // The process name stands in parentheses and may contain a ')' itself, hence the search from
      // the end. In "123 (sleep) S 1" the last ')' is at 10 and the state letter at 12, so close +
      // 2. Text without a ')' counts as not alive.
      const auto close = stat.rfind(')');
      return close != std::string::npos && stat[close + 2] != 'Z';
    };
    // Polls for up to 100 times 20 ms, 2 s in all, because a killed process may take a moment to
    // vanish from /proc.
    for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive()) << "background child survived";
  }
  EXPECT_NE(auditText().find("] OK | sleep 30 & echo $! ; echo started | "), std::string::npos);
  EXPECT_NE(auditText().find("] FAIL(4) | sleep 30 & echo $! ; exit 4 | "), std::string::npos);
}

TEST_F(ExecutorTest, AHugeLimitIsNoLimitAtAll) {
  // Added to the clock, these would overflow it into the past.
  for (Duration limit : {Duration::max(), *parseDuration("2562047h47m")}) {
    // 2562047h47m is 9223372020 s, about 16 s below what a signed 64-bit count of nanoseconds can
    // hold, so adding almost any clock reading to it would overflow.
    auto e = make(limit);
    const Result r = e->RunUnsafe(Context(), "echo hi");
    EXPECT_TRUE(r.Success) << r.ExitCode;
    EXPECT_EQ(r.Stdout, "hi\n");
  }
}

TEST_F(ExecutorTest, ANulByteIsRefusedBeforeTheCommandIsJudged) {
  // bash would see only the text before the NUL, where the pipe into a
  // shell has nothing after it; the validator sees "bash" followed by a NUL.
  auto e = make();
  const std::string marker = dir.path() + "/marker";
  // The NUL is added as a std::string of length 1, since a NUL inside a plain literal would end
  // the text when it is converted.
  const std::string command = "echo touch " + marker + " | bash" + std::string(1, '\0') + " #";
  auto r = e->Run(Context(), command);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "commande rejetee: octet nul interdit dans la commande");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // In the audit line the NUL byte is spelled out as a backslash followed by x00, so the line
  // stays printable text.
  EXPECT_EQ(countLines(auditText(), "] REJECTED | echo touch " + marker +
                                        " | bash\\x00 # | octet nul interdit dans la commande"),
            1)
      << auditText();
}

// Nothing runs, and the result says why instead of coming back empty.
TEST_F(ExecutorTest, CommandsThatCannotStartSayWhy) {
  const std::string marker = dir.path() + "/marker";
  struct Case {
    std::string command;
    // Extra environment entries first, then the optional standard input. The second case builds
    // its entry with an explicit length of 5, which keeps the NUL and the c behind it.
    Extras extras;
    // The environment given to the executor. Its PATH decides where bash is looked for, which the
    // last case uses to make the search fail.
    std::vector<std::string> env;
    std::string reason;  // how the error ends
  } cases[] = {
      {"touch " + marker + std::string(1, '\0') + "x",
       {},
       restrictedEnv(),
       "fork/exec bash: invalid argument"},
      {"touch " + marker,
       {{std::string("A=b\0c", 5)}, std::nullopt},
       restrictedEnv(),
       "fork/exec bash: invalid argument"},
      // One argument longer than the kernel takes (128 KiB).
      {"touch " + marker + " # " + std::string(140 * 1024, 'a'),
       {},
       restrictedEnv(),
       "/bash: argument list too long"},
      {"touch " + marker,
       {},
       {"PATH=" + dir.path() + "/empty"},
       "exec: \"bash\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto e = make(10s, c.env);
    const Result r = e->RunUnsafe(Context(), c.command, c.extras);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Stdout, "");
    // Only the end is compared, because the text before it can vary: for the overlong argument it
    // includes the folder in which bash was found.
    EXPECT_TRUE(r.Stderr.ends_with(c.reason)) << r.Stderr;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// Whatever leaves the executor passes its redactor: the result's texts and
// the audit lines, in the file and in the process log.
TEST_F(ExecutorTest, SecretsAreRedactedInResultsAndAuditLines) {
  auto e =
      New(validator, 10s, dir.path() + "/logs/audit.log", restrictedEnv(), [](std::string text) {
        // The replacement does not contain the word searched for, so each pass removes one
        // occurrence and the loop comes to an end.
        for (auto p = text.find("s3cret"); p != std::string::npos; p = text.find("s3cret"))
          text.replace(p, 6, "******");
        return text;
      });
  const Result r = e->RunUnsafe(Context(), "echo s3cret; echo s3cret >&2");
  EXPECT_EQ(r.Command, "echo ******; echo ****** >&2");
  EXPECT_EQ(r.Stdout, "******\n");
  EXPECT_EQ(r.Stderr, "******\n");
  // This text is no allowed command, so it also produces a REJECTED line, where the word appears
  // twice: as the command and inside the reason.
  EXPECT_FALSE(e->Run(Context(), "s3cret").ok());
  for (const std::string& log : {auditText(), logs.text()}) {
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_NE(log.find("OK | echo ******; echo ****** >&2 |"), std::string::npos) << log;
    EXPECT_NE(log.find("REJECTED | ****** | commande non autorisee: ******"), std::string::npos)
        << log;
  }
}

TEST_F(ExecutorTest, ControlCharactersAreEscapedInAuditLines) {
  auto e = make();
  // One command is one line: a line feed cannot forge a second audit line.
  const std::string command =
      "echo a\n[2030-01-01 00:00:00] OK | forged | duration=1s\r\techo \x1b[2J";
  e->RunUnsafe(Context(), command);
  const std::string audit = auditText();
  // The forged part contains a "]" of its own. Were its line feed written raw, that part would be
  // a second matching line and the count would be 2.
  EXPECT_EQ(countLines(audit, "]"), 1) << audit;
  EXPECT_NE(audit.find("] OK | echo a\\n[2030-01-01 00:00:00] OK | forged | "
                       "duration=1s\\r\\techo \\x1b[2J | duration="),
            std::string::npos)
      << audit;
  EXPECT_EQ(countLines(logs.text(), "forged"), 1) << logs.text();
  EXPECT_EQ(logs.text().find("\n[2030"), std::string::npos);
}

TEST_F(ExecutorTest, ZeroOrNegativeLimitFailsAtOnce) {
  for (Duration limit : {Duration(0), Duration(-5s)}) {
    auto e = make(limit);
    // The limit is used up before the command can finish, so even a quick echo ends with -1 and
    // not with its own status 0.
    const Result r = e->RunUnsafe(Context(), "echo never");
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_FALSE(r.Success);
  }
}

TEST_F(ExecutorTest, CancellationStopsTheCommandAtOnce) {
  auto e = make(60s);
  CancelSource source;
  std::thread canceller([&] {
    // The pause gives the command time to start, so the cancellation should meet a running sleep.
    // The 60 s limit and the 30 s sleep both lie far beyond the 3 s checked below, which leaves
    // the cancellation as the only cause of an early return.
    std::this_thread::sleep_for(200ms);
    source.cancel();
  });
  const auto start = Clock::now();
  const Result r = e->RunUnsafe(source.context(), "sleep 30");
  canceller.join();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.ExitCode, -1);
}

TEST_F(ExecutorTest, TheCallersDeadlineCountsToo) {
  auto e = make(60s);
  // The earlier of the two limits wins, here the caller's 300 ms against the executor's 60 s.
  CancelSource budget(Context(), 300ms);
  const auto start = Clock::now();
  const Result r = e->RunUnsafe(budget.context(), "sleep 30");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.ExitCode, -1);
}

TEST_F(ExecutorTest, BashMissingFromPath) {
  // The folder named in PATH is never made, so bash is not found even though the test's own PATH
  // may have it. The attempt is still audited, as FAIL(-1).
  auto e = make(10s, {"PATH=" + dir.path() + "/empty", "HOME=/", "USER=x", "LANG=C.UTF-8",
                      "LC_ALL=C.UTF-8", "TERM=xterm"});
  const Result r = e->RunUnsafe(Context(), "echo hi");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(countLines(auditText(), "] FAIL(-1) | echo hi | duration="), 1);
}

TEST_F(ExecutorTest, EnvironmentIsExactlyTheFixedOne) {
  // Planted in the environment of the test process: if the child inherited anything from there,
  // this entry would turn up in the output of env.
  setenv("ORVANE_SECRET_OF_THE_MANAGER", "leak", 1);
  auto e = make();
  const Result r = e->RunUnsafe(Context(), "env | sort");
  unsetenv("ORVANE_SECRET_OF_THE_MANAGER");
  std::vector<std::string> want = restrictedEnv();
  want.push_back("PWD=" + std::filesystem::current_path().string());  // bash's own
  want.push_back("SHLVL=1");
  want.push_back("_=/usr/bin/env");
  // With LANG=C.UTF-8 the child's sort goes by code point, which for ASCII text is the same byte
  // order as std::sort. Another locale could order the lines differently.
  std::sort(want.begin(), want.end());
  std::string expected;
  for (const auto& line : want) expected += line + "\n";
  EXPECT_EQ(r.Stdout, expected);
  EXPECT_EQ(restrictedEnv().at(0),
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(restrictedEnv().at(3), "LANG=C.UTF-8");
}

TEST_F(ExecutorTest, InputAndExtraEnvironmentReachTheCommandButNoLog) {
  auto e = make();
  // The values travel by standard input and by the extra environment. The command text, which does
  // get logged, holds only the variable names.
  const Result r = e->RunUnsafe(Context(), "read -r pw; echo \"got:$pw:$ORVANE_EXTRA\"",
                                {{"ORVANE_EXTRA=hunter2-env"}, std::string("hunter2-stdin\n")});
  EXPECT_EQ(r.Stdout, "got:hunter2-stdin:hunter2-env\n");
  EXPECT_EQ(r.Command, "read -r pw; echo \"got:$pw:$ORVANE_EXTRA\"");
  for (const std::string& text : {auditText(), logs.text()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST_F(ExecutorTest, LargeInputDoesNotDeadlock) {
  auto e = make();
  // 3 << 20 is 3145728 bytes, far more than a pipe holds at once (64 KiB by default on Linux), so
  // the input has to be fed while the command is reading it.
  const std::string input(3 << 20, 'x');
  const Result r = e->RunUnsafe(Context(), "wc -c", {{}, input});
  EXPECT_EQ(r.Stdout, std::to_string(input.size()) + "\n");
}

TEST_F(ExecutorTest, MegabytesOnBothStreamsAreCapturedWhole) {
  auto e = make();
  // Both streams fill up at the same time. A reader that drained stdout to its end before touching
  // stderr would hang: the writer of stderr blocks on a full pipe, and bash keeps stdout open
  // while it waits.
  const Result r = e->RunUnsafe(
      Context(),
      "head -c 3000000 /dev/zero | tr '\\0' a & head -c 2000000 /dev/zero | tr '\\0' b >&2; wait");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Stdout.size(), 3000000u);
  EXPECT_EQ(r.Stderr.size(), 2000000u);
  EXPECT_EQ(r.Stdout.find_first_not_of('a'), std::string::npos);
}

TEST_F(ExecutorTest, StandardInputIsEmptyAndNoDescriptorLeaks) {
  auto e = make();
  // Taken after make(), so whatever the executor itself keeps open is part of both counts.
  const int before = openDescriptors();
  // cat ends at once and prints nothing because its input is empty; a standard input left open
  // would keep it waiting.
  const Result r = e->RunUnsafe(Context(), "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '");
  EXPECT_EQ(r.Stdout, "0 1 2 3 ");  // 3 is ls's own view of the folder
  // Repeated runs make even a single descriptor lost per command show up in the count.
  for (int i = 0; i < 20; ++i) e->RunUnsafe(Context(), "true");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ExecutorTest, ConcurrentCommandsLeaveWholeAuditLines) {
  auto e = make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the
    // executor is shared by reference on purpose.
    threads.emplace_back([&e, i] { e->RunUnsafe(Context(), "echo " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  const std::string audit = auditText();
  std::istringstream in(audit);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    // "[" and 19 characters of time put the closing bracket at position 20. A line mixed with
    // another one would move the bracket or lose its duration.
    EXPECT_TRUE(line.starts_with("[") && line.find("] OK | echo ") == 20 &&
                line.find(" | duration=") != std::string::npos)
        << line;
  }
  EXPECT_EQ(lines, 200);
  EXPECT_EQ(countLines(logs.text(), "AUDIT: ["), 200);
}

TEST_F(ExecutorTest, NoZombieIsLeft) {
  auto e = make(300ms);
  // bash exits at once while the sleep outlasts the 300 ms limit, so this run ends by killing what
  // is left. The next one ends normally, and both must be reaped.
  e->RunUnsafe(Context(), "sleep 5 & exit 0");
  e->RunUnsafe(Context(), "true");
  // Every child of this process has been reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // For a child still running waitpid would return 0, and for a zombie its pid; -1 with ECHILD
  // means that no child exists.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExecutorAudit, FallsBackToTheWorkingDirectory) {
  TempDir dir;
  LogCapture logs;
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks, where
  // a failing ASSERT would leave the test early.
  std::filesystem::current_path(dir.path());
  auto validator = *security::NewValidator();
  // A regular file where the folder should be: the folder cannot be made.
  { std::ofstream(dir.path() + "/blocked") << "x"; }
  auto e = New(validator, 10s, dir.path() + "/blocked/audit.log");
  e->RunUnsafe(Context(), "true");
  std::filesystem::current_path(previous);
  EXPECT_EQ(e->auditPath(), "audit.log");
  EXPECT_NE(readFile(dir.path() + "/audit.log").find("] OK | true | duration="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~static_cast<unsigned>(::umask(::umask(0))));
}

TEST(ExecutorAudit, WarnsAndGoesOnWithoutAFile) {
  TempDir dir;
  LogCapture logs;
  auto validator = *security::NewValidator();
  // The path names a folder: it cannot be opened for writing.
  auto e = New(validator, 10s, dir.path());
  EXPECT_EQ(e->auditPath(), "");
  EXPECT_NE(logs.text().find("Avertissement: impossible d'ouvrir le fichier d'audit " + dir.path() +
                             ": open " + dir.path() + ": is a directory\n"),
            std::string::npos)
      << logs.text();
  // Having no audit file does not stop commands: the run succeeds and its audit line still reaches
  // the process log.
  EXPECT_TRUE(e->RunUnsafe(Context(), "true").Success);
  EXPECT_NE(logs.text().find("AUDIT: ["), std::string::npos);
}

TEST(ExecutorAudit, MakesTheFolderWithRestrictedAccess) {
  TempDir dir;
  LogCapture logs;
  auto validator = *security::NewValidator();
  // Neither a nor a/b exists yet, so both levels have to be made before the file can be opened.
  auto e = New(validator, 10s, dir.path() + "/a/b/audit.log");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~static_cast<unsigned>(::umask(::umask(0))));
}

TEST(ResultJson, MembersInOrder) {
  // The initialisers follow the member order of Result: command, exit code, stdout, stderr,
  // duration, success. The JSON keeps that order.
  const Result r{"echo hi", 0, "hi\n", "", 2345678, true};
  EXPECT_EQ(
      *json::encode(r),
      R"({"command":"echo hi","exitCode":0,"stdout":"hi\n","stderr":"","duration":2345678,"success":true})");
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character U+FFFD; "<" is
  // written as an escape too.
  const Result bytes{"x", -1, "\xff<", "", 1, false};
  EXPECT_EQ(
      *json::encode(bytes),
      R"({"command":"x","exitCode":-1,"stdout":"\ufffd\u003c","stderr":"","duration":1,"success":false})");
}

}  // namespace
}  // namespace orvane::executor
