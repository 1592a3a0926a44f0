// Sign-in's endpoints: signing in and out, the session's state, and the API
// tokens. The rules of who may call them are in the route table: sign-in and
// the session's state are open, the rest needs a signed-in session (a token
// cannot make, list or revoke tokens, nor sign a session out).
#pragma once

#include "common/duration.h"
#include "common/http/message.h"
#include "manager/auth/service.h"

namespace orvane::handlers {

class AuthHandler {
 public:
  explicit AuthHandler(auth::Service& service) : service_(service) {}

  // POST /api/auth/login {"user", "password"}: 200 {"user"} with the session
  // cookie; 401 for every refusal, 403 for an account outside sudo, 429 with
  // Retry-After while the client is throttled, 503 when the account cannot
  // be checked.
  void Login(http::ResponseWriter& w, http::Request& r);
  // GET /api/auth/session: 200 {"user", "expires"} or 401.
  void Session(http::ResponseWriter& w, http::Request& r);
  // POST /api/auth/logout: ends the session, 200 {"user"}, the cookie cleared.
  void Logout(http::ResponseWriter& w, http::Request& r);
  // GET /api/auth/tokens: [{"name", "created", "lastUsed"}] by name.
  void ListTokens(http::ResponseWriter& w, http::Request& r);
  // POST /api/auth/tokens {"name"}: 201 {"name", "token", "created"}, the
  // only time the token is shown; 400 for a bad name, 409 when it is taken.
  void CreateToken(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/auth/tokens/{name}: 200 {"name"}; 404 when there is none.
  void RevokeToken(http::ResponseWriter& w, http::Request& r);

 private:
  auth::Service& service_;
};

// 429 {"error"} with Retry-After in whole seconds (at least 1).
void writeTooManyAttempts(http::ResponseWriter& w, Duration retryAfter);

}  // namespace orvane::handlers
