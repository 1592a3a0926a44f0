// Sign-in's pieces in process: the throttle and the stores on clocks of the
// test's, the request's client and credentials, the account check's parsing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "manager/auth/account.h"
#include "manager/auth/client.h"
#include "manager/auth/secret.h"
#include "manager/auth/sessions.h"
#include "manager/auth/throttle.h"
#include "manager/auth/tokens.h"
#include "tests/support/log_capture.h"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

// The expected digest is the well-known SHA-256 test value for "abc". randomHex counts bytes, not
// characters, so 32 gives 64 lower-case digits. Both results are checked before use because either
// may come back empty.
TEST(Secret, Sha256AndRandomHex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = randomHex(32), b = randomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Time stands still unless a test moves now, so waits of minutes are checked without sleeping.
class ThrottleTest : public ::testing::Test {
 protected:
  // Must stay above throttle: members are initialised in order of declaration, and the throttle's
  // clock reads this one on every call.
  Throttle::Clock::time_point now{std::chrono::hours(1)};
  Throttle throttle{ThrottleOptions{}, [this] { return now; }};

  // Spends one admitted attempt as a wrong guess. The client must not be inside a wait, since
  // admit would then give no permit. The assertion leaves only this helper, so the calling test
  // goes on after a failure here.
  void fail(const std::string& client) {
    auto a = throttle.admit(Context(), client);
    ASSERT_TRUE(a.permit) << client;
    a.permit->failed();
  }
};

// Four failures are free and the fifth starts a wait of 2s, which doubles with each further
// failure; after 256s the next would be 512s, and the cap makes it 300s.
TEST_F(ThrottleTest, FiveFailuresThenWaitsThatDoubleUpToFiveMinutes) {
  for (int i = 0; i < 4; ++i) fail("10.0.0.1");
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
  const Duration waits[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (Duration want : waits) {
    fail("10.0.0.1");
    EXPECT_EQ(throttle.waitFor("10.0.0.1"), want);
    // Stop one second short of the end: with a wait of 8s the clock moves 7s, so admit must refuse
    // and report 1s left. The refused attempt must not count as a failure, or the next wait would
    // skip a step.
    now += std::chrono::duration_cast<Throttle::Clock::duration>(want) - 1s;
    auto early = throttle.admit(Context(), "10.0.0.1");
    EXPECT_FALSE(early.permit);
    EXPECT_EQ(early.retryAfter, 1s);
    now += 1s;
  }
  // Another address is not concerned; a success clears the first one.
  EXPECT_EQ(throttle.waitFor("10.0.0.2"), 0s);
  auto ok = throttle.admit(Context(), "10.0.0.1");
  ASSERT_TRUE(ok.permit);
  ok.permit->succeeded();
  // Four new failures without a wait show that success reset the count. Had only the wait run out,
  // the first of them would bring back 300s.
  for (int i = 0; i < 4; ++i) fail("10.0.0.1");
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
}

// Permits still held count as possible failures: two recorded and three held make five, the number
// that starts a wait. Without this, many guesses sent together would all be admitted before the
// first one was reported.
TEST_F(ThrottleTest, ParallelGuessesCannotOvertakeTheCount) {
  fail("10.0.0.1");
  fail("10.0.0.1");
  // Three failures to spare: three checks at once, not a fourth.
  std::vector<Throttle::Permit> held;
  for (int i = 0; i < 3; ++i) {
    auto a = throttle.admit(Context(), "10.0.0.1");
    ASSERT_TRUE(a.permit);
    held.push_back(std::move(*a.permit));
  }
  auto fourth = throttle.admit(Context(), "10.0.0.1");
  EXPECT_FALSE(fourth.permit);
  // No wait is running yet, so the refusal carries a short retry time while the three checks are
  // pending.
  EXPECT_EQ(fourth.retryAfter, 1s);
  for (auto& p : held) p.failed();
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 2s);
  // A check that could not be made counts for nothing.
  now += 2s;
  { auto dropped = throttle.admit(Context(), "10.0.0.1"); }
  // The dropped permit was given back by its destructor with no verdict. The next failure is
  // therefore the sixth and waits 4s; had the drop counted, it would be the seventh, with 8s.
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
  fail("10.0.0.1");
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 4s);
}

