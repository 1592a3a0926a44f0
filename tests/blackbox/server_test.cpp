// The server's time limits, concurrency, streaming and cancellation, on the
// test build with short limits.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ManagerOptions shortLimits() {
  return {.binary = ORVANE_MANAGER_TEST_BIN,
          .env = {{"ORVANE_TEST_READ_TIMEOUT", "1s"},
                  {"ORVANE_TEST_WRITE_TIMEOUT", "1500ms"},
                  {"ORVANE_TEST_IDLE_TIMEOUT", "1s"}}};
}

TEST(Server, SlowClientIsClosedAtTheReadLimit) {
  ManagerProcess m(shortLimits());
  Connection c(m.port());
  const auto start = Clock::now();
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n");  // never finishes its headers
  EXPECT_FALSE(c.waitClosed(700ms));
  c.send("X-Slow: 1\r\n");
  EXPECT_TRUE(c.waitClosed(3s));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(request(m.port(), "GET", "/health").status, 200);
}

TEST(Server, SlowBodyFailsAtTheReadLimit) {
  ManagerProcess m(shortLimits());
  Connection c(m.port());
  c.send("POST /__test/body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto r = c.readResponse(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":\"i/o timeout\"}\n");
}

TEST(Server, AHandlerMayOutlastTheReadLimit) {
  // The read limit covers reading the request, not the work done for it.
  ManagerProcess m(shortLimits());
  Connection c(m.port());
  c.send("GET /__test/sleep?ms=1300 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"finished\":true}\n");
}

TEST(Server, IdleKeepAliveIsClosedAtTheIdleLimit) {
  ManagerProcess m(shortLimits());
  Connection c(m.port());
  for (int i = 0; i < 2; ++i) {
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    std::this_thread::sleep_for(200ms);  // well within the idle limit
  }
  EXPECT_TRUE(c.waitClosed(3s));
}

TEST(Server, StreamEndsAtTheWriteLimit) {
  ManagerProcess m(shortLimits());
  Connection c(m.port());
  c.send("GET /__test/stream?n=100&ms=100 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  std::string body;
  const auto start = Clock::now();
  while (!c.waitClosed(10ms) && Clock::now() - start < 5s) body += c.readSome(50ms);
  EXPECT_TRUE(c.waitClosed(0ms));
  EXPECT_NE(body.find("chunk 0\n"), std::string::npos);
  EXPECT_EQ(body.find("chunk 40\n"), std::string::npos);  // ended long before its own end
  EXPECT_TRUE(m.waitForLog("test stream write failed at"));
}

TEST(Server, ChunksReachTheClientOneByOne) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  Connection c(m.port());
  c.send("GET /__test/stream?n=3&ms=1000 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readHead());
  std::string first = c.readSome(2s);
  EXPECT_NE(first.find("chunk 0\n"), std::string::npos);
  EXPECT_EQ(first.find("chunk 1"), std::string::npos);  // still being produced
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    const std::string more = c.readSome(3s);
    ASSERT_FALSE(more.empty());
    rest += more;
  }
  EXPECT_NE(rest.find("chunk 2\n"), std::string::npos);
}

