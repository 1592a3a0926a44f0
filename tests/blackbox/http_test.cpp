// The manager's HTTP behaviour seen from a client: routes, static files,
// JSON, CORS, the origin guard and recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "tests/support/docker.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Unpacks a gzip stream with Debian's gzip; "gzip: ..." when it does not
// read.
std::string gunzip(const std::string& bytes) {
  TempDir dir;
  std::ofstream(dir.path() + "/z", std::ios::binary) << bytes;
  const auto r = runShell("gzip -dc < '" + dir.path() + "/z' 2>&1");
  return r.exitCode == 0 ? r.out : "gzip: " + r.out;
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manager_ = new ManagerProcess({.binary = ORVANE_MANAGER_TEST_BIN});
  }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }
  static int port() { return manager_->port(); }
  static ManagerProcess* manager_;
};
ManagerProcess* HttpTest::manager_ = nullptr;

TEST_F(HttpTest, HealthIsExact) {
  auto r = request(port(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  auto head = request(port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "15");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpTest, UnroutedRequestsEndInTheFileHandler) {
  struct Case {
    std::string method, target;
  } cases[] = {
      {"PUT", "/api/system/info"}, {"GET", "/api/apps/"}, {"DELETE", "/health"}, {"GET", "/nope"}};
  for (const auto& c : cases) {
    auto r = request(port(), c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(HttpTest, OptionsIsAnsweredByCorsAndNotLogged) {
  const int before = manager_->countLog("OPTIONS");
  auto r = request(port(), "OPTIONS", "/api/apps");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  request(port(), "GET", "/health");  // a later line proves the log is current
  ASSERT_TRUE(manager_->waitForLog("GET /health 200"));
  EXPECT_EQ(manager_->countLog("OPTIONS"), before);
}

TEST_F(HttpTest, DashboardFiles) {
  auto index = request(port(), "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Orvane Manager</title>"), std::string::npos);
  EXPECT_FALSE(index.hasHeader("Last-Modified"));

  struct Case {
    std::string path, type;
  };
  std::vector<Case> files = {{"/css/style.css", "text/css; charset=utf-8"},
                             {"/icon.svg", "image/svg+xml"},
                             {"/logo.svg", "image/svg+xml"},
                             {"/compliments.yaml", "text/plain; charset=utf-8"}};
  // Every script module of the page, the entry js/app.js among them.
  const std::filesystem::path web(ORVANE_WEB_DIR);
  for (const auto& e : std::filesystem::recursive_directory_iterator(web / "js")) {
    if (e.is_regular_file()) {
      files.push_back({"/" + e.path().lexically_relative(web).generic_string(),
                       "text/javascript; charset=utf-8"});
    }
  }
  ASSERT_GT(files.size(), 5u);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const Case& c) { return c.path == "/js/app.js"; }),
            1);
  files.push_back({"/index.html", "text/html; charset=utf-8"});
  for (const auto& f : files) {
    // The page itself is served at "/".
    const std::string target = f.path == "/index.html" ? "/" : f.path;
    const std::string source = readFile(std::string(ORVANE_WEB_DIR) + f.path);
    auto r = request(port(), "GET", target);
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.header("Content-Type"), f.type) << f.path;
    // The exact bytes of the source file: a wrongly linked embedding serves
    // empty or foreign content with the right headers, and a build that
    // missed a change serves the old bytes.
    EXPECT_EQ(r.body, source) << f.path;
    EXPECT_FALSE(r.hasHeader("Content-Encoding")) << f.path;

    // The compressed form: one gzip stream without a time or a name (the
    // same build gives the same bytes), that unpacks to the same file.
    auto z = request(port(), "GET", target, {"Accept-Encoding: gzip, deflate, br"});
    EXPECT_EQ(z.status, 200) << f.path;
    EXPECT_EQ(z.header("Content-Encoding"), "gzip") << f.path;
    EXPECT_EQ(z.header("Content-Type"), f.type) << f.path;
    EXPECT_EQ(z.header("Content-Length"), std::to_string(z.body.size())) << f.path;
    EXPECT_LT(z.body.size(), source.size()) << f.path;
    ASSERT_GE(z.body.size(), 18u) << f.path;
    EXPECT_EQ(z.body.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)) << f.path;
    EXPECT_EQ(gunzip(z.body), source) << f.path;

    // A tag per form; the same tag asked again costs a 304 without a body.
    for (const auto* answer : {&r, &z}) {
      EXPECT_EQ(answer->header("Vary"), "Accept-Encoding") << f.path;
      EXPECT_EQ(answer->header("Cache-Control"), "no-cache") << f.path;
    }
    EXPECT_NE(r.header("ETag"), z.header("ETag")) << f.path;
    EXPECT_TRUE(z.header("ETag").ends_with("-gz\"")) << f.path;
    auto again = request(port(), "GET", target,
                         {"Accept-Encoding: gzip", "If-None-Match: " + z.header("ETag")});
    EXPECT_EQ(again.status, 304) << f.path;
    EXPECT_EQ(again.body, "") << f.path;
    EXPECT_EQ(again.header("ETag"), z.header("ETag")) << f.path;
  }
  // The tag follows the bytes: two files never share one.
  std::set<std::string> tags;
  for (const auto& f : files)
    tags.insert(request(port(), "HEAD", f.path == "/index.html" ? "/" : f.path).header("ETag"));
  EXPECT_EQ(tags.size(), files.size());

  auto redirect = request(port(), "GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "./");

  auto clean = request(port(), "GET", "//js/../health?x=1");
  EXPECT_EQ(clean.status, 301);
  EXPECT_EQ(clean.header("Location"), "/health?x=1");
  EXPECT_EQ(clean.body, "<a href=\"/health?x=1\">Moved Permanently</a>.\n");

  auto listing = request(port(), "GET", "/js/");
  EXPECT_NE(listing.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
  EXPECT_NE(listing.body.find("<a href=\"screens/\">screens/</a>"), std::string::npos);

  auto range = request(port(), "GET", "/js/app.js", {"Range: bytes=0-1"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "//");
  EXPECT_EQ(range.header("Content-Range").substr(0, 10), "bytes 0-1/");
  // Ranges of the compressed form count in its bytes.
  auto zrange = request(port(), "GET", "/js/app.js", {"Range: bytes=0-1", "Accept-Encoding: gzip"});
  EXPECT_EQ(zrange.status, 206);
  EXPECT_EQ(zrange.body, "\x1f\x8b");
  EXPECT_EQ(zrange.header("Content-Encoding"), "gzip");
}

// The manager's pages may be framed by the manager's own pages only (the
// dashboard frames the web terminal, never the reverse): every answer of
// the file handler says so, the page itself, its files and its errors.
TEST_F(HttpTest, DashboardRefusesForeignFrames) {
  for (const char* path : {"/", "/js/app.js", "/css/style.css", "/js/", "/nope"}) {
    auto r = request(port(), "GET", path);
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'self'") << path;
    EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN") << path;
  }
  // The API's answers are not pages.
  EXPECT_FALSE(request(port(), "GET", "/health").hasHeader("X-Frame-Options"));
}

TEST_F(HttpTest, JsonEscapingAndLineFeed) {
  auto r = request(port(), "GET", "/__test/json");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"accent\":\"d\xC3\xA9j\xC3\xA0\",\"control\":\"\\u0001\\t\\n\\\"\\\\\","
            "\"html\":\"a\\u003cb\\u003e\\u0026c\",\"invalid\":\"ok\\ufffd\\ufffdend\","
            "\"separators\":\"\\u2028|\\u2029\"}\n");
}

TEST_F(HttpTest, FailingHandlerIsRecovered) {
  auto r = request(port(), "GET", "/__test/panic");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Erreur interne du serveur\n");
  EXPECT_TRUE(manager_->waitForLog("PANIC recovery: panne de test (request: GET /__test/panic)\n"));
  EXPECT_EQ(manager_->countLog("GET /__test/panic 500"), 0);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

TEST_F(HttpTest, ForeignOriginsCannotChangeAnything) {
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port());
  auto foreign = request(port(), "POST", "/__test/body", {"Origin: http://evil.example"}, "abc");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"Origine non autorisee\"}\n");
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(request(port(), "POST", "/__test/body", {own}, "abc").status, 200);
  EXPECT_EQ(request(port(), "POST", "/__test/body", {}, "abc").status, 200);
  EXPECT_EQ(request(port(), "GET", "/health", {"Origin: http://evil.example"}).status, 200);
}