// This limit is shared by all clients, hence the different addresses, which keep the limit per
// client out of play. A fifth caller is blocked rather than refused, so it needs a thread of its
// own.
TEST_F(ThrottleTest, FourChecksAtOnceTheNextWaitsItsTurn) {
  std::vector<Throttle::Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto a = throttle.admit(Context(), "10.0.1." + std::to_string(i));
    ASSERT_TRUE(a.permit);
    held.push_back(std::move(*a.permit));
  }
  auto waiting = std::async(
      std::launch::async, [&] { return throttle.admit(Context(), "10.0.2.1").permit.has_value(); });
  // The 200ms are real time, not the test's clock: still pending after that long means admit is
  // blocked.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  held.back().succeeded();
  EXPECT_TRUE(waiting.get());
  // The waiting thread's permit was a temporary and died with its lambda, so its place is free
  // again. Taking it brings the number of running checks back to four for the part below.
  auto again = throttle.admit(Context(), "10.0.1.9");
  ASSERT_TRUE(again.permit);
  held.push_back(std::move(*again.permit));

  // A caller that goes away stops waiting, and is not counted.
  CancelSource gone;
  auto cancelled = std::async(std::launch::async, [&] {
    auto a = throttle.admit(gone.context(), "10.0.3.1");
    // Neither a permit nor a retry time tells a cancelled caller from one refused for its
    // failures.
    return !a.permit && a.retryAfter == Duration::zero();
  });
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
  gone.cancel();
  EXPECT_TRUE(cancelled.get());
}

TEST_F(ThrottleTest, OldFailuresAreForgotten) {
  for (int i = 0; i < 5; ++i) fail("10.0.0.1");
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 2s);
  now += 24h;
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
  // The count starts again at one. If only the wait had lapsed, this would be the sixth failure
  // and wait 4s.
  fail("10.0.0.1");
  EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
}

