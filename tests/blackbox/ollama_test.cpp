// The model-server screen's endpoints over real sockets: the diagnostic,
// model deletion, and model download relayed as server-sent events, against
// the model-server double (and a raw server for a stream that breaks).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/json.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// The data of each server-sent event of a body.
std::vector<std::string> events(const std::string& body) {
  // Cuts the body at each blank line. Bytes after the last "\n\n" are dropped, so "data:
  // a\n\ndata: b" gives only "a": an event counts once its end has arrived.
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t end; (end = body.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    std::string event = body.substr(pos, end - pos);
    // An event without the prefix is kept whole, so a badly framed one shows up as a mismatch in
    // the comparisons.
    if (event.starts_with("data: ")) event.erase(0, 6);
    out.push_back(event);
  }
  return out;
}

// The name is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string pullBody(const std::string& name) {
  return R"({"name":")" + name + R"("})";
}

// The last request the double received on path.
boost::json::object lastRequest(ModelServerDouble& server, const std::string& path) {
  // Later matches overwrite earlier ones, hence the last one wins. With no match the object stays
  // empty and a caller's at("outcome") throws, which fails the test.
  boost::json::object found;
  for (const auto& r : server.requests()) {
    if (r.at("path") == path.c_str()) found = r.as_object();
  }
  return found;
}

// Answers each connection with fixed bytes, then closes it, or with hold
// keeps it open (silent) until the server goes.
class RawServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket already
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  explicit RawServer(std::string answer, bool hold = false)
      : answer_(std::move(answer)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor's shutdown makes accept fail.
        if (c < 0) return;
        char buf[4096];
        // Blocks until the client has sent something, so the answer never goes out ahead of the
        // request.
        [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);  // the request, unread beyond
        [[maybe_unused]] auto w = ::write(c, answer_.data(), answer_.size());
        // Counted after the write, so a test that sees 2 knows that two requests have been read
        // and answered.
        ++answered_;
        if (hold_) {
          held_.push_back(c);
        } else {
          ::close(c);
        }
      }
    });
  }
  // The order matters: shutdown wakes a thread blocked in accept, which close alone need not do,
  // and the join would then hang. The held connections are closed last, once the thread can no
  // longer add to them.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int answered() const { return answered_; }

 private:
  std::string answer_;
  bool hold_;
  std::vector<int> held_;  // touched by the thread only, until it is joined
  // Atomic because the test's thread polls it while the server's thread counts.
  std::atomic<int> answered_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a model server and a manager of its own. The server is declared first because the
// manager's environment needs its address; it is also destroyed last, so it outlives the manager
// that talks to it.
class ModelScreen : public ::testing::Test {
 protected:
  HttpResponse pull(const std::string& body) {
    return request(manager.port(), "POST", "/api/ollama/models/pull", kJson, body);
  }

  ModelServerDouble server{R"({"pulls":[
    {"name":"llama3:8b","total":1000,"steps":2,"delay_ms":1500},
    {"name":"qwen:4b","total":1000,"steps":3,"delay_ms":400},
    {"name":"slow:1b","total":1000,"steps":20,"delay_ms":300},
    {"name":"broken:1b","total":1000,"steps":1,"error":"max retries exceeded"}]})"};
  // The address ends in a slash here, while the RawServer tests give it without one. The tests
  // look for the exact path "/api/pull", so the join must not double the slash.
  ManagerProcess manager{
      {.binary = ORVANE_MANAGER_BIN, .env = {{"ORVANE_OLLAMA_URL", server.url() + "/"}}}};
};

