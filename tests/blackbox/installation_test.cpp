// GET /api/installation: the administrator's account the dashboard offers,
// read from installation.json in the manager's state folder at each request.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

TEST(Installation, AdminAccountFromTheStoredSettings) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: no file
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no file: the default account", nullptr, 200, "{\"adminUser\":\"root\"}\n"},
      {"a stored account", "{\"fallbackUser\": \"ops\"}", 200, "{\"adminUser\":\"ops\"}\n"},
      {"markup in the name is written escaped", "{\"fallbackUser\": \"<b>\"}", 200,
       "{\"adminUser\":\"\\u003cb\\u003e\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.stored != nullptr) std::ofstream(state.path() + "/installation.json") << c.stored;
    ManagerProcess m(
        {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_STATE_DIR", state.path()}}});
    const HttpResponse r = request(m.port(), "GET", "/api/installation");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
}

// A file the manager cannot read is an error with its reason, not a made-up
// account; a fix of the file shows without a restart.
TEST(Installation, UnreadableSettingsAreAnError) {
  TempDir state;
  std::ofstream(state.path() + "/installation.json") << "{not json";
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_STATE_DIR", state.path()}}});
  const HttpResponse bad = request(m.port(), "GET", "/api/installation");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body.rfind("{\"error\":\"parametres d'installation ", 0), 0u) << bad.body;
  std::ofstream(state.path() + "/installation.json") << "{\"fallbackUser\": \"admin\"}";
  EXPECT_EQ(request(m.port(), "GET", "/api/installation").body, "{\"adminUser\":\"admin\"}\n");
}

}  // namespace
}  // namespace orvane::testing
