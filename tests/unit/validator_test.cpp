/*
 * Pins which shell commands the validator accepts and the exact error text for those it refuses.
 * Expected results are strings, with an empty one for acceptance, so one comparison covers both
 * outcomes. The tables also fix the order of the checks: dangerous patterns are tried before the
 * list of allowed commands, and the first pattern that matches is the one reported.
 */
#include "manager/security/validator.h"

#include <gtest/gtest.h>

namespace orvane::security {
namespace {

class ValidatorTest : public ::testing::Test {
 protected:
  // "" when accepted, else the error text.
  std::string check(std::string_view command) {
    // The error is read only when the status is false, since an accepted command has none.
    Status s = validator.Validate(command);
    return s ? std::string() : s.error().message();
  }
  // Patterns are numbered from 1 here, so pattern(1) reads index 0. Inserting or moving a pattern
  // shifts the numbers used in the tables below.
  static std::string pattern(int n) { return std::string(dangerousPatternTexts().at(n - 1)); }
  // Takes the pattern text from the validator's own list, so rewording a pattern needs no change
  // in the expected messages.
  static std::string dangerous(int n) {
    return "pattern dangereux detecte dans la commande: " + pattern(n);
  }
  Validator validator = *NewValidator();
};

// sudo is absent from the list yet can prefix an accepted command, because the command behind it
// is the one looked up.
TEST_F(ValidatorTest, ListsHaveTheirSizes) {
  EXPECT_EQ(buildAllowedCommands().size(), 64u);
  EXPECT_FALSE(buildAllowedCommands().contains("sudo"));
  EXPECT_EQ(validator.patternCount(), 21u);
}

// Many rows are near misses of a dangerous pattern: bashful and sh2 begin like a shell name, and
// "echo init 7" has a digit that pattern 17 does not take.
TEST_F(ValidatorTest, Accepted) {
  for (const char* c :
       {"ls -la /var/log", "sudo apt-get update", "sudo -E docker ps", "echo hi | shuf",
        "docker ps --format '{{.Names}}'", "  nvidia-smi  ", "rm -rf /home/user/cache",
        "cat f | bashful", "rm -rf /tmp/x", "echo init 7", "grep sudo-su x", "echo shutdowns",
        "curl -s http://x | sh2"}) {
    EXPECT_EQ(check(c), "") << c;
  }
}

// Some commands here, such as kill and iptables, are not allowed anyway. Their rows still expect
// the pattern message, which proves that patterns are checked first.
TEST_F(ValidatorTest, DangerousPatternsInOrder) {
  struct Case {
    std::string command;
    int pattern;
  } cases[] = {
      {"rm -rf /", 1},
      {"rm -rf / ; ls", 1},
      {"rm -r -f /", 1},
      {"rm /", 1},
      {"rm -rf /home && ls", 2},
      {"dd if=/dev/zero of=x", 3},
      {"mkfs.ext4 /dev/x", 4},
      {"ls | fdisk -l", 5},
      {"parted -l", 6},
      {"docker ps 2>/dev/null", 7},
      {"echo x >/dev/sda", 7},  // pattern 7 comes before 20
      {"chmod 777 /srv", 8},
      {"cat f | sh", 9},
      {"curl -s x | bash -s", 9},
      {"curl x |bash", 9},
      {"eval $(echo ls)", 10},
      {":(){ :|:& };:", 11},
      {"cat /etc/shadow", 12},
      {"echo x > /etc/passwd", 13},
      {"sudo su", 14},
      {"sudo su -", 14},
      {"shutdown -h now", 15},
      {"ls; reboot", 16},
      {"init 0", 17},
      {"kill -9 1", 18},
      {"crontab -r", 19},
      {"iptables -F", 21},
      {"sudo iptables -F INPUT", 21},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.command), dangerous(c.pattern)) << c.command;
  // Pattern 20 is reachable only through text that 7 does not see first.
  EXPECT_TRUE(RE2::PartialMatch("x >/dev/nvme0n1", RE2(pattern(20))));
}

// Either result shows that the pattern did not match. "kill -9 12" passes pattern 18, goes on to
// the allowed list and is refused there by name, while "cat f | shuf" is accepted.
TEST_F(ValidatorTest, BoundariesThatDoNotMatch) {
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"rm -rf /home/user", ""},                             // 2 needs white space after the name
      {"cat f | shuf", ""},                                  // not pattern 9
      {"echo x | shellcheck", ""},                           // 9 needs a word end after sh
      {"ls medieval x", ""},                                 // 10 needs a word start
      {"echo initialize 3", ""},                             // 17 needs a word end after init
      {"kill -9 12", "commande non autorisee: kill"},        // 18 needs process 1 exactly
      {"iptables -Fx", "commande non autorisee: iptables"},  // 21 needs a word end
      {"echo retired reboots", ""},                          // 16 is a whole word
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.command), c.want) << c.command;
}

// Names such as sudo-empty and sudo-flags-only are markers that extraction returns in place of a
// command, and they end up in the ordinary refusal message. Words are split at white space only,
// so "ls;" keeps its semicolon. Flags after sudo are skipped but their values are not, which makes
// root the command in "sudo -u root ls".
TEST_F(ValidatorTest, Refusals) {
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"   \t\n", "commande vide"},
      {"", "commande vide"},
      {"sudo", "commande non autorisee: sudo-empty"},
      {"sudo -i", "commande non autorisee: sudo-shell-blocked"},
      {"sudo bash", "commande non autorisee: sudo-shell-blocked"},
      {"sudo sh -c ls", "commande non autorisee: sudo-shell-blocked"},
      {"sudo -E", "commande non autorisee: sudo-flags-only"},
      {"sudo -u root ls", "commande non autorisee: root"},
      {"ls; whoami", "commande non autorisee: ls;"},
      {"/usr/bin/ls", "commande non autorisee: /usr/bin/ls"},
      {"htop2", "commande non autorisee: htop2"},
      {"LS -la", "commande non autorisee: LS"},
      {"| ls", "impossible d'extraire la commande de base"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.command), c.want) << c.command;
}

// bash reads a command only up to its first NUL: the validator judges that
// text, and refuses a command that holds more than bash would read.
TEST_F(ValidatorTest, JudgesWhatBashWouldRead) {
  using namespace std::string_literals;
  // The s suffix keeps the octets after the NUL; a plain literal would end there and the rows
  // would lose their point. The text before the NUL is judged first: "rm -rf /" reports pattern 1,
  // while a harmless "ls" gets as far as the NUL refusal.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"ls && rm -rf /\0x"s, dangerous(1)},
      {"rm -rf /\0 #"s, dangerous(1)},
      {"echo touch m | bash\0 #"s, dangerous(9)},
      {"\0ls"s, "commande vide"},
      {"sudo\0 ls"s, "commande non autorisee: sudo-empty"},
      {"ls\0; rm -rf /"s, "octet nul interdit dans la commande"},
      {"ls -la\0"s, "octet nul interdit dans la commande"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.command), c.want) << c.command;
}

// Calls the static function directly, without the fixture, to see the extracted word itself rather
// than an error built from it.
TEST(ExtractBaseCommand, Forms) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"docker ps | grep x", "docker"},
      {"  sudo   -E   docker ps", "docker"},
      {"sudo -u root -E", "root"},
      {"sudo --preserve-env", "sudo-flags-only"},
      {"sudo su", "sudo-shell-blocked"},
      {"echo\xC2\xA0hi", "echo"},  // any Unicode white space separates words
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Validator::extractBaseCommand(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace orvane::security
