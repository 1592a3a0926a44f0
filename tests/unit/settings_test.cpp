// The checks of a system change and the command lines it becomes: every
// value reaches the host-side tool as one word, whatever it holds.
#include "manager/settings/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/strings.h"

namespace orvane::settings {
namespace {

// One change request and the refusal expected for it. The first four strings are handed to
// checkChange in this order.
struct CheckCase {
  std::string field, value, user, password;
  std::string error;  // "" when accepted
};

// The first rows pin the order of the checks: an empty field or value is reported before missing
// credentials, and those before an unknown field. So swap without a password gets the credentials
// message, and the unsupported one only once both credentials are there.
TEST(SettingsCheck, RefusalsInOrderAndValidValues) {
  const std::string badHost = "Nom d'hote invalide : caracteres non autorises";
  const CheckCase cases[] = {
      {"", "x", "u", "p", "Champ et valeur requis"},
      {"dns", "", "u", "p", "Champ et valeur requis"},
      {"swap", "8G", "u", "", "Identifiants requis pour les modifications systeme"},
      {"hostname", "h", "", "p", "Identifiants requis pour les modifications systeme"},
      {"swap", "8G", "u", "p", "Parametre non supporte : swap"},
      {"Hostname", "h", "u", "p", "Parametre non supporte : Hostname"},
      {"dns", "8.8.8.8", "u", "p", ""},
      {"dns", "0.0.0.0", "u", "p", ""},
      {"dns", "255.255.255.255", "u", "p", ""},
      {"dns", "1.1.1", "u", "p", "Adresse DNS invalide"},
      {"dns", "2001:4860::8888", "u", "p", "Adresse DNS invalide"},
      {"dns", "8.8.8.8 && x", "u", "p", "Adresse DNS invalide"},
      {"dns", "999.1.1.1", "u", "p", "Adresse DNS invalide"},
      {"dns", "256.1.1.1", "u", "p", "Adresse DNS invalide"},
      {"dns", "1..1.1", "u", "p", "Adresse DNS invalide"},
      {"dns", "010.0.0.1", "u", "p", "Adresse DNS invalide"},  // read as octal by resolvers
      {"dns", "+1.1.1.1", "u", "p", "Adresse DNS invalide"},
      {"dns", "1.1.1.1\n", "u", "p", "Adresse DNS invalide"},
      {"hostname", "ai-node-01", "u", "p", ""},
      {"hostname", "node.example.lan", "u", "p", ""},
      {"hostname", std::string(63, 'a'), "u", "p", ""},
      {"hostname", std::string(64, 'a'), "u", "p", badHost},
      {"hostname", "my_host!", "u", "p", badHost},
      {"hostname", "-rf", "u", "p", badHost},
      {"hostname", "node-", "u", "p", badHost},
      {"hostname", "a..b", "u", "p", badHost},
      {"hostname", "node.", "u", "p", badHost},
      {"hostname", "a\nb", "u", "p", badHost},
      {"hostname", "h\xc3\xa9te", "u", "p", badHost},
      {"hostname", "a b", "u", "p", badHost},
      {"timezone", "Europe/Paris'; reboot; '", "u", "p", ""},  // the tool judges it
      {"ntp", "oui", "u", "p", ""},
      {"locale", "fr_FR.UTF-8", "u", "p", ""},
  };
  for (const auto& c : cases) {
    const Status s = checkChange({c.field, c.value, c.user, c.password});
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.field << "=" << c.value << ": " << s.error().message();
    } else {
      EXPECT_FALSE(s.ok()) << c.field << "=" << c.value;
      // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
      if (!s) {
        EXPECT_EQ(s.error().message(), c.error) << c.field << "=" << c.value;
      }
    }
  }
  // Four labels of 63 letters with a dot each make 4 * 64 = 256 characters, less the last dot. A
  // 63-letter label is accepted on its own, so only the total length can cause this refusal.
  std::string longName;
  for (int i = 0; i < 4; ++i) longName += std::string(63, 'a') + ".";
  longName.pop_back();  // 255 characters
  EXPECT_FALSE(isHostName(longName));
}

// Values are put in single quotes after a --, which ends the options. ntp differs: exactly yes or
// true becomes true and the other words tried become false, so the caller's text does not reach
// the command.
TEST(SettingsCommands, HostSideCommands) {
  EXPECT_EQ(hostCommand("hostname", "ai-node-01"),
            "sudo -S -p '' hostnamectl set-hostname -- 'ai-node-01'");
  EXPECT_EQ(hostCommand("timezone", "Europe/Paris"),
            "sudo -S -p '' timedatectl set-timezone -- 'Europe/Paris'");
  EXPECT_EQ(hostCommand("locale", "fr_FR.UTF-8"),
            "sudo -S -p '' localectl set-locale -- 'LANG=fr_FR.UTF-8'");
  EXPECT_EQ(hostCommand("ntp", "yes"), "sudo -S -p '' timedatectl set-ntp -- true");
  EXPECT_EQ(hostCommand("ntp", "true"), "sudo -S -p '' timedatectl set-ntp -- true");
  EXPECT_EQ(hostCommand("ntp", "oui"), "sudo -S -p '' timedatectl set-ntp -- false");
  EXPECT_EQ(hostCommand("ntp", "YES"), "sudo -S -p '' timedatectl set-ntp -- false");
  // The remote command travels in double quotes, so each double quote, dollar sign, backquote and
  // backslash gains a backslash against the local shell. Single quotes need none there and are
  // left for the remote shell to interpret.
  EXPECT_EQ(sshCommand("admin", "sudo -S -p '' x \"$y\" `z` \\n", "/var/lib/o/known_hosts"),
            "sshpass -e ssh -o LogLevel=ERROR -o StrictHostKeyChecking=accept-new -o "
            "'UserKnownHostsFile=/var/lib/o/known_hosts' -l 'admin' localhost "
            "\"sudo -S -p '' x \\\"\\$y\\\" \\`z\\` \\\\n\"");
}

// Returns what the script wrote to standard output and drops its exit status. popen passes its
// string to sh, so the script is quoted as one word to reach bash unchanged. An empty result may
// also mean that popen failed.
std::string runBash(const std::string& script) {
  const std::string command = "bash -c " + text::shellQuote(script);
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The whole chain without a network: the local shell runs the command line
// with sshpass and ssh standing in (ssh hands its last argument to a remote
// shell), and the remote shell's sudo prints the words the tool would get.
TEST(SettingsCommands, EveryValueReachesTheToolAsOneWord) {
  // Besides a plain name, these hold what a shell would split, expand or end a quote on, and a
  // leading dash that only the -- keeps from being read as an option.
  const std::string values[] = {
      "Europe/Paris", "it's",
      "a\"b",         "$(touch /tmp/orvane-pwned)",
      "`id`",         "back\\slash \\n",
      "; rm -rf / #", "two words",
      "line\nfeed",   "'\\''",
      "-h",
  };
  // sshpass drops its -e and runs the rest. ssh appends its last argument to a script that defines
  // sudo, so a second bash parses the command again. sudo skips three words, -S, -p and the empty
  // prompt, then prints each remaining word in brackets, which makes any wrong split visible.
  const std::string fakes =
      "sshpass() { shift; \"$@\"; }\n"
      "ssh() { bash -c 'sudo() { shift 3; printf \"[%s]\" \"$@\"; }; '\"${@: -1}\"; }\n";
  for (const std::string& v : values) {
    const std::string local = sshCommand("u", hostCommand("timezone", v), "/k");
    EXPECT_EQ(runBash(fakes + local), "[timedatectl][set-timezone][--][" + v + "]") << v;
    const std::string locale = sshCommand("u", hostCommand("locale", v), "/k");
    EXPECT_EQ(runBash(fakes + locale), "[localectl][set-locale][--][LANG=" + v + "]") << v;
  }
  // The name-server step: sh -c with the script, which writes one line.
  const std::string dns = sshCommand("u", hostCommand("dns", "8.8.8.8"), "/k");
  // The redirection and the && stay inside one pair of brackets, so neither shell acted on them
  // before sh -c would.
  EXPECT_EQ(runBash(fakes + dns),
            "[sh][-c][printf '%s\\n' 'nameserver 8.8.8.8' > /etc/resolv.conf.tmp && cp "
            "/etc/resolv.conf /etc/resolv.conf.bak && mv /etc/resolv.conf.tmp /etc/resolv.conf]");
}

TEST(SettingsPrompt, ReviewPromptLines) {
  const auto lines = text::split(kReviewPrompt, "\n");
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(
      lines[0],
      "Tu es un expert en administration systeme Linux (Ubuntu 24.04 ARM64 - NVIDIA Orvane).");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[8],
            "5. CONSEIL : Conseils pratiques (redemarrage necessaire, verifications "
            "post-modification, etc.)");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[12], "Ne genere PAS de commandes a executer, seulement une analyse.");
}

}  // namespace
}  // namespace orvane::settings
