// GET /api/openapi.json against the route table of the running manager
// (the test build lists it at GET /__test/routes), with sign-in on and off:
// the same routes, each with its access rule, and a description that a
// maintained validator (@readme/openapi-parser, tests/browser) accepts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/json.h"
#include "common/strings.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

TEST(APIDescriptionCheck, DescribesTheRouteTableAndPassesTheValidator) {
  ASSERT_TRUE(std::filesystem::exists(ORVANE_BROWSER_DIR "/node_modules/@readme/openapi-parser"))
      << "the browser tests' packages are missing: npm ci --prefix tests/browser";
  for (const bool signIn : {true, false}) {
    SCOPED_TRACE(signIn ? "sign-in on" : "sign-in off");
    ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .signIn = signIn});

    // The table: "GET /path" -> access; the files' route (any method) is read with GET.
    const auto table = json::parse(request(m.port(), "GET", "/__test/routes").body);
    ASSERT_TRUE(table && table->is_array());
    std::map<std::string, std::string> routes;
    for (const auto& e : table->as_array()) {
      std::string pattern(e.at("pattern").as_string());
      if (pattern.find("/__test/") != std::string::npos) continue;  // the test build's own
      if (pattern.find(' ') == std::string::npos) pattern = "GET " + pattern;
      routes[pattern] = std::string(e.at("access").as_string());
    }

    const auto r = request(m.port(), "GET", "/api/openapi.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    const auto doc = json::parse(r.body);
    ASSERT_TRUE(doc && doc->is_object()) << r.body;
    EXPECT_EQ(doc->at("openapi"), "3.1.0");
    std::map<std::string, std::string> described;
    for (const auto& [path, item] : doc->at("paths").as_object()) {
      for (const auto& [method, op] : item.as_object()) {
        // Who may call it, in the table's words.
        const auto& security = op.at("security").as_array();
        std::string access = "open";
        if (!security.empty()) access = security.size() == 1 ? "session" : "signed-in";
        std::string verb(method);
        for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        described[verb + " " + std::string(path)] = access;
      }
    }
    if (signIn) {
      EXPECT_EQ(described, routes);
    } else {
      // Everything is open: the same routes, no requirement.
      EXPECT_EQ(described.size(), routes.size());
      for (const auto& [route, access] : described) {
        EXPECT_TRUE(routes.contains(route)) << route;
        EXPECT_EQ(access, "open") << route;
      }
      EXPECT_FALSE(routes.contains("POST /api/auth/login"));
    }
    EXPECT_EQ(routes.count("GET /metrics"), 1u);
    EXPECT_EQ(routes.count("GET /api/openapi.json"), 1u);

    TempDir dir;
    std::ofstream(dir.path() + "/openapi.json") << r.body;
    const std::string command = "node " + shellQuote(ORVANE_BROWSER_DIR "/openapi-validate.mjs") +
                                " " + shellQuote(dir.path() + "/openapi.json") + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  }
}

}  // namespace
}  // namespace orvane::testing
