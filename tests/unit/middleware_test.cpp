#include "manager/handlers/middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "manager/handlers/respond.h"
#include "tests/support/log_capture.h"
#include "tests/support/recorder.h"

namespace orvane::handlers {
namespace {

using testing::record;

class Fn final : public http::Handler {
 public:
  explicit Fn(std::function<void(http::ResponseWriter&, http::Request&)> f) : f_(std::move(f)) {}
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override { f_(w, r); }

 private:
  std::function<void(http::ResponseWriter&, http::Request&)> f_;
};

using testing::LogCapture;

TEST(SameOrigin, ComparesHostAndPort) {
  struct Case {
    std::string origin, host;
    bool want;
  } cases[] = {
      {"http://10.0.0.5:8100", "10.0.0.5:8100", true},
      {"http://WORKSTATION:8100", "workstation:8100", true},
      {"http://10.0.0.5", "10.0.0.5:80", true},
      {"https://box", "box:443", true},
      {"http://evil.example", "10.0.0.5:8100", false},
      {"http://10.0.0.5:8101", "10.0.0.5:8100", false},
      {"null", "10.0.0.5:8100", false},
      {"http://[::1]:8100", "[::1]:8100", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameOrigin(c.origin, c.host), c.want) << c.origin << " " << c.host;
}

TEST(Middleware, RecoveryAnswers500AndLogs) {
  LogCapture logs;
  Fn failing([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  recoveryMiddleware recovery(failing);
  auto rec = record(recovery, "GET", "/x?q=1");
  EXPECT_EQ(rec.response.status, 500);
  EXPECT_EQ(rec.response.body, "Erreur interne du serveur\n");
  EXPECT_EQ(rec.response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(logs.text().find("PANIC recovery: boom (request: GET /x)"), std::string::npos);
}

TEST(Middleware, RecoveryAppendsAfterAStatusAlreadySent) {
  Fn failing([](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(202);
    w.write("partial;");
    throw std::runtime_error("late");
  });
  recoveryMiddleware recovery(failing);
  LogCapture logs;
  auto rec = record(recovery, "GET", "/");
  EXPECT_EQ(rec.response.status, 202);
  EXPECT_EQ(rec.response.body, "partial;Erreur interne du serveur\n");
}

TEST(Middleware, CorsAnswersOptionsAlone) {
  bool reached = false;
  Fn inner([&](http::ResponseWriter& w, http::Request&) {
    reached = true;
    w.write("x");
  });
  corsMiddleware cors(inner);
  auto opt = record(cors, "OPTIONS", "/api/apps");
  EXPECT_FALSE(reached);
  EXPECT_EQ(opt.response.status, 200);
  EXPECT_EQ(opt.response.body, "");
  EXPECT_EQ(opt.response.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(opt.response.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(opt.response.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  auto get = record(cors, "GET", "/");
  EXPECT_TRUE(reached);
  EXPECT_EQ(get.response.header("Access-Control-Allow-Origin"), "*");
}

TEST(Middleware, LoggingRecordsStatusAndPathWithoutQuery) {
  Fn inner(
      [](http::ResponseWriter& w, http::Request&) { writeError(w, 422, "Champ %s requis", "x"); });
  loggingMiddleware logging(inner);
  LogCapture logs;
  auto rec = record(logging, "POST", "/api/x?y=1");
  EXPECT_EQ(rec.response.status, 422);
  EXPECT_EQ(rec.response.body, "{\"error\":\"Champ x requis\"}\n");
  const std::string text = logs.text();
  EXPECT_NE(text.find(" POST /api/x 422 "), std::string::npos) << text;
  // "YYYY/MM/DD HH:MM:SS " prefix.
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], ' ');
}

TEST(Middleware, WriteErrorWithoutArgumentsKeepsPercent) {
  Fn inner([](http::ResponseWriter& w, http::Request&) { writeError(w, 400, "100% invalide"); });
  EXPECT_EQ(record(inner, "GET", "/").response.body, "{\"error\":\"100% invalide\"}\n");
}

TEST(Middleware, OriginGuardRefusesForeignWrites) {
  Fn inner([](http::ResponseWriter& w, http::Request&) { w.write("done"); });
  originGuard guard(inner);
  struct Case {
    std::string method, origin;
    int want;
  } cases[] = {
      {"POST", "http://evil.example", 403},
      {"DELETE", "http://evil.example", 403},
      {"PUT", "null", 403},
      {"POST", "http://example.test", 200},
      {"POST", "", 200},
      {"GET", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    auto rec = record(guard, c.method, "/api/chat/execute", headers);
    EXPECT_EQ(rec.response.status, c.want) << c.method << " " << c.origin;
    if (c.want == 403) {
      EXPECT_EQ(rec.response.body, "{\"error\":\"Origine non autorisee\"}\n");
    }
  }
}

}  // namespace
}  // namespace orvane::handlers
