/*
 * Checks how a request target is taken apart and brought to a handler: query values, path
 * cleaning, the choice of route, and what the router can say about a route without running it. The
 * RouterTest cases send requests through record() to handlers that echo their pattern, so the body
 * shows which route won. Unclean paths are redirected before a route is served, which also shapes
 * the answers of servesInline() and ruleFor(). These two take a Request directly, and a match may
 * be remembered in it between calls.
 */
#include <gtest/gtest.h>

#include "common/http/router.h"
#include "tests/support/recorder.h"

namespace orvane::http {
namespace {

using testing::record;

// The first well-formed pair of that name wins, so "a=1&name=x+y&name=z" gives "x y", with the
// plus read as a space. A pair holding a semicolon is skipped like a malformed one. A name without
// a value and a missing name both give an empty string.
TEST(Request, QueryValue) {
  struct Case {
    std::string query, name, want;
  } cases[] = {
      {"name=mistral%3A7b", "name", "mistral:7b"},
      {"a=1&name=x+y&name=z", "name", "x y"},
      {"name=%zz&name=ok", "name", "ok"},  // a malformed pair is skipped
      {"name;x=1&name=b", "name", "b"},
      {"name", "name", ""},
      {"other=1", "name", ""},
      {"", "name", ""},
  };
  for (const auto& c : cases) {
    auto r = Request::make("GET", "/p?" + c.query);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->queryValue(c.name), c.want) << c.query;
  }
}

// A trailing slash after a name is kept, since "/a/b/" and "/a/b" can be different routes, while a
// final dot leaves none. Going above the root stays at the root. Percent-encoded dots are left
// alone, because the function works on the text without decoding it.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},   {"/a/../b", "/b"},
      {"/a/b/..", "/a"},  {"/a/b/.", "/a/b"},   {"/../a", "/a"},
      {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"}, {"a/b", "/a/b"},
      {"/a/..", "/"},     {"/..", "/"},         {"/a/%2e%2e/b", "/a/%2e%2e/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// Each route answers with its own name and the wildcard values it saw.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("GET /api/apps/{name}");
    add("POST /api/apps/install");
    add("POST /api/apps/{name}/action");
    add("DELETE /api/apps/{name}/modules/{module}");
    add("GET /api/apps");
    add("GET /health");
    add("/");
  }
  void add(const std::string& pattern) {
    // The pattern is captured by value: the parameter refers to a temporary string that is gone by
    // the time a request arrives.
    router.handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      std::string body = pattern;
      for (const char* n : {"name", "module"}) {
        // An empty value means that the route has no such wildcard, so only the ones that matched
        // are added to the body.
        if (!r.pathValue(n).empty())
          body += " " + std::string(n) + "=" + std::string(r.pathValue(n));
      }
      w.write(body);
    });
  }
  // Gives the echoed body for a 200 and the status number as text for anything else, so that a
  // failed case shows what was answered instead.
  std::string route(const std::string& method, const std::string& target) {
    auto rec = record(router, method, target);
    return rec.response.status == 200 ? rec.response.body : std::to_string(rec.response.status);
  }
  Router router;
};

// A literal segment beats a wildcard, but only within the method: GET on "/api/apps/install" takes
// "install" as a name. Segments are split before they are decoded, so "a%2Fb" stays one segment
// and its value is "a/b".
TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"POST", "/api/apps/install", "POST /api/apps/install"},
      {"GET", "/api/apps/install", "GET /api/apps/{name} name=install"},
      {"GET", "/api/apps", "GET /api/apps"},
      {"POST", "/api/apps/ollama/action", "POST /api/apps/{name}/action name=ollama"},
      {"DELETE", "/api/apps/ollama/modules/mistral:7b",
       "DELETE /api/apps/{name}/modules/{module} name=ollama module=mistral:7b"},
      {"GET", "/api/apps/a%3Ab%20c", "GET /api/apps/{name} name=a:b c"},
      {"GET", "/api/apps/a%2Fb", "GET /api/apps/{name} name=a/b"},
      {"PUT", "/api/apps/x", "/"},  // another method falls to the catch-all
      {"GET", "/api/apps/", "/"},   // an empty segment is no name
      {"GET", "/api/apps/x/y", "/"},
      {"HEAD", "/health", "GET /health"},
      {"GET", "/anything/else", "/"},
  };
  for (const auto& c : cases) {
    // HEAD has no body to compare, so the length stands in for it: "GET /health" is 11 bytes.
    if (c.method == "HEAD") {
      auto rec = record(router, c.method, c.target);
      EXPECT_EQ(rec.response.status, 200);
      EXPECT_EQ(rec.response.header("Content-Length"), std::to_string(c.want.size()));
      continue;
    }
    EXPECT_EQ(route(c.method, c.target), c.want) << c.method << " " << c.target;
  }
}