// A wall clock moved by hand. The function from fn() points back at this object, so it must
// outlive the stores that use it and stay where it is; stores sharing it see the same time.
struct FakeWall {
  WallTime t = fromSeconds(1'800'000'000);
  WallNow fn() {
    return [this] { return t; };
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600 also
  // requires those to be clear.
  return st.st_mode & 07777;
}

TEST(Sessions, IdleAndLifetimeLimitsAndRestart) {
  TempDir dir;
  state::Store state(dir.path());
  FakeWall clock;
  SessionLimits limits{12h, 7 * 24h};
  SessionStore store(state, limits, clock.fn());
  auto opened = store.open("alice");
  ASSERT_TRUE(opened && opened->saved);
  const std::string id = opened->id;
  ASSERT_EQ(id.size(), 64u);

  // Kept as its hash only, in a private file.
  const std::string file = readFile(state.path(kSessionsFile));
  EXPECT_EQ(file.find(id), std::string::npos);
  EXPECT_NE(file.find(sha256Hex(id)), std::string::npos);
  EXPECT_EQ(modeOf(state.path(kSessionsFile)), 0600u);

  clock.t += 11h;
  auto s = store.touch(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->expires, clock.t + 12h);

  // A restart keeps it, with its last request.
  SessionStore again(state, limits, clock.fn());
  ASSERT_TRUE(again.load());
  // Now 22h after sign-in, beyond the 12h counted from opening. The session is alive only because
  // the request at 11h was saved and read back by the second store.
  clock.t += 11h;
  ASSERT_TRUE(again.touch(id));
  EXPECT_FALSE(again.touch(std::string(64, '0')));
  EXPECT_FALSE(again.touch("short"));

  // Requests every 11 hours keep it for 7 days after sign-in, no longer.
  while (clock.t + 11h < fromSeconds(1'800'000'000) + 7 * 24h) {
    clock.t += 11h;
    auto kept = again.touch(id);
    ASSERT_TRUE(kept);
    EXPECT_LE(kept->expires, fromSeconds(1'800'000'000) + 7 * 24h);
  }
  // Only 3h after the last request, so it is the lifetime that ends the session, and the exact
  // moment of the limit is already too late. The same holds for the 12h idle limit below.
  clock.t = fromSeconds(1'800'000'000) + 7 * 24h;
  EXPECT_FALSE(again.touch(id));

  // Idle past the limit.
  auto other = again.open("bob");
  ASSERT_TRUE(other);
  clock.t += 12h;
  EXPECT_FALSE(again.touch(other->id));
}

TEST(Sessions, ClosedIsGoneAndAnUnreadableFileIsReported) {
  TempDir dir;
  state::Store state(dir.path());
  FakeWall clock;
  SessionStore store(state, {}, clock.fn());
  auto opened = store.open("alice");
  ASSERT_TRUE(opened);
  auto s = store.touch(opened->id);
  ASSERT_TRUE(s);
  // close takes the key that touch returned, not the id from the cookie. It answers with the user
  // whose session ended, or nothing when there was none, and the store loaded next shows the
  // removal reached the file.
  EXPECT_EQ(store.close(s->key), "alice");
  EXPECT_FALSE(store.touch(opened->id));
  EXPECT_FALSE(store.close(s->key));
  SessionStore reread(state, {}, clock.fn());
  ASSERT_TRUE(reread.load());
  EXPECT_FALSE(reread.touch(opened->id));

  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // reads it.
  std::ofstream(state.path(kSessionsFile)) << "{not json";
  SessionStore broken(state, {}, clock.fn());
  EXPECT_FALSE(broken.load());
}

TEST(Tokens, MadeUsedListedAndRevoked) {
  TempDir dir;
  state::Store state(dir.path());
  FakeWall clock;
  TokenStore store(state, clock.fn());
  auto made = store.create("ci");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->token.starts_with("orv_"));
  // Four characters of prefix and 64 more. The hash kept in the file covers the whole token,
  // prefix included.
  EXPECT_EQ(made->token.size(), 68u);
  EXPECT_EQ(store.create("ci").error().message(), kTokenNameTaken);
  EXPECT_FALSE(store.create("a b"));
  const std::string file = readFile(state.path(kTokensFile));
  EXPECT_EQ(file.find(made->token), std::string::npos);
  EXPECT_NE(file.find(sha256Hex(made->token)), std::string::npos);
  EXPECT_EQ(modeOf(state.path(kTokensFile)), 0600u);

  // The first use of each day is told apart.
  auto first = store.use(made->token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "ci");
  EXPECT_TRUE(first->firstToday);
  // The clock starts at 08:00 UTC, so a minute later is the same day and 24 hours more is the
  // next.
  clock.t += 1min;
  EXPECT_FALSE(store.use(made->token)->firstToday);
  clock.t += 24h;
  EXPECT_TRUE(store.use(made->token)->firstToday);
  EXPECT_FALSE(store.use("orv_" + std::string(64, '0')));
  EXPECT_FALSE(store.use(made->token.substr(4)));

  TokenStore reread(state, clock.fn());
  ASSERT_TRUE(reread.load());
  auto listed = reread.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "ci");
  EXPECT_EQ(listed[0].created, fromSeconds(1'800'000'000));
  EXPECT_EQ(listed[0].lastUsed, clock.t);
  EXPECT_TRUE(reread.use(made->token));

  // Revoking an unknown name is not an error: the result holds false instead of true.
  EXPECT_EQ(reread.revoke("ci").value(), true);
  EXPECT_EQ(reread.revoke("ci").value(), false);
  EXPECT_FALSE(reread.use(made->token));
  TokenStore afterRevoke(state, clock.fn());
  ASSERT_TRUE(afterRevoke.load());
  EXPECT_TRUE(afterRevoke.list().empty());
}

TEST(Tokens, Names) {
  for (const std::string& ok :
       std::vector<std::string>{"ci", "Grafana.monitor_2-x", std::string(64, 'a')})
    EXPECT_TRUE(isTokenName(ok)) << ok;
  // The limit is 64 characters, and a newline at the end is refused like any other character
  // outside the set.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a/b", "é", std::string(65, 'a'), "x\n"})
    EXPECT_FALSE(isTokenName(bad)) << bad;
}

// Headers are added, not replaced, so a name given twice stays twice, as the case with two Cookie
// headers needs.
http::Request requestFrom(const std::string& remote,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  auto r = *http::Request::make("GET", "/");
  r.remoteAddr = remote;
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(Client, ForwardingHeadersCountOnlyFromThisMachine) {
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client;
    bool https;
  } cases[] = {
      {"192.168.1.20:5000", {}, "192.168.1.20", false},
      {"192.168.1.20:5000",
       {{"X-Forwarded-For", "10.9.9.9"}, {"X-Forwarded-Proto", "https"}},
       "192.168.1.20",
       false},
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "6.6.6.6, 192.168.1.30"}, {"X-Forwarded-Proto", "HTTPS"}},
       "192.168.1.30",
       true},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "not an address"}}, "127.0.0.1", false},
      {"[::1]:5000",
       {{"X-Forwarded-For", "fe80::1"}, {"X-Forwarded-Proto", "http"}},
       "fe80::1",
       false},
      {"127.8.0.1:1", {}, "127.8.0.1", false},
      {"[2001:db8::5]:443", {{"X-Forwarded-Proto", "https"}}, "2001:db8::5", false},
  };
  for (const auto& c : cases) {
    const auto r = requestFrom(c.remote, c.headers);
    EXPECT_EQ(clientAddress(r), c.client) << c.remote;
    EXPECT_EQ(viaLocalHttps(r), c.https) << c.remote;
  }
}