TEST_F(HttpTest, RequestBodies) {
  auto ok = request(port(), "POST", "/__test/body?limit=10", {}, "0123456789");
  EXPECT_EQ(ok.body, "{\"size\":10}\n");
  auto big = request(port(), "POST", "/__test/body?limit=10", {}, "0123456789X");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"http: request body too large\"}\n");

  Connection c(port());
  c.send(
      "POST /__test/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  auto chunked = c.readResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "{\"size\":7}\n");

  // A client that waits for "100 Continue" before sending its body.
  Connection e(port());
  e.send(
      "POST /__test/body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(e.readSome(5s), "HTTP/1.1 100 Continue\r\n\r\n");
  e.send("hello");
  auto continued = e.readResponse();
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->body, "{\"size\":5}\n");
}

TEST_F(HttpTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"NOT HTTP\r\n\r\n", 400, "400 Bad Request"},
      {"GET /health HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"POST /__test/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501,
       "Unsupported transfer encoding"},
      {"POST /__test/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       501, "Unsupported transfer encoding"},
  };
  for (const auto& c : cases) {
    Connection conn(port());
    conn.send(c.request);
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << c.request;
    EXPECT_EQ(r->header("Connection"), "close") << c.request;
    EXPECT_TRUE(conn.waitClosed(2s)) << c.request;
  }
  // HTTP/1.0 needs no Host.
  Connection old(port());
  old.send("GET /health HTTP/1.0\r\n\r\n");
  auto r = old.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Every JSON endpoint refuses a body over 1 MiB before parsing it, whether