// The double slash collapses, the dot goes and ".." removes "apps", which leaves "/api/health".
// The query is carried over as it came, and its & is escaped only inside the HTML link. The
// redirect comes even though the catch-all would have matched.
TEST_F(RouterTest, UncleanPathsAreRedirected) {
  auto rec = record(router, "GET", "//api/./apps/../health?x=1&y");
  EXPECT_EQ(rec.response.status, 301);
  EXPECT_EQ(rec.response.header("Location"), "/api/health?x=1&y");
  EXPECT_EQ(rec.response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.response.body, "<a href=\"/api/health?x=1&amp;y\">Moved Permanently</a>.\n");

  // A POST gets the same redirect and keeps its trailing slash, but has no HTML body and therefore
  // no type.
  auto post = record(router, "POST", "/a//b/");
  EXPECT_EQ(post.response.status, 301);
  EXPECT_EQ(post.response.header("Location"), "/a/b/");
  EXPECT_EQ(post.response.body, "");
  EXPECT_FALSE(post.response.hasHeader("Content-Type"));
}

TEST(RouterNoCatchAll, UnmatchedIs404) {
  Router r;
  r.handle("GET /x", [](ResponseWriter& w, Request&) { w.write("x"); });
  auto rec = record(r, "GET", "/y");
  EXPECT_EQ(rec.response.status, 404);
  EXPECT_EQ(rec.response.body, "404 page not found\n");
  EXPECT_EQ(rec.response.header("X-Content-Type-Options"), "nosniff");
}

TEST(RouterInline, FollowsTheRouteFlag) {
  Router r;
  r.handle("GET /slow", [](ResponseWriter&, Request&) {});
  r.handle(
      "GET /fast", [](ResponseWriter&, Request&) {}, true);
  // "/slow" alone is not inline. The unclean path leads to a redirect and "/none" to a 404, so
  // neither runs the slow handler. The first pair spells out its type so that the others can be
  // plain braces.
  for (auto [target, want] :
       {std::pair{"/slow", false}, {"/fast", true}, {"/x/../slow", true}, {"/none", true}}) {
    auto req = *Request::make("GET", target);
    EXPECT_EQ(r.servesInline(req), want) << target;
  }
}

TEST(RouterInline, AsksTheRouteEachTime) {
  Router r;
  // Captured by reference, so the test can change the answer after the route is registered.
  bool now = false;
  r.handle(
      "GET /kept", [](ResponseWriter&, Request&) {}, Router::InlineWhen([&now] { return now; }), 0);
  // Going back to false at the end shows that a true answer is not kept. Each round also makes a
  // new request, so no earlier match can reply.
  for (const bool want : {false, true, false}) {
    now = want;
    auto req = *Request::make("GET", "/kept");
    EXPECT_EQ(r.servesInline(req), want);
  }
}

TEST(RouterRules, EachRouteKeepsItsRule) {
  Router r;
  r.handle(
      "GET /a/{name}", [](ResponseWriter&, Request&) {}, false, 7);
  r.handle(
      "POST /a/install", [](ResponseWriter&, Request&) {}, false, 3);
  r.handle("GET /plain", [](ResponseWriter&, Request&) {});
  // Routes are listed in the order they were added, which the indexes below rely on.
  const auto listed = r.routes();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].pattern, "GET /a/{name}");
  EXPECT_EQ(listed[0].rule, 7);
  EXPECT_EQ(listed[1].pattern, "POST /a/install");
  EXPECT_EQ(listed[2].rule, 0);  // none given

  struct Case {
    std::string method, target;
    // Empty when no route serves the request, as for an unknown or unclean path. That differs from
    // 0, which a route has when it was given no rule.
    std::optional<int> want;
  } cases[] = {
      {"GET", "/a/install", 7},          {"HEAD", "/a/x", 7},
      {"POST", "/a/install", 3},         {"GET", "/plain", 0},
      {"GET", "/nothing", std::nullopt}, {"GET", "/a/../plain", std::nullopt},
  };
  for (const auto& c : cases) {
    // As the server asks (the match remembered), and on its own.
    auto asked = *Request::make(c.method, c.target);
    // The result is dropped on purpose; the call is made for the match it leaves in the request.
    // The fresh request below must give the same rule without it.
    r.servesInline(asked);
    EXPECT_EQ(r.ruleFor(asked), c.want) << c.method << " " << c.target;
    auto fresh = *Request::make(c.method, c.target);
    EXPECT_EQ(r.ruleFor(fresh), c.want) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace orvane::http
