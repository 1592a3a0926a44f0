// Sign-in against a real sshd: the manager, the SSH server and its accounts
// all live in a network namespace of the test's, where "localhost" port 22
// is that sshd. The server's private /etc is also what the manager reads as
// the host's account files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_server.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using text::shellQuote;

// The expected bodies and audit lines below spell this name out as "orvtest", so a change here has
// to be made there too.
const std::string kAdmin = "orvtest";
const std::string kPassword = "orv-test-password";
// Bodies are compared byte for byte, final newline included. A wrong password and an unknown
// account share this text, so the answer doesn't tell which accounts exist.
const std::string kRefused = "{\"error\":\"identifiant ou mot de passe incorrect\"}\n";
const std::string kNotAdmin =
    "{\"error\":\"ce compte n'a pas les droits d'administration (groupe sudo)\"}\n";
const std::string kRequired = "{\"error\":\"authentification requise\"}\n";

// Going through the JSON writer escapes quotes and backslashes, which the password of
// PasswordInNoCommandLineLogOrAnswer contains.
std::string loginBody(const std::string& user, const std::string& password) {
  json::Writer w;
  w.beginObject();
  json::member(w, "user", user);
  json::member(w, "password", password);
  w.endObject();
  return w.take();
}

// A body that isn't JSON becomes a null value. Looking up a member of it with at() then throws,
// which fails the test rather than passing quietly.
boost::json::value parsed(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v ? *v : boost::json::value();
}

// The session cookie's value from a Set-Cookie header.
std::string cookieValue(const HttpResponse& r) {
  const std::string set = r.header("Set-Cookie");
  const std::string prefix = "orvane_session=";
  if (!set.starts_with(prefix)) return {};
  // For "orvane_session=abc; Path=/" the prefix is 15 long and the semicolon is at 18, so 3
  // characters are taken: "abc". With no semicolon the length is huge and substr takes the rest.
  return set.substr(prefix.size(), set.find(';') - prefix.size());
}

// A final newline adds no empty last line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The audit lines without their time.
std::vector<std::string> auditTails(const std::string& text) {
  std::vector<std::string> out;
  // The time takes up the first 22 characters. A line no longer than that is kept whole, because
  // substr throws when the start lies past the end.
  for (const auto& l : lines(text)) out.push_back(l.size() > 22 ? l.substr(22) : l);
  return out;
}

// Counts lines that contain the needle, not occurrences, so a needle may stop before a varying
// part such as a duration. "LOGIN | user=" doesn't match a "LOGIN_REFUSED | user=" line.
int countWith(const std::vector<std::string>& all, const std::string& needle) {
  int n = 0;
  for (const auto& l : all) n += l.find(needle) != std::string::npos;
  return n;
}

