// The SSH layer against a real sshd: command output and failures, streamed
// lines from both outputs (the longest line whole, an over-long one cut
// while the command still finishes), uploads into awkward paths, and the
// host-key check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/deployer.h"
#include "installer/known_hosts.h"
#include "installer/line_splitter.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/ssh_server.h"

namespace orvane::installer {
namespace {

using testing::readFile;
using testing::SshServer;
using testing::TempDir;

// One sshd serves the whole suite, while googletest builds a new fixture object for each test, so
// a test has its own store and its first connection records the server's key anew.
class SshLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SshServer({}); }
  static void TearDownTestSuite() { delete server_; }

  // Throws instead of asserting, because the ASSERT macros only work in functions that return
  // void.
  SshConnection connect() {
    auto c = sshConnect(target(), server_->password(), knownHosts_);
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }
  SshTarget target() const {
    return {"127.0.0.1", std::to_string(server_->port()), server_->user()};
  }

  static SshServer* server_;
  TempDir tmp_;
  // Must stay below tmp_: members are built in declaration order, and this initializer reads its
  // path.
  KnownHosts knownHosts_{tmp_.path() + "/known_hosts"};
};
SshServer* SshLayer::server_ = nullptr;

TEST_F(SshLayer, ExecGivesOutputAndExitStatus) {
  SshConnection c = connect();
  struct Case {
    std::string command;
    std::string text;
    std::string error;  // "" for success
  } cases[] = {
      {"echo out; echo err >&2", "out\n", ""},
      {"echo only-err >&2; exit 3", "only-err\n", "la commande s'est terminee avec le code 3"},
      {"true", "", ""},
      {"printf 'no newline'", "no newline", ""},
      {"kill -TERM $$", "", "la commande a ete arretee par le signal TERM"},
  };
  // The commands share one connection, so one that fails or is killed must leave it usable for the
  // next. Standard error is left out of the first result, but is the text of the second, which
  // fails with nothing on standard output.
  for (const auto& k : cases) {
    auto out = c.exec(k.command);
    EXPECT_EQ(out.text, k.text) << k.command;
    EXPECT_EQ(out.status ? "" : out.status.error().message(), k.error) << k.command;
  }
}

TEST_F(SshLayer, StreamsLinesOfBothOutputs) {
  SshConnection c = connect();
  std::vector<std::string> lines;
  Status st = c.execStream("for i in 1 2 3; do echo out$i; echo err$i >&2; done; printf tail",
                           [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> out, err;
  // The two outputs have no fixed order between them, so the lines are sorted by prefix and only
  // the order within each output is checked. The unterminated "tail" must arrive too.
  for (const auto& l : lines) (l.starts_with("err") ? err : out).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"out1", "out2", "out3", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err1", "err2", "err3"}));

  // The longest line that fits, then one too long: the first whole, the
  // second cut, and the command still runs to its end and fails.
  const std::size_t max = LineSplitter::kMaxLine;
  lines.clear();
  // The first line has max - 1 bytes and its line feed makes exactly max; the second has 3 * max
  // before its line feed. The exit code 4 comes last, so seeing it proves the command was not
  // stopped at the cut.
  st = c.execStream("head -c " + std::to_string(max - 1) + " /dev/zero | tr '\\0' a; echo; " +
                        "head -c " + std::to_string(3 * max) +
                        " /dev/zero | tr '\\0' b; echo; echo end; exit 4",
                    [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "la commande s'est terminee avec le code 4");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(max - 1, 'a'));
  // The cut keeps max - 1 bytes, and the other 2 * max + 1 are dropped rather than passed on as
  // further lines, hence three lines in all.
  EXPECT_EQ(lines[1], std::string(max - 1, 'b'));
  EXPECT_EQ(lines[2], "end");
}

TEST_F(SshLayer, UploadsBytesIntoAwkwardPaths) {
  SshConnection c = connect();
  const std::string dir = server_->home() + "/d 'q' ;x $(y)";
  ASSERT_TRUE(c.exec("mkdir -p " + shellWord(dir)).status);
  std::string blob(3 * 1024 * 1024 + 17, '\0');
  // i * 131 alone repeats every 256 bytes; i >> 9 shifts the pattern every 512, so byte 0 is 0 and
  // byte 512 is 1, and swapped neighbouring blocks would show.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string path = dir + "/orvane-manager";
  Status st = c.upload(blob, path);
  ASSERT_TRUE(st) << st.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two blobs of 3 MiB.
  EXPECT_TRUE(readFile(path) == blob);
  struct stat s {};
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_TRUE(s.st_mode & S_IXUSR);
  // Overwrites, and fails with the remote shell's words in a missing folder.
  ASSERT_TRUE(c.upload("v2", path));
  EXPECT_EQ(readFile(path), "v2");
  st = c.upload("x", server_->home() + "/missing/file");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos)
      << st.error().message();
}

TEST_F(SshLayer, RefusesAChangedHostKeyBeforeSendingThePassword) {
  TempDir tmp;
  // A server of its own, since the test changes the host key and reads the log.
  SshServer s({});
  KnownHosts store(tmp.path() + "/known_hosts");
  const SshTarget t{"127.0.0.1", std::to_string(s.port()), s.user()};
  {
    auto c = sshConnect(t, s.password(), store);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->newHostKey());
    EXPECT_TRUE(c->fingerprint().starts_with("SHA256:"));
  }
  const std::string recorded = readFile(tmp.path() + "/known_hosts");
  // The port is not 22, so the entry's name takes the bracketed form with the port.
  EXPECT_EQ(recorded, "[127.0.0.1]:" + std::to_string(s.port()) + " " + s.hostKey() + "\n");
  {
    auto c = sshConnect(t, s.password(), store);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->newHostKey());
  }

  s.changeHostKey();
  // The earlier logins may have logged the word "password", so only text added from here on is
  // searched.
  const auto before = s.log().size();
  auto c = sshConnect(t, s.password(), store);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("la cle d'hote de [127.0.0.1]:" + std::to_string(s.port()) +
                                     " a change"),
            std::string::npos)
      << c.error().message();
  // The refused key must not replace the recorded one.
  EXPECT_EQ(readFile(tmp.path() + "/known_hosts"), recorded);
  const std::string after = s.log().substr(before);
  EXPECT_EQ(after.find("password"), std::string::npos) << after;
}

TEST_F(SshLayer, ConnectionFailuresSayWhy) {
  const int closed = testing::freePort();
  struct Case {
    SshTarget target;
    std::string password;
    std::string error;
  } cases[] = {
      {{"127.0.0.1", std::to_string(closed), "orvtest"},
       "x",
       "connexion a 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
      {{"127.0.0.1", "70000", "orvtest"}, "x", "adresse 127.0.0.1:70000: port invalide"},
      {{"::1", "22x", "orvtest"}, "x", "adresse [::1]:22x: port invalide"},
      {target(), "wrong", "authentification refusee pour orvtest"},
  };
  for (const auto& k : cases) {
    auto c = sshConnect(k.target, k.password, knownHosts_);
    ASSERT_FALSE(c) << k.error;
    // Only the start is compared, which leaves room for further detail after it.
    EXPECT_TRUE(c.error().message().starts_with(k.error)) << c.error().message();
  }
}

}  // namespace
}  // namespace orvane::installer
