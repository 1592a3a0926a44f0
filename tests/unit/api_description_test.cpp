// The API's description is built from the route table: only its routes,
// their path parameters, and who may call each from its access rule.
#include "manager/handlers/api_description.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "manager/handlers/middleware.h"

namespace orvane::handlers {
namespace {

// Describes six routes that cover the three access rules used here. A failure is recorded by the
// expectation and yields a null value, on which the callers' at() throws, instead of reading an
// empty result.
boost::json::value build(bool signIn) {
  const std::vector<http::Router::Entry> routes = {
      {"GET /health", rule(Access::Open)},
      {"DELETE /api/apps/{name}/modules/{module}", rule(Access::SignedIn)},
      {"DELETE /api/auth/tokens/{name}", rule(Access::SessionOnly)},
      {"GET /api/apps/{name}", rule(Access::SignedIn)},
      {"DELETE /api/apps/{name}", rule(Access::SignedIn)},
      {"GET /__test/routes", rule(Access::Open)},  // described nowhere: left out
  };
  auto doc = BuildAPIDescription(routes, signIn);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? boost::json::parse(*doc) : boost::json::value();
}

TEST(APIDescription, BuiltFromTheTable) {
  const auto doc = build(true);
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  const auto& paths = doc.at("paths").as_object();
  // Six routes make four paths: GET and DELETE of /api/apps/{name} share one, and the test route
  // is dropped.
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_FALSE(paths.contains("/__test/routes"));
  const auto& app = paths.at("/api/apps/{name}").as_object();
  EXPECT_TRUE(app.contains("get") && app.contains("delete"));

  const auto& module = paths.at("/api/apps/{name}/modules/{module}").at("delete");
  const auto& params = module.at("parameters").as_array();
  // An assertion, because the lines below index the array. The parameters come in the order they
  // have in the path.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].at("name"), "name");
  EXPECT_EQ(params[1].at("name"), "module");
  EXPECT_EQ(params[1].at("in"), "path");

  // Each object in security is an alternative: either a session or a token opens the second route,
  // while an empty array asks for nothing. Of the three, only the session-only route lists a 403,
  // and a token is not among its schemes.
  struct Case {
    std::string path, method;
    std::string security;  // serialized
    bool refused401, refused403;
  } cases[] = {
      {"/health", "get", "[]", false, false},
      {"/api/apps/{name}", "get", R"([{"session":[]},{"token":[]}])", true, false},
      {"/api/auth/tokens/{name}", "delete", R"([{"session":[]}])", true, true},
  };
  for (const auto& c : cases) {
    const auto& op = paths.at(c.path).at(c.method).as_object();
    EXPECT_EQ(boost::json::serialize(op.at("security")), c.security) << c.path;
    const auto& answers = op.at("responses").as_object();
    EXPECT_EQ(answers.contains("401"), c.refused401) << c.path;
    EXPECT_EQ(answers.contains("403"), c.refused403) << c.path;
  }
  const auto& schemes = doc.at("components").at("securitySchemes");
  EXPECT_EQ(schemes.at("session").at("name"), "orvane_session");
  EXPECT_EQ(schemes.at("token").at("scheme"), "bearer");
}

TEST(APIDescription, WithoutSignInEverythingIsOpen) {
  const auto doc = build(false);
  EXPECT_FALSE(doc.at("components").as_object().contains("securitySchemes"));
  // This is the route that lists two schemes and a 401 in the test above. With signIn false its
  // access rule is the same, yet both are gone.
  const auto& op = doc.at("paths").at("/api/apps/{name}").at("get").as_object();
  EXPECT_EQ(boost::json::serialize(op.at("security")), "[]");
  EXPECT_FALSE(op.at("responses").as_object().contains("401"));
}

}  // namespace
}  // namespace orvane::handlers