// The cookie's name must match whole, and quotes around its value are removed. The Bearer scheme
// matches in any case, with spaces around the token trimmed; another scheme or a missing token
// gives an empty string.
TEST(Client, CredentialsOfARequest) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string cookie, bearer;
  } cases[] = {
      {{{"Cookie", "a=1; orvane_session=abc; b=2"}}, "abc", ""},
      {{{"Cookie", "x_orvane_session=no"}, {"Cookie", "orvane_session=\"q\""}}, "q", ""},
      {{{"Authorization", "Bearer orv_1"}}, "", "orv_1"},
      {{{"Authorization", "bearer  orv_2 "}}, "", "orv_2"},
      {{{"Authorization", "Basic eDp5"}}, "", ""},
      {{{"Authorization", "Bearer"}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = requestFrom("127.0.0.1:1", c.headers);
    EXPECT_EQ(sessionCookie(r.headers), c.cookie);
    EXPECT_EQ(bearerToken(r.headers), c.bearer);
  }
}

TEST(Account, NamesAndGroups) {
  for (const std::string& ok :
       std::vector<std::string>{"alice", "_svc", "a.b-c_1", "machine$", std::string(32, 'a')})
    EXPECT_TRUE(isAccountName(ok)) << ok;
  // A leading dash is refused because a command given such a name could read it as an option. A
  // dollar sign is accepted only at the end.
  for (const std::string& bad : std::vector<std::string>{"", "-oProxyCommand=x", "1abc", "a b",
                                                         "a$b", "a'b", std::string(33, 'a')})
    EXPECT_FALSE(isAccountName(bad)) << bad;

  using V = std::vector<std::string>;
  EXPECT_EQ(groupsFromId("alice adm sudo\n"), (V{"alice", "adm", "sudo"}));
  // Only the last line with text is read, so the word sudo in a greeting printed before it grants
  // nothing.
  EXPECT_EQ(groupsFromId("welcome, sudo\n\nalice adm\n\n"), (V{"alice", "adm"}));
  EXPECT_EQ(groupsFromId(""), V{});
}

// No value means the files could not answer, while false means they did and the user is not in the
// group. Carol is listed nowhere but has primary group 27, sudo's number. "ali" shows that names
// are compared whole, and a group absent from the file gives false.
TEST(Account, HostFilesConfirmTheGroup) {
  TempDir etc;
  EXPECT_EQ(hostGroupMember(etc.path(), "alice", "sudo"), std::nullopt);  // nothing to read
  std::ofstream(etc.path() + "/group") << "root:x:0:\nsudo:x:27:bob,alice\nadmins:x:500:\n";
  std::ofstream(etc.path() + "/passwd")
      << "alice:x:1000:1000::/home/alice:/bin/bash\ncarol:x:1002:27::/home/carol:/bin/bash\n"
         "dave:x:1003:1003::/home/dave:/bin/bash\n";
  EXPECT_EQ(hostGroupMember(etc.path(), "alice", "sudo"), true);
  EXPECT_EQ(hostGroupMember(etc.path(), "carol", "sudo"), true);  // by primary group
  EXPECT_EQ(hostGroupMember(etc.path(), "dave", "sudo"), false);
  EXPECT_EQ(hostGroupMember(etc.path(), "ali", "sudo"), false);
  EXPECT_EQ(hostGroupMember(etc.path(), "alice", "wheel"), false);
}

}  // namespace
}  // namespace orvane::auth
