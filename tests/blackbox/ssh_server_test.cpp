// The SSH server the settings and installer tests log in to: a real sshd
// whose account, sudo and host key behave as on a workstation, while the
// host's own accounts stay as they were.
#include "tests/support/ssh_server.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/strings.h"
#include "tests/support/log_capture.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

struct Shell {
  int status;
  std::string out;
};

Shell shell(const std::string& command) {
  Shell r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// ssh through sshpass (password in its environment), a known-hosts file of
// the test's, one method offered.
std::string sshCommand(const SshServer& s, const std::string& knownHosts, const std::string& method,
                       const std::string& remote, const std::string& password) {
  return "SSHPASS=" + shellQuote(password) + " sshpass -e ssh -o BatchMode=no" +
         " -o PreferredAuthentications=" + method + " -o StrictHostKeyChecking=accept-new" +
         " -o UserKnownHostsFile=" + shellQuote(knownHosts) + " -o LogLevel=ERROR -p " +
         std::to_string(s.port()) + " -l " + shellQuote(s.user()) + " 127.0.0.1 " +
         shellQuote(remote);
}

TEST(SshServer, PasswordLoginSudoAndAPrivateEtc) {
  TempDir tmp;
  SshServer s({.password = "it's $a \"pass\" \\ word", .sudo = true});
  const std::string kh = tmp.path() + "/known_hosts";

  Shell r = shell(sshCommand(s, kh, "password", "id -un; pwd", s.password()));
  ASSERT_EQ(r.status, 0) << r.out << s.log();
  EXPECT_EQ(r.out, s.user() + "\n" + s.home() + "\n");

  // sudo reads the password from standard input and acts in the private /etc.
  r = shell("printf '%s\\n' " + shellQuote(s.password()) + " | " +
            sshCommand(s, kh, "password",
                       "sudo -S -p '' sh -c 'echo nameserver 9.9.9.9 > /etc/resolv.conf'",
                       s.password()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(s.etc() + "/resolv.conf"), "nameserver 9.9.9.9\n");
  EXPECT_EQ(readFile("/etc/passwd").find(s.user() + ":"), std::string::npos);

  r = shell(sshCommand(s, kh, "password", "true", "wrong"));
  EXPECT_NE(r.status, 0);
}

TEST(SshServer, KeyboardInteractiveOnlyAndAChangedHostKey) {
  TempDir tmp;
  SshServer s({.passwordAuth = false});
  const std::string kh = tmp.path() + "/known_hosts";

  EXPECT_NE(shell(sshCommand(s, kh, "password", "true", s.password())).status, 0);
  Shell r = shell(sshCommand(s, kh, "keyboard-interactive", "echo ok", s.password()));
  ASSERT_EQ(r.status, 0) << r.out << s.log();
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(readFile(kh).find(s.hostKey()), std::string::npos);

  const std::string oldKey = s.hostKey();
  s.changeHostKey();
  EXPECT_NE(s.hostKey(), oldKey);
  r = shell(sshCommand(s, kh, "keyboard-interactive", "echo ok", s.password()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvane::testing