// Reads through a raw Connection, piece by piece, because a helper that waits for the whole answer
// could not tell a live relay from one that buffers until the end.
TEST_F(ModelScreen, PullEventsArriveWhileTheServerStillSends) {
  Connection c(manager.port());
  const std::string body = pullBody("llama3:8b");
  c.send("POST /api/ollama/models/pull HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
  const std::string first = c.readSome(5s);
  EXPECT_NE(first.find("data: {\"status\":\"pulling manifest\"}\n\n"), std::string::npos) << first;
  // With no "success" yet, the first event cannot have been held back until the download was over.
  EXPECT_EQ(first.find("success"), std::string::npos) << first;
  const auto sent = lastRequest(server, "/api/pull");
  EXPECT_EQ(sent.at("outcome"), "pending");  // the server has more to send
  EXPECT_EQ(sent.at("body"), R"({"name":"llama3:8b","stream":true})");
  std::string rest;
  // "0\r\n\r\n" is the empty last chunk that ends a chunked body. The text gathered here still has
  // its chunk framing, so the checks below look for fragments and not for the whole body. An empty
  // read fails the test, which keeps the loop from spinning on a dead connection.
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    const std::string more = c.readSome(10s);
    ASSERT_FALSE(more.empty()) << rest;
    rest += more;
  }
  EXPECT_NE(rest.find("\"completed\":1000"), std::string::npos) << rest;
  EXPECT_NE(rest.find("data: {\"status\":\"success\"}\n\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("data: {\"status\":\"done\"}\n\n"), std::string::npos) << rest;
}

TEST_F(ModelScreen, PullAlwaysEndsWithDone) {
  struct Case {
    const char* model;
    std::vector<std::string> tail;  // the last events
    // Counts every event, the closing "done" included: broken:1b gives 4, of which the last 2 are
    // compared with tail.
    std::size_t count;
  };
  for (const Case& c : {
           Case{"qwen:4b", {R"({"status":"success"})", R"({"status":"done"})"}, 8},
           Case{"broken:1b", {R"({"error":"max retries exceeded"})", R"({"status":"done"})"}, 4},
           Case{"unknown:1b",
                {R"({"status":"pulling manifest"})",
                 R"({"error":"pull model manifest: file does not exist"})", R"({"status":"done"})"},
                3},
       }) {
    SCOPED_TRACE(c.model);
    const HttpResponse r = pull(pullBody(c.model));
    // Failed pulls answer 200 as well; the failure travels as an event in the stream.
    EXPECT_EQ(r.status, 200);
    const auto got = events(r.body);
    // Must be an ASSERT: the next line steps back tail.size() events from the end, which is only
    // valid when there are that many.
    ASSERT_EQ(got.size(), c.count) << r.body;
    EXPECT_EQ(std::vector<std::string>(got.end() - c.tail.size(), got.end()), c.tail) << r.body;
    EXPECT_EQ(got.front(), R"({"status":"pulling manifest"})");
  }
}

TEST_F(ModelScreen, BrowserLeavingDoesNotStopTheDownload) {
  {
    Connection c(manager.port());
    const std::string body = pullBody("qwen:4b");
    c.send("POST /api/ollama/models/pull HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(c.readHead());
    // Waiting for the first event makes sure the download is under way at the model server before
    // the connection is dropped.
    ASSERT_NE(c.readSome(5s).find("pulling manifest"), std::string::npos);
  }  // the browser goes away
  std::string outcome;
  // Polls for up to 300 x 50 ms, about 15 seconds, and stops as soon as the double reports the
  // end.
  for (int i = 0; i < 300 && outcome != "completed"; ++i) {
    std::this_thread::sleep_for(50ms);
    outcome = std::string(lastRequest(server, "/api/pull").at("outcome").as_string());
  }
  EXPECT_EQ(outcome, "completed");
  // Asks the double directly, not through the manager: the model has to be in its list, not just
  // reported as completed.
  EXPECT_NE(request(server.port(), "GET", "/api/tags").body.find("qwen:4b"), std::string::npos);
}

// Once the browser cannot be written to, the request ends (its thread and
// its connection go) while the model server finishes the download.
TEST_F(ModelScreen, BrowserLeavingLetsTheRequestGo) {
  {
    Connection c(manager.port());
    const std::string body = pullBody("slow:1b");
    c.send("POST /api/ollama/models/pull HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(c.readHead());
    ASSERT_NE(c.readSome(5s).find("pulling manifest"), std::string::npos);
  }
  // The log line must come while the download still runs. Together with the "pending" check after
  // it, this shows that the request ended before the download and not because of it.
  ASSERT_TRUE(manager.waitForLog("POST /api/ollama/models/pull 200 ", 5s)) << manager.log();
  EXPECT_EQ(lastRequest(server, "/api/pull").at("outcome"), "pending");
  std::string outcome;
  // Allows about 20 seconds (400 x 50 ms), since slow:1b has the most steps of the models set up
  // above.
  for (int i = 0; i < 400 && outcome != "completed"; ++i) {
    std::this_thread::sleep_for(50ms);
    outcome = std::string(lastRequest(server, "/api/pull").at("outcome").as_string());
  }
  EXPECT_EQ(outcome, "completed");
}

// Headers only, with no chunk behind them: a server that holds the connection after sending this
// has begun its stream and then says nothing.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";

// The raw bytes of a pull, for tests that must send it without waiting for the answer.
std::string pullRequest(const std::string& name) {
  const std::string body = pullBody(name);
  return "POST /api/ollama/models/pull HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A model server that stays silent ends the download after the idle limit
// (a second here), before its answer or during its stream.
TEST(ModelPull, ASilentServerEndsTheRelay) {
  struct Case {
    const char* name;
    std::string answer;
    // Before the server's headers arrive the manager can still choose its status, so the timeout
    // becomes a 502. Once the stream has begun the status is 200 and the error has to be an event,
    // followed by "done".
    int status;
    std::string body;  // "URL" stands for the server's address
  } cases[] = {
      {"before its answer", "", 502,
       "{\"error\":\"Post \\\"URL/api/pull\\\": i/o timeout: no byte for 1s\"}\n"},
      {"after its headers", kStreamHead, 200,
       "data: {\"error\":\"flux de telechargement interrompu: i/o timeout: no byte for 1s\"}\n\n"
       "data: {\"status\":\"done\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding the connection matters: closing it would test a lost connection instead of the idle
    // limit.
    RawServer server(c.answer, /*hold=*/true);
    ManagerProcess m(
        {.binary = ORVANE_MANAGER_TEST_BIN,
         .env = {{"ORVANE_OLLAMA_URL", server.url()}, {"ORVANE_TEST_PULL_IDLE", "1s"}}});
    Connection conn(m.port());
    conn.send(pullRequest("x:1b"));
    auto r = conn.readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    std::string want = c.body;
    // The port is known only once the server runs, so the address is filled in here. The second
    // case has no "URL" and stays as it is.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, server.url());
    EXPECT_EQ(r->body, want);
  }
}

// Past the downloads allowed at once (two here) a pull is refused with 429
// while every other endpoint still answers; a slot that frees is taken again.
TEST(ModelPull, DownloadsAtOnceAreBounded) {
  RawServer server(kStreamHead, /*hold=*/true);
  // Three seconds of idle limit keep both downloads alive during the refusal checks, yet let them
  // end soon enough to free their slots.
  ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN,
                    .env = {{"ORVANE_OLLAMA_URL", server.url()},
                            {"ORVANE_TEST_MAX_PULLS", "2"},
                            {"ORVANE_TEST_PULL_IDLE", "3s"}}});
  std::vector<std::unique_ptr<Connection>> running;
  for (int i = 0; i < 2; ++i) {
    running.push_back(std::make_unique<Connection>(m.port()));
    running.back()->send(pullRequest("x:1b"));
  }
  // Sending does not mean a slot is taken. Only when the server has answered both, within about 5
  // seconds, is the limit known to be reached.
  for (int i = 0; i < 500 && server.answered() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.answered(), 2);  // both under way, silent
  auto refused = request(m.port(), "POST", "/api/ollama/models/pull", kJson, pullBody("x:1b"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"Trop de telechargements en cours (2 au plus)\"}\n");
  EXPECT_EQ(request(m.port(), "GET", "/api/chat/mode").status, 200);
  // The first two end at the idle limit; then the next one is taken.
  for (auto& c : running) {
    // Reading to the end of each answer waits for the idle limit to finish that download.
    auto r = c->readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  Connection again(m.port());
  again.send(pullRequest("x:1b"));
  // Reaching the server is proof enough that the pull was accepted; its end is not waited for.
  for (int i = 0; i < 500 && server.answered() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.answered(), 3);
}

// A stream that breaks gets an error event before done; one the server ends
// properly, however short, is relayed as it is.
TEST(ModelPull, BrokenStreamSaysSo) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string line = "{\"status\":\"pulling manifest\"}\n";
  char size[16];
  // Chunk sizes are written in hexadecimal: the line has 30 bytes, newline included, so this gives
  // "1e\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", line.size());
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> want;
  };
  // The first answer announces a second chunk of 0x40 (64) bytes, sends 18 of them and closes. The
  // second ends with the zero chunk, so its stream is complete even without a "success".
  const Case cases[] = {
      {"connection lost in a chunk",
       head + size + line + "\r\n40\r\n{\"status\":\"pulling",
       {R"({"status":"pulling manifest"})", "", R"({"status":"done"})"}},
      {"short but complete",
       head + size + line + "\r\n0\r\n\r\n",
       {R"({"status":"pulling manifest"})", R"({"status":"done"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .env = {{"ORVANE_OLLAMA_URL", server.url()}}});
    const HttpResponse r =
        request(m.port(), "POST", "/api/ollama/models/pull", kJson, pullBody("x:1b"));
    EXPECT_EQ(r.status, 200);
    auto got = events(r.body);
    ASSERT_EQ(got.size(), c.want.size()) << r.body;
    // The error event is checked by its fixed opening only, then cleared so that the comparison of
    // the whole list still covers the number and order of events. The size check above keeps
    // got[1] in range.
    if (c.want[1].empty()) {
      EXPECT_TRUE(got[1].starts_with(R"({"error":"flux de telechargement interrompu: )")) << got[1];
      got[1].clear();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ModelScreen, DeleteRemovesTheModel) {
  // The colon is sent as %3A and must be decoded before the name goes into the JSON for the model
  // server, as the body checked below shows.
  const HttpResponse r = request(manager.port(), "DELETE", "/api/ollama/models?name=mistral%3A7b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"model\":\"mistral:7b\",\"status\":\"deleted\"}\n");
  const auto sent = lastRequest(server, "/api/delete");
  EXPECT_EQ(sent.at("body"), R"({"name":"mistral:7b"})");
  EXPECT_EQ(sent.at("content_type"), "application/json");
  EXPECT_EQ(request(server.port(), "GET", "/api/tags").body.find("mistral:7b"), std::string::npos);
}

TEST_F(ModelScreen, RefusedRequests) {
  const std::string required = "{\"error\":\"parametre 'name' requis\"}\n";
  // What the server itself says of a model it does not have.
  const HttpResponse unknown =
      request(server.port(), "DELETE", "/api/delete", kJson, R"({"name":"nope:1b"})");
  // The answer is used below to build the expected text, so the test stops here if the server did
  // not refuse the model.
  ASSERT_EQ(unknown.status, 404);
  struct Case {
    const char* name;
    // A function rather than a ready response, so that each request is sent inside the loop, under
    // its own trace.
    std::function<HttpResponse()> send;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"delete without name",
       [&] { return request(manager.port(), "DELETE", "/api/ollama/models"); }, 400, required},
      {"delete with an empty name",
       [&] { return request(manager.port(), "DELETE", "/api/ollama/models?name="); }, 400,
       required},
      {"delete of an unknown model",
       [&] { return request(manager.port(), "DELETE", "/api/ollama/models?name=nope:1b"); }, 404,
       json::encode(std::map<std::string, std::string>{{"error", unknown.body}}).value() + "\n"},
      {"pull without a body", [&] { return pull(""); }, 400, required},
      {"pull of no JSON", [&] { return pull("name=x"); }, 400, required},
      {"pull of an empty name", [&] { return pull(R"({"name":""})"); }, 400, required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = c.send();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // Set only after the table has run, because from here on every pull at this server fails. The
  // plain text "boom" must come back wrapped as a JSON error.
  server.setScenario(R"({"overrides":[{"route":"POST /api/pull","status":500,"body":"boom"}]})");
  EXPECT_EQ(pull(pullBody("x:1b")).body, "{\"error\":\"boom\"}\n");

  // Nothing is expected to listen on this port, so connecting is refused at once and the manager
  // has to answer 502 itself, naming the call that failed.
  const int closed = freePort();
  ManagerProcess down(
      {.binary = ORVANE_MANAGER_BIN,
       .env = {{"ORVANE_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(closed)}}});
  const HttpResponse r = request(down.port(), "DELETE", "/api/ollama/models?name=x");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"Delete \\\"http://127.0.0.1:" + std::to_string(closed) +
                        "/api/delete\\\": dial tcp 127.0.0.1:" + std::to_string(closed) +
                        ": connect: connection refused\"}\n");
  EXPECT_EQ(request(down.port(), "POST", "/api/ollama/models/pull", kJson, pullBody("x")).status,
            502);
}

// The container part when the engine has no ollama container: a natively
// running server is found by its command line, and nothing else is (the
// shell that runs the probe holds the pattern too). The manager runs in a
// PID namespace of its own, so only its own processes can be found.
TEST(Diagnostic, NativeServerOrNothing) {
  struct Case {
    const char* name;
    const char* docker;  // the engine's client: no container, sometimes a native server started
    bool native;
  };
  // The second script starts sleep under the name "ollama serve" in the background, then fails
  // like the first. Its streams go to /dev/null because a background process that kept the
  // script's output open could make a reader wait for the whole 60 seconds.
  for (const Case& c : {Case{"no model server at all", "exit 1", false},
                        Case{"a native server",
                             "bash -c 'exec -a \"ollama serve\" sleep 60' </dev/null >/dev/null "
                             "2>&1 &\nexit 1",
                             true}}) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.script("docker", c.docker);
    // Stands in for the graphics tool, so the GPU values in the pattern below do not depend on the
    // machine.
    tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
    const int closed = freePort();
    ManagerProcess m({.binary = ORVANE_MANAGER_BIN,
                      .env = {{"ORVANE_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(closed)}},
                      .shadow = {{"/usr/local/sbin", tools.path()}},
                      .pidNamespace = true});
    const HttpResponse r = request(m.port(), "GET", "/api/ollama/diagnostic");
    // The diagnostic answers 200 even with no model server to reach; what is missing shows as null
    // lists and empty fields.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Members in their declared order, the lists of a stopped server null.
    EXPECT_TRUE(std::regex_search(
        r.body,
        std::regex(
            R"re(^\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","container":\{"cpu":"",)re"
            R"re("memory":"[^"]*","memLimit":"","netIO":"","blockIO":"","pids":"[^"]*"\},)re"
            R"re("loadedModels":null,"models":null,"system":\{"memTotal":"[^"]+",)re"
            R"re("memUsed":"[^"]+","memAvailable":"[^"]+","swapTotal":"[^"]*",)re"
            R"re("swapUsed":"[^"]*","gpuName":"NVIDIA GB10","gpuTemp":"45 C",)re"
            R"re("gpuUtil":"12 %","gpuMemUsed":"Unified","gpuMemTotal":"Unified"\}\}\n$)re")))
        << r.body;
    // The pattern above accepts any text for memory and pids, so the two cases are told apart
    // here. For a native server pids holds a label instead of a number, and memory is in whole
    // megabytes, such as "12 MB".
    const auto container = json::parse(r.body)->at("container");
    if (c.native) {
      EXPECT_EQ(container.at("pids"), "service natif");
      EXPECT_TRUE(std::regex_match(std::string(container.at("memory").as_string()),
                                   std::regex(R"(\d+ MB)")))
          << container;
    } else {
      EXPECT_EQ(container.at("pids"), "");
      EXPECT_EQ(container.at("memory"), "");
    }
  }
}

}  // namespace
}  // namespace orvane::testing
