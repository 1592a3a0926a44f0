/*
 * Checks how Load() turns environment variables into a Config, falling back to a default when a
 * value is empty or cannot be read. The tests set variables, call Load() and compare fields; the
 * tables call it again for each row, so it must read the environment afresh every time. The
 * environment is shared by the whole process, which is why the fixture clears it after each test.
 */
#include "manager/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::config {
namespace {

using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A variable set by a new test belongs in this list, or its value leaks into the tests that
    // follow.
    for (const char* v : {"ORVANE_PORT", "ORVANE_OLLAMA_URL", "ORVANE_OLLAMA_MODEL",
                          "ORVANE_CMD_TIMEOUT", "ORVANE_LOG_PATH", "ORVANE_AUTH"}) {
      unsetenv(v);
    }
  }
};

TEST_F(ConfigTest, DefaultsWhenUnsetOrEmpty) {
  setenv("ORVANE_OLLAMA_MODEL", "", 1);
  const Config c = Load();
  EXPECT_EQ(c.Port, 8100);
  EXPECT_EQ(c.OllamaURL, "http://localhost:11434");
  EXPECT_EQ(c.OllamaModel, "mistral:7b");
  EXPECT_EQ(c.CommandTimeout, 5min);
  EXPECT_EQ(c.LogPath, "/var/log/orvane-manager/audit.log");
}

// The whole text must be a number: a stray space or an overflow gives 8100. Range is not checked
// here, so -1 and 70000 come through.
TEST_F(ConfigTest, Port) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {{"9000", 9000},   {"+9000", 9000},
               {"-1", -1},       {"abc", 8100},
               {"", 8100},       {" 9000", 8100},
               {"9000 ", 8100},  {"9e3", 8100},
               {"70000", 70000}, {"99999999999999999999", 8100}};
  for (const auto& c : cases) {
    setenv("ORVANE_PORT", c.in, 1);
    EXPECT_EQ(Load().Port, c.want) << c.in;
  }
}

// Only "off", in any case, disables sign-in; a misspelling such as "of" leaves it on.
TEST_F(ConfigTest, SignInIsOnUnlessTurnedOff) {
  EXPECT_EQ(Load().Auth, AuthMode::System);  // unset
  struct Case {
    const char* in;
    AuthMode want;
  } cases[] = {{"", AuthMode::System},     {"system", AuthMode::System}, {"off", AuthMode::Off},
               {"OFF", AuthMode::Off},     {"of", AuthMode::System},     {"no", AuthMode::System},
               {" off", AuthMode::System}, {"false", AuthMode::System}};
  for (const auto& c : cases) {
    setenv("ORVANE_AUTH", c.in, 1);
    EXPECT_EQ(Load().Auth, c.want) << c.in;
  }
}

// A number needs its unit, except zero: "45" gives the default, "2.5m" gives 150s.
TEST_F(ConfigTest, CommandTimeout) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {{"45", 5min},   {"45s", 45s},   {"0", 0s},  {"-5s", -5s},
               {"1m30s", 90s}, {"2.5m", 150s}, {"x", 5min}};
  for (const auto& c : cases) {
    setenv("ORVANE_CMD_TIMEOUT", c.in, 1);
    EXPECT_EQ(Load().CommandTimeout, c.want) << c.in;
  }
}

TEST_F(ConfigTest, TextsAreTakenUnchanged) {
  setenv("ORVANE_OLLAMA_URL", "http://gpu:11434//", 1);
  setenv("ORVANE_LOG_PATH", "/tmp/a b/audit.log", 1);
  const Config c = Load();
  EXPECT_EQ(c.OllamaURL, "http://gpu:11434//");
  EXPECT_EQ(c.LogPath, "/tmp/a b/audit.log");
}

}  // namespace
}  // namespace orvane::config
