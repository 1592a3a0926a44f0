/*
 * Ties account checks, sessions, API tokens and throttling into the sign-in operations and writes
 * their audit lines. Login asks the throttle for a permit first, then has the account checked,
 * tells the permit of a refusal or a success, and opens a session only for an administrator. Later
 * requests turn a cookie or token back into an Identity, which WithIdentity places in the context
 * for IdentityOf to find. NewService builds the object and loads the kept sessions and tokens
 * before handing it out.
 */
#include "manager/auth/service.h"

#include "common/format.h"
#include "common/log.h"

namespace orvane::auth {

namespace {

const ContextKey<Identity> kIdentity;

// The account as the audit shows it: a text that is no account name may be
// a password typed in the wrong field, and is not written.
std::string shownUser(std::string_view user) {
  return "user=" + (isAccountName(user) ? std::string(user) : std::string("(invalide)"));
}

std::string clientDetail(const std::string& client) {
  return "client=" + client;
}

}  // namespace

std::string Identity::auditName() const {
  return (kind == Kind::Token ? "token=" : "user=") + name;
}

Context WithIdentity(const Context& ctx, Identity id) {
  // The name must be taken before id is moved into the context on the next line.
  std::string who = id.auditName();
  return executor::WithRequester(ctx, std::move(who)).withValue(kIdentity, std::move(id));
}

const Identity* IdentityOf(const Context& ctx) {
  return ctx.value(kIdentity);
}

void toJson(json::Writer& w, const TokenInfo& t) {
  w.beginObject();
  json::member(w, "name", t.name);
  json::member(w, "created", utcText(t.created));
  json::member(w, "lastUsed", t.lastUsed ? utcText(*t.lastUsed) : std::string());
  w.endObject();
}

void toJson(json::Writer& w, const NewToken& t) {
  w.beginObject();
  json::member(w, "name", t.name);
  json::member(w, "token", t.token);
  json::member(w, "created", utcText(t.created));
  w.endObject();
}

Service::Service(executor::Executor& exec, const state::Store& state, Options options, WallNow now)
    : exec_(exec),
      accounts_(exec, state, options.hostEtc, options.checkLimit),
      sessions_(state, options.sessions, now),
      tokens_(state, now),
      throttle_(options.throttle) {}

Status Service::load() {
  // Both stores are loaded even if the first fails, so a bad sessions file does not keep the
  // tokens from being taken. Two failures are joined into one message.
  Status s = sessions_.load();
  Status t = tokens_.load();
  if (s && t) return {};
  if (s) return t;
  if (t) return s;
  return Error(s.error().message() + "; " + t.error().message());
}

LoginOutcome Service::Login(const Context& ctx, std::string_view user, std::string_view password,
                            const std::string& client) {
  auto admission = throttle_.admit(ctx, client);
  if (!admission.permit) {
    // With neither a permit nor a waiting time there is no delay to report, so the caller gets
    // Unavailable and no audit line is written; a positive retryAfter is passed on as Throttled.
    if (admission.retryAfter <= Duration::zero()) return {LoginResult::Unavailable, {}, {}};
    exec_.AuditEvent("LOGIN_REFUSED", shownUser(user),
                     clientDetail(client) + " (trop de tentatives)");
    return {LoginResult::Throttled, {}, admission.retryAfter};
  }
  // The permit belongs to admission and so stays alive across the whole account check and the
  // opening of the session.
  Throttle::Permit& permit = *admission.permit;
  const AccountCheck check = accounts_.check(ctx, user, password);
  switch (check.verdict) {
    case Verdict::Refused:
      // Only this verdict counts against the client; an Unavailable check calls neither failed nor
      // succeeded, since it proved nothing about the password.
      permit.failed();
      exec_.AuditEvent("LOGIN_REFUSED", shownUser(user),
                       clientDetail(client) + " (identifiant ou mot de passe incorrect)");
      return {LoginResult::Refused, {}, {}};
    case Verdict::NotAdmin:
      // The password was right: no failure, but no clean slate either, or
      // any account's password would reset the count between guesses.
      exec_.AuditEvent("LOGIN_REFUSED", shownUser(user),
                       clientDetail(client) + " (hors du groupe sudo)");
      return {LoginResult::NotAdmin, {}, {}};
    case Verdict::Unavailable:
      log::line(format("Connexion: verification du compte impossible: %s", check.reason));
      exec_.AuditEvent("LOGIN_REFUSED", shownUser(user),
                       clientDetail(client) + " (verification impossible)");
      return {LoginResult::Unavailable, {}, {}};
    case Verdict::Admin:
      break;
  }
  permit.succeeded();
  auto opened = sessions_.open(std::string(user));
  // Without an id there is no cookie to give, so a correct password still ends as Unavailable,
  // whereas a session that merely could not be saved signs the user in with a warning.
  if (!opened) {
    log::line(format("Connexion: %v", opened.error()));
    return {LoginResult::Unavailable, {}, {}};
  }
  if (!opened->saved) log::line(format("Avertissement: %v", opened->saved.error()));
  exec_.AuditEvent("LOGIN", shownUser(user), clientDetail(client));
  return {LoginResult::SignedIn, std::move(opened->id), {}};
}

std::optional<ActiveSession> Service::Session(std::string_view id) {
  return sessions_.touch(id);
}

std::optional<Identity> Service::SessionIdentity(std::string_view id) {
  auto s = sessions_.touch(id);
  if (!s) return std::nullopt;
  // Carries the key, which is the hash of the id, so the identity can sign out through Logout
  // without holding the cookie's value.
  return Identity{Identity::Kind::Session, std::move(s->user), std::move(s->key)};
}

std::optional<Identity> Service::TokenIdentity(std::string_view token, const std::string& client) {
  auto use = tokens_.use(token);
  if (!use) return std::nullopt;
  Identity id{Identity::Kind::Token, std::move(use->name), {}};
  if (use->firstToday) exec_.AuditEvent("TOKEN_USED", id.auditName(), clientDetail(client));
  return id;
}

void Service::Logout(const Identity& id, const std::string& client) {
  // close gives nothing for a session already gone, so a second sign-out writes no second audit
  // line; token identities have no session to end.
  if (id.kind != Identity::Kind::Session || !sessions_.close(id.sessionKey)) return;
  exec_.AuditEvent("LOGOUT", id.auditName(), clientDetail(client));
}

Expected<NewToken> Service::CreateToken(const Identity& by, std::string_view name,
                                        const std::string& client) {
  auto created = tokens_.create(name);
  if (!created) return created.error();
  exec_.AuditEvent("TOKEN_CREATED", "token=" + created->info.name,
                   clientDetail(client) + " " + by.auditName());
  return NewToken{created->info.name, std::move(created->token), created->info.created};
}

std::vector<TokenInfo> Service::ListTokens() {
  return tokens_.list();
}

Expected<bool> Service::RevokeToken(const Identity& by, std::string_view name,
                                    const std::string& client) {
  auto revoked = tokens_.revoke(name);
  // An error and a name that matched nothing are both returned as they came, without an audit
  // line.
  if (revoked && *revoked) {
    exec_.AuditEvent("TOKEN_REVOKED", "token=" + std::string(name),
                     clientDetail(client) + " " + by.auditName());
  }
  return revoked;
}

std::unique_ptr<Service> NewService(executor::Executor& exec, const state::Store& state,
                                    Options options) {
  auto service = std::make_unique<Service>(exec, state, std::move(options));
  if (Status s = service->load(); !s) log::line(format("Avertissement: %v", s.error()));
  return service;
}

}  // namespace orvane::auth