// its length is declared or it comes in chunks; one at the limit is read.
TEST(JsonBodies, AreCappedBeforeParsing) {
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_READ_TIMEOUT", "2s"}}});
  constexpr std::size_t kLimit = 1 << 20;
  const std::string refused = "{\"error\":\"Corps de requete trop volumineux (1 Mio maximum)\"}\n";
  for (const char* path :
       {"/api/chat", "/api/chat/execute", "/api/chat/mode", "/api/chat/model",
        "/api/system/validate-change", "/api/system/apply-change", "/api/apps/install",
        "/api/apps/web/action", "/api/apps/web/modules", "/api/ollama/models/pull"}) {
    Connection c(m.port());
    // Declared too long: answered before a byte of it is sent.
    c.send(std::string("POST ") + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n");
    auto r = c.readResponse(5s);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 413) << path;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_EQ(r->body, refused) << path;
  }

  // In chunks: refused on the chunk that passes the limit.
  Connection c(m.port());
  std::string chunked =
      "POST /api/chat/execute HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string open = R"({"command":")";
  chunked += "c\r\n" + open + "\r\n";
  for (std::size_t sent = open.size(); sent <= kLimit; sent += 1 << 16) {
    chunked += "10000\r\n" + std::string(1 << 16, 'x') + "\r\n";
  }
  c.send(chunked + "0\r\n\r\n");
  auto r = c.readResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, refused);

  // At the limit, blanks after the value included: read as usual.
  std::string body = R"({"mode":"expert"})";
  body.resize(kLimit, ' ');
  EXPECT_EQ(request(m.port(), "POST", "/api/chat/mode", {}, body).status, 200);
  EXPECT_EQ(request(m.port(), "GET", "/api/chat/mode").body, "{\"mode\":\"expert\"}\n");
}

// A request value quoted by a log line or an error text is cut to its first
// 4 KiB and its size: one request cannot fill the disk through the logs.
TEST(JsonBodies, ValuesAreQuotedBoundedInLogsAndErrors) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  const std::string big(100'000, 'y');
  const std::string quoted = std::string(4096, 'y') + "... (100000 octets)";

  auto mode = request(m.port(), "POST", "/api/chat/mode", {}, R"({"mode":")" + big + R"("})");
  EXPECT_EQ(mode.status, 400);
  EXPECT_EQ(mode.body, "{\"error\":\"Mode invalide: " + quoted + " (dummy ou expert attendu)\"}\n");

  auto refused =
      request(m.port(), "POST", "/api/chat/execute", {}, R"({"command":")" + big + R"("})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(
      refused.body.find("\"error\":\"commande rejetee: commande non autorisee: " + quoted + "\""),
      std::string::npos);
  auto ran = request(m.port(), "POST", "/api/chat/execute", {},
                     R"({"command":"echo )" + big + R"( | wc -c"})");
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/" + big).status, 404);

  // One line per command, each bounded, in the audit file and the process log.
  const std::string audit = readFile(m.scratch() + "/audit/audit.log");
  EXPECT_NE(audit.find("] REJECTED | " + quoted + " | commande non autorisee: " + quoted + "\n"),
            std::string::npos);
  EXPECT_NE(audit.find("] OK | echo " + std::string(4091, 'y') + "... (100013 octets) | duration="),
            std::string::npos);
  ASSERT_TRUE(m.waitForLog("GET /api/apps/yyyy"));
  for (const std::string& text : {audit, m.log()}) {
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      EXPECT_LE(end - at, 9000u) << text.substr(at, 100);
      ++lines;
    }
    EXPECT_GE(lines, 2u);
  }
}

}  // namespace
}  // namespace orvane::testing
