/*
 * Puts sign-in, the session and the API tokens on HTTP: auth::Service decides, and the code here
 * turns its outcomes into statuses and the session cookie. Login hands the cookie out, Session
 * reads it from the headers, and Logout has it dropped. Logout, CreateToken and RevokeToken take
 * the caller from the request's context instead, so the identity must have been put there before
 * they run; without it they answer 401. ListTokens makes no such check and relies on the route's
 * access rule.
 */
#include "manager/handlers/auth.h"

#include <map>

#include "manager/auth/client.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

struct loginRequest {
  std::string user, password;
};

Status fromJson(const boost::json::value& v, loginRequest& r) {
  return json::ObjectReader(v).field("user", r.user).field("password", r.password).status();
}

struct tokenRequest {
  std::string name;
};

Status fromJson(const boost::json::value& v, tokenRequest& r) {
  return json::ObjectReader(v).field("name", r.name).status();
}

struct sessionResponse {
  std::string user, expires;
};

void toJson(json::Writer& w, const sessionResponse& s) {
  w.beginObject();
  json::member(w, "user", s.user);
  json::member(w, "expires", s.expires);
  w.endObject();
}

// One text for a refusal, so the answer does not tell a wrong name from a wrong password.
constexpr std::string_view kRefused = "identifiant ou mot de passe incorrect";
constexpr std::string_view kNotAdmin =
    "ce compte n'a pas les droits d'administration (groupe sudo)";
constexpr std::string_view kUnavailable = "verification du compte impossible";
constexpr std::string_view kNoSession = "authentification requise";

// The session cookie: HttpOnly (no script reads it), SameSite=Strict (no
// other site's page sends it), Secure when the browser came over HTTPS.
// Without Max-Age it lasts as long as the browser; the manager ends it
// sooner.
void setSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view value,
                      bool clear) {
  // The value goes in unescaped, so it must hold no semicolon or line break.
  std::string cookie = std::string(auth::kSessionCookie) + "=" + std::string(value) +
                       "; Path=/; HttpOnly; SameSite=Strict";
  // Max-Age=0 makes the browser drop the cookie at once. The name and path must match those it was
  // set with, or the old cookie would stay.
  if (clear) cookie += "; Max-Age=0";
  if (auth::viaLocalHttps(r)) cookie += "; Secure";
  // Added, not set, so that another Set-Cookie header on the same answer is kept.
  w.header().add("Set-Cookie", cookie);
}

std::map<std::string, std::string> nameOnly(std::string_view key, std::string value) {
  return {{std::string(key), std::move(value)}};
}

}  // namespace

void writeTooManyAttempts(http::ResponseWriter& w, Duration retryAfter) {
  // Rounded up so that a client that waits as told does not come back too early: 1.2 s gives 2,
  // while zero or a negative wait is raised to 1.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(retryAfter).count();
  const long long seconds = whole < 1 ? 1 : static_cast<long long>(whole);
  w.header().set("Retry-After", std::to_string(seconds));
  writeError(w, 429, "trop de tentatives, reessayez dans %d s", seconds);
}

// Each outcome returns its own answer. The switch has no default, so a new LoginResult needs a
// case here, or the request would end with nothing written.
void AuthHandler::Login(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<loginRequest>(w, r);
  if (!req) return;
  const auth::LoginOutcome out =
      service_.Login(r.context(), req->user, req->password, auth::clientAddress(r));
  switch (out.result) {
    case auth::LoginResult::SignedIn:
      // Goes before writeJSON, because the cookie is a header and must leave ahead of the body.
      setSessionCookie(w, r, out.sessionId, false);
      return writeJSON(w, 200, nameOnly("user", req->user));
    case auth::LoginResult::Refused:
      return writeError(w, 401, kRefused);
    case auth::LoginResult::NotAdmin:
      return writeError(w, 403, kNotAdmin);
    case auth::LoginResult::Throttled:
      return writeTooManyAttempts(w, out.retryAfter);
    case auth::LoginResult::Unavailable:
      return writeError(w, 503, kUnavailable);
  }
}

void AuthHandler::Session(http::ResponseWriter& w, http::Request& r) {
  // Looks the cookie up itself, as this route is open and may be called without a session.
  auto session = service_.Session(auth::sessionCookie(r.headers));
  if (!session) return writeError(w, 401, kNoSession);
  writeJSON(w, 200, sessionResponse{session->user, auth::utcText(session->expires)});
}

void AuthHandler::Logout(http::ResponseWriter& w, http::Request& r) {
  const auth::Identity* id = auth::IdentityOf(r.context());
  if (id == nullptr) return writeError(w, 401, kNoSession);
  // The session is ended in the service first, so it does not depend on the browser obeying the
  // cleared cookie. id is read again below and must outlive this call.
  service_.Logout(*id, auth::clientAddress(r));
  setSessionCookie(w, r, "", true);
  writeJSON(w, 200, nameOnly("user", id->name));
}

void AuthHandler::ListTokens(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, service_.ListTokens());
}

void AuthHandler::CreateToken(http::ResponseWriter& w, http::Request& r) {
  const auth::Identity* id = auth::IdentityOf(r.context());
  if (id == nullptr) return writeError(w, 401, kNoSession);
  auto req = readJSON<tokenRequest>(w, r);
  if (!req) return;
  if (!auth::isTokenName(req->name)) {
    return writeError(w, 400, "nom de jeton invalide (1 a 64 lettres, chiffres, '.', '_' ou '-')");
  }
  auto created = service_.CreateToken(*id, req->name, auth::clientAddress(r));
  if (!created) {
    const std::string& why = created.error().message();
    // The two conflicts are recognised by comparing message texts, so the service must return
    // these constants unchanged; other errors become a 500.
    const bool conflict = why == auth::kTokenNameTaken || why == auth::kTooManyTokens;
    return writeError(w, conflict ? 409 : 500, why);
  }
  writeJSON(w, 201, *created);
}

void AuthHandler::RevokeToken(http::ResponseWriter& w, http::Request& r) {
  const auth::Identity* id = auth::IdentityOf(r.context());
  if (id == nullptr) return writeError(w, 401, kNoSession);
  const std::string name(r.pathValue("name"));
  auto revoked = service_.RevokeToken(*id, name, auth::clientAddress(r));
  // Two levels of outcome: an error is a 500, a false value means there was no such token and
  // gives 404, and true means it was revoked.
  if (!revoked) return writeError(w, 500, revoked.error().message());
  if (!*revoked) return writeError(w, 404, "jeton introuvable: %s", name);
  writeJSON(w, 200, nameOnly("name", name));
}

}  // namespace orvane::handlers