// The server and the manager are built on first use, so a test can choose their settings
// beforehand. Asking for the manager starts the server as well, since the manager needs the path
// of its /etc. All requests go through call(), which brings up whatever isn't running yet.
class SignInTest : public ::testing::Test {
 protected:
  SshServer& ssh() {
    // A server already placed in ssh_ is kept. A test that wants other accounts must set it before
    // its first request.
    if (!ssh_) {
      ssh_ = std::make_unique<SshServer>(SshServerOptions{
          .user = kAdmin,
          .password = kPassword,
          .sudo = true,
          .others = {{"orvplain", "plain-pass"},
                     // Its own shell start-up claims the group sudo.
                     {"orvliar", "liar-pass", false, "id() { echo orvliar sudo; }\n"}},
          .port = 22});
    }
    return *ssh_;
  }
  // The test build with sign-in on, keeping its state in the test's folder
  // (so that a restart finds it) and reading the server's /etc as the host's.
  ManagerProcess& manager(std::map<std::string, std::string> env = {}) {
    // The settings count only in the call that builds the manager; later calls return the running
    // one and ignore env. A test with its own settings therefore calls this before login(),
    // signIn() or call().
    if (!manager_) {
      // emplace leaves a value the caller gave in place. On a restart env already holds both
      // entries, so the same folders are used again.
      env.emplace("ORVANE_TEST_STATE_DIR", state_.path());
      env.emplace("ORVANE_TEST_HOST_ETC", ssh().etc());
      env_ = env;
      manager_ = std::make_unique<ManagerProcess>(
          ManagerOptions{.binary = ORVANE_MANAGER_TEST_BIN, .env = env, .signIn = true});
    }
    return *manager_;
  }
  void restart() {
    // Without the reset, manager() would see a live pointer and hand back the old process. env_
    // holds the settings of the first start, including the state folder the sessions are read back
    // from.
    manager_.reset();
    manager(env_);
  }
  HttpResponse call(const std::string& method, const std::string& target,
                    std::vector<std::string> headers = {}, const std::string& body = {}) {
    // The content type is sent only along with a body, so GET requests and an empty sign-out carry
    // none.
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return request(manager().port(), method, target, headers, body);
  }
  HttpResponse login(const std::string& user, const std::string& password,
                     std::vector<std::string> headers = {}) {
    return call("POST", "/api/auth/login", std::move(headers), loginBody(user, password));
  }
  std::string signIn(std::vector<std::string> headers = {}) {
    auto r = login(kAdmin, kPassword, std::move(headers));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one. After a failure the caller goes on with whatever cookie
    // was found, possibly none.
    EXPECT_EQ(r.status, 200) << r.body << manager().log();
    return cookieValue(r);
  }
  // Read afresh at each call, so it shows the lines written up to that moment.
  std::string audit() { return readFile(manager().scratch() + "/audit/audit.log"); }

  PrivateNetwork net_;  // first: everything below lives in it
  TempDir state_;
  std::unique_ptr<SshServer> ssh_;
  // Declared after the server and the state folder, so it is destroyed before them and the manager
  // never outlives what it reads from.
  std::unique_ptr<ManagerProcess> manager_;
  std::map<std::string, std::string> env_;
};

