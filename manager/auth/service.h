// Sign-in: the main object tying the account check, the sessions, the API
// tokens and the throttle together, and writing each sign-in, refused
// sign-in, sign-out, token creation, revocation and first use of the day as
// one audit line with the account (or token) and the client's address.
// Passwords and tokens appear in no line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/json.h"
#include "manager/auth/account.h"
#include "manager/auth/clock.h"
#include "manager/auth/sessions.h"
#include "manager/auth/throttle.h"
#include "manager/auth/tokens.h"
#include "manager/executor/executor.h"
#include "manager/state/store.h"

namespace orvane::auth {

struct Options {
  SessionLimits sessions;
  ThrottleOptions throttle;
  std::string hostEtc = "/host-etc";  // the host's /etc, as the deployment mounts it
  Duration checkLimit = std::chrono::seconds(30);
};

// Who a request acts for.
struct Identity {
  enum class Kind { Session, Token };
  Kind kind = Kind::Session;
  std::string name;        // the account, or the token's name
  std::string sessionKey;  // a session's key (for signing out)

  // "user=NAME" or "token=NAME", as audit lines name it.
  std::string auditName() const;
};

// ctx acting for id: handlers find it there, and the commands run under it
// end their audit lines with its name.
Context WithIdentity(const Context& ctx, Identity id);
const Identity* IdentityOf(const Context& ctx);

enum class LoginResult { SignedIn, Refused, NotAdmin, Throttled, Unavailable };

struct LoginOutcome {
  LoginResult result = LoginResult::Refused;
  std::string sessionId;  // SignedIn: the cookie's value
  Duration retryAfter{};  // Throttled
};

// A new token as its creator sees it, once.
struct NewToken {
  std::string name;
  std::string token;
  WallTime created;
};

void toJson(json::Writer& w, const TokenInfo& t);
void toJson(json::Writer& w, const NewToken& t);

class Service {
 public:
  Service(executor::Executor& exec, const state::Store& state, Options options,
          WallNow now = wallNow);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes the sessions and tokens kept by an earlier run.
  Status load();

  LoginOutcome Login(const Context& ctx, std::string_view user, std::string_view password,
                     const std::string& client);
  // The valid session of a cookie, its last request now.
  std::optional<ActiveSession> Session(std::string_view id);
  std::optional<Identity> SessionIdentity(std::string_view id);
  // The token's identity; its first use of a day is audited.
  std::optional<Identity> TokenIdentity(std::string_view token, const std::string& client);
  void Logout(const Identity& id, const std::string& client);

  Expected<NewToken> CreateToken(const Identity& by, std::string_view name,
                                 const std::string& client);
  std::vector<TokenInfo> ListTokens();
  // False when no token has that name.
  Expected<bool> RevokeToken(const Identity& by, std::string_view name, const std::string& client);

  // Guards every password check: sign-ins and the settings changes' sudo
  // password.
  Throttle& throttle() { return throttle_; }

 private:
  executor::Executor& exec_;
  Accounts accounts_;
  SessionStore sessions_;
  TokenStore tokens_;
  Throttle throttle_;
};

// Builds the service and takes what an earlier run kept (a file that cannot
// be read is reported in the log and left aside).
std::unique_ptr<Service> NewService(executor::Executor& exec, const state::Store& state,
                                    Options options = {});

}  // namespace orvane::auth
