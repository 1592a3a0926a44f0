// GET /api/openapi.json: the API described in OpenAPI 3.1. Each route of
// the table has its operation written as data (api_description.cpp, one
// entry per route, next to the table in router.cpp); the document is built
// once from the table itself, so it lists the routes the running manager
// has (no sign-in routes with ORVANE_AUTH=off), their path parameters, and
// who may call each (from the route's access rule).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/http/message.h"
#include "common/http/router.h"

namespace orvane::handlers {

// The document for the table's routes; signIn: whether the access rules
// apply. Routes without an operation are left out (a test checks there is
// none); fails when the data is not valid JSON.
Expected<std::string> BuildAPIDescription(const std::vector<http::Router::Entry>& routes,
                                          bool signIn);

class APIDescriptionHandler {
 public:
  void setDocument(std::string document) { document_ = std::move(document); }
  void Get(http::ResponseWriter& w, http::Request& r);  // GET /api/openapi.json

 private:
  std::string document_;
};

}  // namespace orvane::handlers