TEST(Server, ClientLeavingCancelsTheRequest) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  {
    Connection c(m.port());
    c.send("GET /__test/sleep?ms=20000 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(m.waitForLog("test sleep cancelled: context canceled", 3s)) << m.log();
}

// A request whose body is not read to its end (blanks after the value, a
// last chunk still to come, a handler that reads none of it) or that has the
// next request's bytes behind it is still cancelled when its client leaves.
TEST(Server, ClientLeavingCancelsTheRequestWhateverIsPending) {
  const std::string command = R"({"command":"echo go; sleep 30"})";
  const std::string execute =
      "POST /api/chat/execute HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(command.size());
  const std::string cancelled = "] FAIL(-1) | echo go; sleep 30 | duration=";
  char chunkSize[16];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", command.size());
  struct Case {
    const char* name;
    std::string bytes;  // sent, then the client leaves
    const char* logged;
  } cases[] = {
      {"blanks after the value",
       execute + "Content-Length: " + std::to_string(command.size() + 20000) + "\r\n\r\n" +
           command + std::string(20000, ' '),
       cancelled.c_str()},
      {"last chunk still to come",
       execute + "Transfer-Encoding: chunked\r\n\r\n" + chunkSize + command + "\r\n",
       "POST /api/chat/execute 400 "},
      {"one pipelined byte", execute + length + "\r\n\r\n" + command + "G", cancelled.c_str()},
      {"a body its handler does not read",
       "GET /__test/sleep?ms=20000 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "test sleep cancelled: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
    {
      Connection client(m.port());
      ASSERT_TRUE(client.send(c.bytes));
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(m.waitForLog(c.logged, 10s)) << m.log();
    EXPECT_EQ(m.countLog("| OK | echo go"), 0);
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderWithoutCancelling) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  Connection c(m.port());
  c.send(
      "GET /__test/sleep?ms=300 HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  auto first = c.readResponse();
  auto second = c.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "{\"finished\":true}\n");
  EXPECT_EQ(second->body, R"({"status":"ok"})");
}

TEST(Server, ABlockedHandlerDelaysNoOne) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  std::vector<std::unique_ptr<Connection>> sleepers;
  for (int i = 0; i < 20; ++i) {
    sleepers.push_back(std::make_unique<Connection>(m.port()));
    sleepers.back()->send("GET /__test/sleep?ms=4000 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Every quick request is answered while all the sleepers still wait.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(request(m.port(), "GET", "/health").status, 200);
  for (auto& s : sleepers) EXPECT_EQ(s->readSome(0ms), "");
  for (auto& s : sleepers) {
    auto r = s->readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"finished\":true}\n");
  }
}

TEST(Server, HeaderFieldsTooLargeToHoldGet431AndServingGoesOn) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  const std::string lines[] = {
      "Range: bytes=0-" + std::string(70000, '1'),
      "X-Long: " + std::string(65534, 'a'),
      std::string(70000, 'X') + ": 1",
  };
  for (const auto& line : lines) {
    Connection c(m.port());
    c.send("GET /__test/sleep?ms=1 HTTP/1.1\r\nHost: x\r\n" + line + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r) << line.substr(0, 20);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.waitClosed(2s));
    EXPECT_EQ(request(m.port(), "GET", "/health").status, 200);
  }
}

// A header within its 1 MiB made of tiny fields would take many times its
// size once each field is stored apart (about 18 MiB for this one).
TEST(Server, AHeaderOfManyTinyFieldsGets431) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  std::string fields;
  while (fields.size() < 1'000'000) fields += "a:b\r\n";
  Connection c(m.port());
  c.send("GET /__test/sleep?ms=1 HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.waitClosed(2s));
  // A large header of ordinary fields still passes.
  Connection ok(m.port());
  ok.send("GET /__test/sleep?ms=1 HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(60000, 'a') +
          "\r\nX-B: " + std::string(60000, 'b') + "\r\n\r\n");
  auto served = ok.readResponse();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// The highest resident size the manager has reached, in KiB.
long peakResidentKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Server, AnEndlessChunkLineCannotGrowTheServersMemory) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
  // A handler that reads the body, and one that leaves it to the server.
  for (const char* path : {"/__test/body", "/nowhere"}) {
    const long before = peakResidentKiB(m.pid());
    Connection c(m.port());
    c.send(std::string("POST ") + path +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=");
    const std::string piece(1 << 20, 'a');
    for (int i = 0; i < 64 && c.send(piece); ++i) {
    }
    EXPECT_LT(peakResidentKiB(m.pid()) - before, 32 * 1024) << path;
    EXPECT_TRUE(c.waitClosed(5s)) << path;
    EXPECT_EQ(request(m.port(), "GET", "/health").status, 200);
  }
}

TEST(Server, AFloodOfSlowRequestsMeets503) {
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_MAX_TASKS", "2"}}});
  std::vector<std::unique_ptr<Connection>> sleepers;
  for (int i = 0; i < 2; ++i) {
    sleepers.push_back(std::make_unique<Connection>(m.port()));
    sleepers.back()->send("GET /__test/sleep?ms=3000 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Once both hold a task, a third request cannot have one.
  std::optional<HttpResponse> refused;
  const auto deadline = Clock::now() + 2500ms;
  while (Clock::now() < deadline) {
    Connection c(m.port());
    c.send("GET /__test/sleep?ms=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    refused = c.readResponse();
    if (refused && refused->status == 503) break;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable");
  EXPECT_EQ(refused->header("Connection"), "close");
  // Requests served without a task of their own still are.
  EXPECT_EQ(request(m.port(), "GET", "/health").status, 200);
  for (auto& s : sleepers) {
    auto r = s->readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"finished\":true}\n");
  }
  // Their tasks end just after their answers leave: the slots come back.
  int status = 0;
  for (const auto until = Clock::now() + 5s; Clock::now() < until && status != 200;) {
    status = request(m.port(), "GET", "/__test/sleep?ms=1").status;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace orvane::testing