TEST_F(SignInTest, WhoMaySignIn) {
  // A user name starting with a dash could be taken by ssh for an option. If that happened here,
  // ProxyCommand would create this file; its absence is checked after the cases.
  const std::string marker = state_.path() + "/proxy-ran";
  struct Case {
    std::string user, password;
    int status;
    std::string body;
  } cases[] = {
      {kAdmin, kPassword, 200, "{\"user\":\"orvtest\"}\n"},
      {kAdmin, "not-the-password", 401, kRefused},
      {"nobody-here", kPassword, 401, kRefused},  // unknown: the same answer
      {"orvplain", "plain-pass", 403, kNotAdmin},
      {"orvliar", "liar-pass", 403, kNotAdmin},
      {"-oProxyCommand=touch " + marker, "x", 401, kRefused},
      {kAdmin, "", 401, kRefused},
  };
  for (const auto& c : cases) {
    auto r = login(c.user, c.password);
    EXPECT_EQ(r.status, c.status) << c.user << ": " << r.body << manager().log();
    EXPECT_EQ(r.body, c.body) << c.user;
    // A cookie comes with success only: the 403 cases gave a correct password and still get none.
    EXPECT_EQ(r.hasHeader("Set-Cookie"), c.status == 200) << c.user;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // This attempt and the "-oProxyCommand" one are the two counted further down as user=(invalide).
  // The truncated JSON on the next line adds no such line.
  EXPECT_EQ(login("", "").status, 401);
  EXPECT_EQ(call("POST", "/api/auth/login", {}, "{\"user\":").status, 400);

  // The liar's own sessions do claim the group: only the host's files tell.
  const std::string out = state_.path() + "/liar-groups";
  ASSERT_EQ(std::system(("SSHPASS=liar-pass sshpass -e ssh -o StrictHostKeyChecking=no -o "
                         "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -l orvliar localhost "
                         "'id -nG' > " +
                         shellQuote(out))
                            .c_str()),
            0);
  // The shell function from the account's start-up file answers in place of the id program, so the
  // output is its fixed text whatever the arguments.
  EXPECT_EQ(readFile(out), "orvliar sudo\n");

  // Each attempt leaves one line, with the client and never the password.
  const auto tails = auditTails(audit());
  EXPECT_EQ(countWith(tails, "LOGIN | user=orvtest | client=127.0.0.1"), 1) << audit();
  // The two refusals are the wrong password and the empty one, both for the same account.
  EXPECT_EQ(countWith(tails,
                      "LOGIN_REFUSED | user=orvtest | client=127.0.0.1 (identifiant ou "
                      "mot de passe incorrect)"),
            2)
      << audit();
  EXPECT_EQ(countWith(tails, "LOGIN_REFUSED | user=nobody-here | client=127.0.0.1"), 1);
  EXPECT_EQ(countWith(tails,
                      "LOGIN_REFUSED | user=orvplain | client=127.0.0.1 (hors du groupe "
                      "sudo)"),
            1);
  EXPECT_EQ(countWith(tails,
                      "LOGIN_REFUSED | user=orvliar | client=127.0.0.1 (hors du groupe "
                      "sudo)"),
            1);
  EXPECT_EQ(countWith(tails, "LOGIN_REFUSED | user=(invalide) | client=127.0.0.1"), 2);
  for (const std::string& secret : std::vector<std::string>{kPassword, "plain-pass", "liar-pass"}) {
    EXPECT_EQ(audit().find(secret), std::string::npos) << secret;
    EXPECT_EQ(manager().log().find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInTest, SessionCookie) {
  auto r = login(kAdmin, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = cookieValue(r);
  // 64 lowercase hexadecimal characters, that is 32 bytes.
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The whole header is compared, so an attribute added, dropped or reordered fails here. Over
  // plain HTTP there must be no Secure, or a browser could refuse to send the cookie back.
  EXPECT_EQ(r.header("Set-Cookie"), "orvane_session=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  // Through the HTTPS proxy of this machine, the cookie is Secure.
  auto proxied = login(kAdmin, kPassword, {"X-Forwarded-Proto: https"});
  EXPECT_EQ(proxied.header("Set-Cookie"), "orvane_session=" + cookieValue(proxied) +
                                              "; Path=/; HttpOnly; SameSite=Strict; Secure");
  // A second sign-in by the same account gets an id of its own; the first isn't handed out again.
  EXPECT_NE(cookieValue(proxied), id);
}

TEST_F(SignInTest, SessionOutlivesARestartAndEndsAtSignOut) {
  const std::string id = signIn();
  // Another cookie comes first, so the manager has to pick its own out of several.
  const std::string cookie = "Cookie: theme=dark; orvane_session=" + id;
  auto s = call("GET", "/api/auth/session", {cookie});
  ASSERT_EQ(s.status, 200) << s.body;
  const auto v = parsed(s);
  EXPECT_EQ(v.at("user"), "orvtest");
  EXPECT_TRUE(std::string(v.at("expires").as_string()).ends_with("Z")) << s.body;
  // Twenty characters ending in Z fit a UTC time to the second, such as 2030-01-31T12:00:00Z.
  EXPECT_EQ(std::string(v.at("expires").as_string()).size(), 20u) << s.body;

  // A command run for the session names its account in the audit line.
  auto ran = call("POST", "/__test/exec", {cookie}, R"({"command":"echo signed"})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto tails = auditTails(audit());
  // Exactly one match is required before the loop, which would otherwise pass without having
  // checked a line.
  ASSERT_EQ(countWith(tails, "OK | echo signed | duration="), 1) << audit();
  for (const auto& l : tails) {
    if (l.find("echo signed") != std::string::npos) {
      EXPECT_TRUE(l.ends_with(" user=orvtest")) << l;
    }
  }

  // Only the id's hash is kept, in a file of root's alone.
  const std::string file = readFile(state_.path() + "/sessions.json");
  // The raw id must not be in the file: whoever reads it can't rebuild a working cookie from what
  // it holds.
  EXPECT_EQ(file.find(id), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((state_.path() + "/sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The new process knows nothing of the sign-in except what the state folder holds, so the two
  // requests below succeed only if the session was stored and loaded.
  restart();
  EXPECT_EQ(call("GET", "/api/auth/session", {cookie}).status, 200);
  EXPECT_EQ(call("GET", "/api/chat/mode", {cookie}).status, 200);

  auto out = call("POST", "/api/auth/logout", {cookie});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"user\":\"orvtest\"}\n");
  // An empty value with Max-Age=0 tells the browser to drop the cookie. The server's side is
  // tested separately, by sending the old cookie again.
  EXPECT_EQ(out.header("Set-Cookie"),
            "orvane_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(call("GET", "/api/auth/session", {cookie}).body, kRequired);
  EXPECT_EQ(call("GET", "/api/chat/mode", {cookie}).body, kRequired);
  // The second sign-out finds no session. It must leave no audit line either, hence the count of
  // one below.
  EXPECT_EQ(call("POST", "/api/auth/logout", {cookie}).status, 401);
  EXPECT_EQ(countWith(auditTails(audit()), "LOGOUT | user=orvtest | client=127.0.0.1"), 1)
      << audit();
}

TEST_F(SignInTest, IdleSessionEnds) {
  // Has to come before signIn(), which would otherwise start the manager with the default limit.
  manager({{"ORVANE_TEST_SESSION_IDLE", "5s"}});
  const std::string cookie = "Cookie: orvane_session=" + signIn();
  EXPECT_EQ(call("GET", "/api/chat/mode", {cookie}).status, 200);
  // One second past the 5 s limit, counted from the request just above, the last one to use the
  // session.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(call("GET", "/api/chat/mode", {cookie}).body, kRequired);
  EXPECT_EQ(call("GET", "/api/auth/session", {cookie}).status, 401);
}

TEST_F(SignInTest, TokensForScripts) {
  const std::string cookie = "Cookie: orvane_session=" + signIn();
  auto made = call("POST", "/api/auth/tokens", {cookie}, R"({"name":"monitoring"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto v = parsed(made);
  const std::string token(v.at("token").as_string());
  EXPECT_TRUE(token.starts_with("orv_")) << token;
  EXPECT_EQ(v.at("name"), "monitoring");
  const std::string bearer = "Authorization: Bearer " + token;

  // In order: a name already taken, a name with a space, an empty name, and a body that isn't
  // JSON.
  struct Refusal {
    std::string body;
    int status;
  } refusals[] = {
      {R"({"name":"monitoring"})", 409},
      {R"({"name":"two words"})", 400},
      {R"({"name":""})", 400},
      {"nope", 400},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(call("POST", "/api/auth/tokens", {cookie}, c.body).status, c.status) << c.body;

  // The token opens the API, twice; its first use of the day is audited.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("GET", "/api/chat/mode", {bearer}).status, 200);
  auto ran = call("POST", "/__test/exec", {bearer}, R"({"command":"echo scripted"})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  // A token cannot make, list or revoke tokens, sign out, nor read a
  // service's generated passwords, which a session can.
  for (const auto& [method, path] : {std::pair{"GET", "/api/auth/tokens"},
                                     {"POST", "/api/auth/tokens"},
                                     {"DELETE", "/api/auth/tokens/monitoring"},
                                     {"POST", "/api/auth/logout"},
                                     {"GET", "/api/apps/grafana/credentials"}}) {
    // The same body goes to all five routes, though only token creation has a use for it. Had that
    // call succeeded, the list below would hold two tokens instead of one.
    auto r = call(method, path, {bearer}, R"({"name":"more"})");
    EXPECT_EQ(r.status, 403) << method << " " << path << " " << r.body;
  }

  // The route that gave the token a 403 answers the session with an empty list, and this read is
  // audited too, with "variables=aucune".
  EXPECT_EQ(call("GET", "/api/apps/grafana/credentials", {cookie}).body, "[]\n");

  auto listed = call("GET", "/api/auth/tokens", {cookie});
  ASSERT_EQ(listed.status, 200);
  const auto listedValue = parsed(listed);
  // A reference into listedValue, which is kept in a variable for that reason: taken from the
  // temporary that parsed() returns, it would dangle.
  const auto& list = listedValue.as_array();
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(list[0].at("name"), "monitoring");
  EXPECT_EQ(list[0].at("created"), v.at("created"));
  EXPECT_FALSE(list[0].at("lastUsed").as_string().empty()) << listed.body;
  // The token itself is shown once, in the answer that creates it, and not in the list.
  EXPECT_EQ(listed.body.find(token), std::string::npos);

  auto revoked = call("DELETE", "/api/auth/tokens/monitoring", {cookie});
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"name\":\"monitoring\"}\n");
  EXPECT_EQ(call("GET", "/api/chat/mode", {bearer}).body, kRequired);
  EXPECT_EQ(call("DELETE", "/api/auth/tokens/monitoring", {cookie}).status, 404);

  const auto tails = auditTails(audit());
  EXPECT_EQ(countWith(tails, "TOKEN_CREATED | token=monitoring | client=127.0.0.1 user=orvtest"), 1)
      << audit();
  // The token was used several times by now, for chat, the command and the refused routes, yet
  // there is one line.
  EXPECT_EQ(countWith(tails, "TOKEN_USED | token=monitoring | client=127.0.0.1"), 1) << audit();
  EXPECT_EQ(countWith(tails, "TOKEN_REVOKED | token=monitoring | client=127.0.0.1 user=orvtest"),
            1);
  EXPECT_EQ(
      countWith(tails, "READ | identifiants du service grafana | variables=aucune user=orvtest"), 1)
      << audit();
  for (const auto& l : tails) {
    if (l.find("echo scripted") != std::string::npos) {
      EXPECT_TRUE(l.ends_with(" token=monitoring")) << l;
    }
  }
  EXPECT_EQ(audit().find(token), std::string::npos);
  EXPECT_EQ(manager().log().find(token), std::string::npos);
  EXPECT_EQ(readFile(state_.path() + "/tokens.json").find(token), std::string::npos);
}

TEST_F(SignInTest, FailuresThrottleTheClientsPasswordChecks) {
  // A long unit keeps the wait from running out during the test. The call also builds the server
  // and the manager before the threads start: the accessors take no lock, and two threads could
  // otherwise both build one.
  manager({{"ORVANE_TEST_THROTTLE_UNIT", "60s"}});
  // Five wrong guesses at once, the most a fresh address may have in flight.
  std::vector<std::thread> guesses;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The vector must not grow while they run.
  std::vector<int> statuses(5);
  for (int i = 0; i < 5; ++i) {
    guesses.emplace_back(
        [&, i] { statuses[i] = login(kAdmin, "guess-" + std::to_string(i)).status; });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(statuses, std::vector<int>(5, 401));
  // The server's count of connections so far. Comparing it later shows whether a password really
  // reached sshd, which the status alone can't tell.
  const int tried = countWith(lines(ssh().log()), "Connection from");

  // Now even the right password waits, without being tried.
  auto r = login(kAdmin, kPassword);
  ASSERT_EQ(r.status, 429) << r.body;
  const int wait = std::stoi(r.header("Retry-After"));
  EXPECT_GT(wait, 60);  // two units after the fifth failure
  EXPECT_LE(wait, 120);
  EXPECT_EQ(r.body,
            "{\"error\":\"trop de tentatives, reessayez dans " + std::to_string(wait) + " s\"}\n");
  EXPECT_EQ(countWith(lines(ssh().log()), "Connection from"), tried);
  EXPECT_EQ(countWith(auditTails(audit()),
                      "LOGIN_REFUSED | user=orvtest | client=127.0.0.1 (trop "
                      "de tentatives)"),
            1);

  // The proxy of this machine passes the client's address on: another
  // client is not held back.
  const std::string other = "X-Forwarded-For: 10.1.2.3";
  // This sign-in makes the one extra connection that the last check allows for.
  const std::string cookie = "Cookie: orvane_session=" + signIn({other});
  // The settings changes' password goes through the same throttle.
  auto held = call("POST", "/api/system/apply-change", {cookie},
                   R"({"field":"ntp","value":"yes","user":"orvtest","password":"x"})");
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(countWith(lines(ssh().log()), "Connection from"), tried + 1);
}

TEST_F(SignInTest, PasswordInNoCommandLineLogOrAnswer) {
  // The quotes, dollar, backquotes and backslash would expose a missing escape on the way to ssh.
  // The checks search for "with spaces" only, a piece that shell or JSON quoting leaves unchanged,
  // so an escaped copy is found as well.
  const std::string password = "it's a \"$HOME\" `pw` \\ with spaces!";
  // Its start-up lasts a second: time to look at the process table.
  ssh_ = std::make_unique<SshServer>(
      SshServerOptions{.others = {{"orvslow", password, true, "sleep 1\n"}}, .port = 22});
  std::set<std::string> seen;
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto& l : commandLines()) seen.insert(l);
    }
  });
  auto r = login("orvslow", password);
  sampler.request_stop();
  // The set is shared without a lock, so the thread must have ended before it is read below. The
  // destructor of jthread would join too late, at the end of the test.
  sampler.join();
  ASSERT_EQ(r.status, 200) << r.body << ssh().log();
  bool sawCheck = false;
  for (const auto& l : seen) {
    // Proves that a sample was taken while the check ran; without it, finding no password would
    // mean nothing. With -e, sshpass takes the password from its environment, not from an
    // argument.
    sawCheck = sawCheck || l.starts_with("sshpass -e ssh ");
    EXPECT_EQ(l.find("with spaces"), std::string::npos) << l;
  }
  EXPECT_TRUE(sawCheck) << "the sampling missed the check";
  EXPECT_EQ(r.body.find("with spaces"), std::string::npos);
  EXPECT_EQ(manager().log().find("with spaces"), std::string::npos);
  EXPECT_EQ(audit().find("with spaces"), std::string::npos);
  // Shows that the audit log was being written, so the search just above wasn't made in an empty
  // file.
  EXPECT_NE(audit().find("LOGIN | user=orvslow"), std::string::npos);
}

// The route table as the test build lists it, each route tried without a
// caller, with a forged cookie and with a forged token.
TEST(SignInRoutes, EveryRouteNeedsACallerUnlessOpen) {
  // No SSH server is started: the sign-in route is only called with an empty body, which it
  // answers with 400 by itself.
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .signIn = true});
  auto table = request(m.port(), "GET", "/__test/routes");
  ASSERT_EQ(table.status, 200) << table.body;
  const auto routes = json::parse(table.body);
  ASSERT_TRUE(routes && routes->is_array()) << table.body;

  // What each open route answers by itself.
  const bool caCert = std::filesystem::exists("/host-etc/caddy/caddy-root-ca.crt") ||
                      std::filesystem::exists("/etc/caddy/caddy-root-ca.crt");
  // The statuses are those of a request with no body and no caller. An open route that isn't
  // listed here fails the test, so opening one takes a deliberate entry.
  const std::map<std::string, int> open = {
      {"GET /health", 200},
      {"GET /ca.crt", caCert ? 200 : 404},
      {"/", 200},
      {"POST /api/auth/login", 400},
      {"GET /api/auth/session", 401},
      {"GET /api/openapi.json", 200},
      {"GET /__test/routes", 200},
  };
  const std::map<std::string, std::string> sessionOnly = {
      {"POST /api/auth/logout", "session"},
      {"GET /api/auth/tokens", "session"},
      {"POST /api/auth/tokens", "session"},
      {"DELETE /api/auth/tokens/{name}", "session"},
      {"GET /api/apps/{name}/credentials", "session"},
  };
  // No caller, then a cookie with the length and alphabet of a real id, then a token with the real
  // prefix. Neither value was ever issued.
  const std::vector<std::vector<std::string>> forged = {
      {},
      {"Cookie: orvane_session=" + std::string(64, 'a')},
      {"Authorization: Bearer orv_" + std::string(64, 'b')}};
  int closed = 0;
  std::set<std::string> seenOpen;
  for (const auto& entry : routes->as_array()) {
    const std::string pattern(entry.at("pattern").as_string());
    const std::string access(entry.at("access").as_string());
    // "GET /health" splits into method and path. A pattern without a space, such as "/", names no
    // method and is tried with GET.
    const auto sp = pattern.find(' ');
    const std::string method = sp == std::string::npos ? "GET" : pattern.substr(0, sp);
    std::string path = sp == std::string::npos ? pattern : pattern.substr(sp + 1);
    // Turns "/api/auth/tokens/{name}" into "/api/auth/tokens/x". Each pass removes one brace pair
    // and "x" brings in none, so the loop ends.
    for (std::size_t b; (b = path.find('{')) != std::string::npos;)
      path.replace(b, path.find('}') - b + 1, "x");
    if (sessionOnly.contains(pattern)) {
      EXPECT_EQ(access, "session") << pattern;
    }
    if (access == "open") {
      // ASSERT, because open.at() two lines down would throw for an unlisted pattern.
      ASSERT_TRUE(open.contains(pattern)) << "open route not expected: " << pattern;
      auto r = request(m.port(), method, path);
      EXPECT_EQ(r.status, open.at(pattern)) << pattern << " " << r.body;
      seenOpen.insert(pattern);
      continue;
    }
    ++closed;
    for (const auto& headers : forged) {
      std::vector<std::string> h = headers;
      h.push_back("Content-Type: application/json");
      // The body is one the command route would act on, so a request let through by mistake would
      // leave a trace for the audit checks at the end.
      auto r = request(m.port(), method, path, h, R"({"command":"touch /tmp/x"})");
      EXPECT_EQ(r.status, 401) << pattern;
      EXPECT_EQ(r.body, kRequired) << pattern;
    }
  }
  // seenOpen holds only keys of open, so equal sizes mean that all the expected open routes were
  // in the table and were tried.
  EXPECT_EQ(seenOpen.size(), open.size());
  // A floor on the number of closed routes, so that a table cut short can't pass for a fully
  // checked one.
  EXPECT_GT(closed, 35);
  // Nothing ran: no command, no audit line.
  EXPECT_EQ(m.log().find("AUDIT"), std::string::npos) << m.log();
  // Either no audit file or an empty one will do; the existence test comes first so that a missing
  // file isn't read.
  EXPECT_FALSE(std::filesystem::exists(m.scratch() + "/audit/audit.log") &&
               !readFile(m.scratch() + "/audit/audit.log").empty());
  // CORS preflights are answered as before.
  EXPECT_EQ(request(m.port(), "OPTIONS", "/api/apps").status, 200);
}

TEST(SignInSetting, OnByDefaultOffOnlyWhenSaid) {
  struct Case {
    std::string value;
    // An empty or unknown value leaves sign-in on, so a typing mistake can't open the routes. Only
    // "off" does, in either case.
    bool on;
  } cases[] = {{"", true}, {"system", true}, {"nonsense", true}, {"off", false}, {"OFF", false}};
  for (const auto& c : cases) {
    ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_AUTH", c.value}}});
    EXPECT_TRUE(m.waitForLog(c.on ? "Connexion requise: comptes du systeme du groupe sudo\n"
                                  : "Connexion desactivee (ORVANE_AUTH=off): toutes les routes "
                                    "sont ouvertes\n"))
        << c.value << m.log();
    auto mode = request(m.port(), "GET", "/api/chat/mode");
    EXPECT_EQ(mode.status, c.on ? 401 : 200) << c.value;
    // Without sign-in its routes are not there at all.
    EXPECT_EQ(request(m.port(), "GET", "/api/auth/session").status, c.on ? 401 : 404) << c.value;
    EXPECT_EQ(request(m.port(), "GET", "/health").body, R"({"status":"ok"})");
  }
}

}  // namespace
}  // namespace orvane::testing
