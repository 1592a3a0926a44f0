// The doubles as their users see them: the model-server double started as a
// child process on a free port and driven over real sockets, its command line
// and the GPU tool run through links named like the real programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "common/process.h"
#include "common/strings.h"
#include "tests/doubles/humanize.h"
#include "tests/doubles/locate.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"

namespace orvane::doubles {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Connection;
using orvane::testing::HttpResponse;
using orvane::testing::TempDir;

// One program serves both ways of starting it: ServerProcess passes "ollama" as the first
// argument, while linkTools lets the name of the link pick the tool. The path is fixed when the
// tests are built.
constexpr const char* kBinary = ORVANE_DOUBLE_BIN;

// The stream is a temporary, so the text is flushed and the file closed before the function
// returns; tests send a request right after a rewrite and count on that. Existing content is
// replaced, not appended to.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

// A folder of fake tools: links named like the real programs.
void linkTools(const std::string& dir) {
  for (const char* name : {"ollama", "nvidia-smi"}) {
    // create_symlink throws if the name exists already, so dir must not hold the links yet.
    std::filesystem::create_symlink(kBinary, dir + "/" + name);
  }
}

// "orvane-double ollama serve" on a free port, stopped with SIGTERM (as a
// container engine would) when the object goes.
class ServerProcess {
 public:
  // Returns once the double has announced its port, so a test can connect straight away without
  // retrying. A double that exits early or prints something else first ends in an exception
  // carrying what it printed.
  explicit ServerProcess(const std::string& scenarioPath) {
    int fds[2];
    // With O_CLOEXEC neither pipe end stays open in the double under its own number; what it keeps
    // is the copy that adddup2 places on descriptor 2, which does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stderr_.reset(fds[0]);
    UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    // Port 0 lets the kernel choose a free port, which avoids the gap between finding one and
    // binding it. The choice is learnt from the announcement below.
    std::vector<std::string> args = {kBinary,       "ollama",     "serve",     "--listen",
                                     "127.0.0.1:0", "--scenario", scenarioPath};
    // The pointers lead into the strings of args, so args must stay alive and unchanged until
    // posix_spawn has returned. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The double gets this environment instead of the test's own, so an OLLAMA_HOST set in the
    // developer's shell cannot reach it.
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    // The error comes back as the return value, not through errno.
    const int rc = posix_spawn(&pid_, kBinary, &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start the double");
    // The parent's write end has to be closed before the read loop. Otherwise a double that dies
    // silently would never produce an end of file, and the loop below would block forever.
    writeEnd.reset();

    // The double announces its port: "Listening on 127.0.0.1:PORT (version X)".
    std::string line;
    // Read one byte at a time up to the first newline, or to the end of file if the double exits
    // before printing one.
    char c;
    while (line.find('\n') == std::string::npos && ::read(stderr_.get(), &c, 1) == 1) line += c;
    const auto colon = line.find("127.0.0.1:");
    if (colon == std::string::npos) throw std::runtime_error("the double did not start: " + line);
    port_ = std::stoi(line.substr(colon + 10));
  }

  // Asks politely first, polls for up to 500 x 10 ms = 5 s, then kills. Whichever way it ends, the
  // child is reaped here, so no zombie outlives the object.
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // Zero means the child is still running. If the loop has already reaped it, this call returns
    // -1 instead, and the pid, which the system may reuse, is not signalled again.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // A non-fatal failure, since gtest's fatal assertions cannot be used in a destructor. It
      // marks the running test as failed while the clean-up carries on.
      ADD_FAILURE() << "the double ignored SIGTERM";
    }
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  // Kept for as long as the object lives, although nothing is read after the first line: once the
  // read end is closed, a later write by the double to its standard error would raise SIGPIPE.
  UniqueFd stderr_;
};

std::string postRequest(std::string_view path, std::string_view body) {
  // Written by hand for tests that read the answer piece by piece through a Connection.
  // Content-Length counts bytes, and "Connection: close" asks the server to end the connection
  // after the answer, which gives the reader an end to wait for.
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Throws on bad JSON, which gtest reports as a failure of the test. The value is returned by copy,
// so a caller must not keep a reference into the result of a call it has not stored.
boost::json::value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + std::string(text));
  return *v;
}

std::vector<std::string> lines(std::string_view body) {
  std::vector<std::string> out;
  for (auto piece : text::split(body, "\n")) out.emplace_back(piece);
  // Drops the empty piece after the final newline but keeps empty lines further up: "a\n\nb\n"
  // gives "a", "", "b". ChatStreamShapes needs those to see its empty junk line.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The pieces are pasted in without escaping, so model and message must not contain quotes or
// backslashes. extra is added after the messages array and has to bring its own leading comma, as
// in ,"stream":false.
std::string chatBody(std::string_view model, std::string_view message, std::string extra = "") {
  return R"({"model":")" + std::string(model) +
         R"(","messages":[{"role":"system","content":"be brief"},{"role":"user","content":")" +
         std::string(message) + R"("}])" + extra + "}";
}

// gtest builds a new fixture for each test, so a test has its own folder, its own server and an
// empty request log. Nothing runs until start() is called; port(), get(), post() and outcomeOf()
// need it first, because server_ is null until then.
class DoubleTest : public ::testing::Test {
 protected:
  void start(std::string_view scenario) {
    // The file must exist before the double is launched with its path. It also stays in use
    // afterwards: FollowsTheScenarioFileAndOverrides rewrites it while the server runs.
    writeFile(scenarioPath(), scenario);
    server_ = std::make_unique<ServerProcess>(scenarioPath());
  }
  std::string scenarioPath() const { return dir_.path() + "/scenario.json"; }
  int port() const { return server_->port(); }

  HttpResponse get(std::string_view path) { return orvane::testing::request(port(), "GET", path); }
  HttpResponse post(std::string_view path, std::string_view body) {
    return orvane::testing::request(port(), "POST", path, {"Content-Type: application/json"}, body);
  }

  // The outcome recorded for the last request to path, once it is known.
  std::string outcomeOf(std::string_view path) {
    // Polls because the server may settle an outcome after the client has left: up to 500 rounds
    // with 20 ms pauses, about 10 s. A path that was not recorded gives an empty string at once,
    // not "pending".
    for (int i = 0; i < 500; ++i) {
      // Held in a variable because the range-for below walks an array inside it; looping over a
      // temporary would leave the references dangling.
      const auto log = parse(get("/__double/requests").body);
      std::string outcome;
      for (const auto& r : log.at("requests").as_array()) {
        // No break on a match: later entries overwrite earlier ones, so the last request to the
        // path decides.
        if (r.at("path").as_string() == path) outcome = r.at("outcome").as_string().c_str();
      }
      if (outcome != "pending") return outcome;
      std::this_thread::sleep_for(20ms);
    }
    return "pending";
  }

  // Declared before server_ and therefore destroyed after it: the double has stopped by the time
  // the folder with its scenario file goes.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// --- the HTTP API --------------------------------------------------------------

TEST_F(DoubleTest, ListsInstalledAndLoadedModelsAndVersion) {
  start(R"({"version":"0.9.1",
            "models":[{"name":"mistral:7b","size":4113301824,"modified_at":"2025-01-02T03:04:05Z",
                       "digest":"f974a74358d62a017b37c6f424fcdf2744ca02926c4f952513ddf474b2fa5091"},
                      {"name":"llama3:8b","size":4661224676}],
            "loaded":[{"name":"mistral:7b","size":5137025024,"size_vram":2568512512,
                       "expires_at":"2030-01-01T00:00:00Z"}]})");

  const auto tags = get("/api/tags");
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(tags.header("Content-Type"), "application/json; charset=utf-8");
  // Copied on purpose: the parsed document is a temporary that is gone at the end of this
  // statement, so a reference to its array would dangle.
  const auto models = parse(tags.body).at("models").as_array();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("name"), "mistral:7b");
  EXPECT_EQ(models[0].at("size"), 4113301824);
  EXPECT_EQ(models[0].at("modified_at"), "2025-01-02T03:04:05Z");
  EXPECT_EQ(std::string_view(models[0].at("digest").as_string()).substr(0, 12), "f974a74358d6");
  EXPECT_EQ(models[1].at("name"), "llama3:8b");
  EXPECT_EQ(models[1].at("digest").as_string().size(), 64u);  // made up when not given

  const auto loaded = parse(get("/api/ps").body).at("models").as_array();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].at("size_vram"), 2568512512);
  EXPECT_EQ(loaded[0].at("expires_at"), "2030-01-01T00:00:00Z");

  EXPECT_EQ(parse(get("/api/version").body).at("version"), "0.9.1");
}

TEST_F(DoubleTest, StreamsChatTokensAsTheyAreProduced) {
  // The 300 ms delay spreads the tokens out, so a first read that already holds the done line can
  // only mean that the answer was buffered.
  start(R"({"chat":[{"tokens":["Un","Deux","Trois"],"delay_ms":300}]})");
  Connection c(port());
  ASSERT_TRUE(c.send(postRequest("/api/chat", chatBody("mistral:7b", "bonjour"))));
  const auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/x-ndjson");

  const std::string first = c.readSome(10s);
  EXPECT_NE(first.find(R"("content":"Un")"), std::string::npos) << first;
  EXPECT_EQ(first.find(R"("done":true)"), std::string::npos) << "the whole stream came at once";

  std::string all = first;
  // An empty piece is taken as the end of the stream.
  for (std::string piece; !(piece = c.readSome(10s)).empty();) all += piece;
  const auto two = all.find(R"("content":"Deux")"), three = all.find(R"("content":"Trois")");
  const auto done = all.find(R"("done":true)");
  ASSERT_NE(done, std::string::npos) << all;
  // These two comparisons also catch missing tokens: find returns npos, the largest value, so a
  // lost "Deux" fails the first and a lost "Trois" fails the second, done being known to exist.
  EXPECT_LT(two, three);
  EXPECT_LT(three, done);
}

// Each line reduced to what a client relies on: a token, the done line, or raw text.
std::vector<std::string> summarize(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& line : lines(body)) {
    auto v = json::parse(line);
    // Junk is kept as it came instead of failing the test: an empty line becomes "raw:" and
    // "{broken" becomes "raw:{broken". A line that does parse as an object must have
    // message.content and done, or at() throws.
    if (!v || !v->is_object()) {
      out.push_back("raw:" + line);
      continue;
    }
    const std::string content(v->at("message").at("content").as_string());
    out.push_back((v->at("done").as_bool() ? "done:" : "token:") + content);
  }
  return out;
}

TEST_F(DoubleTest, ChatStreamShapes) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", R"([{"tokens":["a","b"]}])", {"token:a", "token:b", "done:"}},
      {"no done line", R"([{"tokens":["a","b"],"done":false}])", {"token:a", "token:b"}},
      {"content on the done line",
       R"([{"tokens":["a"],"done_content":"z"}])",
       {"token:a", "done:z"}},
      {"junk between lines",
       R"([{"tokens":["a","b"],"junk_lines":["","{broken"]}])",
       {"token:a", "raw:", "raw:{broken", "token:b", "raw:", "raw:{broken", "done:"}},
      {"first matching rule",
       R"([{"match":"nginx","tokens":["n"]},{"match":"docker",
          "tokens":["d"]},{"tokens":["other"]}])",
       {"token:d", "done:"}},
      {"built-in reply when nothing matches",
       R"([{"match":"nginx","tokens":["n"]}])",
       {"token:Bonjour", "token:,", "token: je", "token: suis", "token: le", "token: double",
        "token: du", "token: serveur", "token:.", "done:"}},
  };
  // One server runs all the cases: it starts with an empty scenario, and each case replaces the
  // chat rules over HTTP instead of restarting it.
  start("{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto put = orvane::testing::request(port(), "PUT", "/__double/scenario", {},
                                              std::string(R"({"chat":)") + c.rules + "}");
    ASSERT_EQ(put.status, 200) << put.body;
    // The message contains "docker" but not "nginx". With three rules the second one therefore
    // wins, ahead of the catch-all after it, and with the nginx rule alone nothing matches and the
    // built-in reply is sent.
    const auto answer = post("/api/chat", chatBody("mistral:7b", "installe docker stp"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(summarize(answer.body), c.expected);
  }
}

TEST_F(DoubleTest, ChatWithoutStreamingAnswersOneObject) {
  start(R"({"chat":[{"tokens":["a","b"],"done_content":"c","delay_ms":10}]})");
  const auto answer = post("/api/chat", chatBody("mistral:7b", "hi", R"(,"stream":false)"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_EQ(lines(answer.body).size(), 1u) << answer.body;
  const auto v = parse(answer.body);
  // Without streaming the tokens and done_content are joined into one message: "a" + "b" + "c".
  EXPECT_EQ(v.at("message").at("content"), "abc");
  EXPECT_EQ(v.at("message").at("role"), "assistant");
  EXPECT_EQ(v.at("done"), true);
}

TEST_F(DoubleTest, ChatFailures) {
  struct Case {
    const char* model;
    const char* message;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"mistral:7b", "please fail", 500, R"({"error":"boom"})"},
      {"mistral:7b", "answer 503 as text", 503, "overloaded"},
      {"gemma:2b", "hello", 404,
       R"({"error":"model \"gemma:2b\" not found, try pulling it first"})"},
  };
  // An object as body is sent as JSON, a string as it stands, without quotes. The 404 case depends
  // on the model's name, not on the message: an unmatched message to mistral:7b gets the built-in
  // reply in ChatStreamShapes.
  start(R"({"chat":[{"match":"fail","status":500,"body":{"error":"boom"}},
                    {"match":"503","status":503,"body":"overloaded"}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto answer = post("/api/chat", chatBody(c.model, c.message));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(DoubleTest, RecordsRequestsAndClientsThatLeave) {
  start(R"({"chat":[{"tokens":["a","b","c","d"],"delay_ms":200}]})");
  EXPECT_EQ(get("/api/version").status, 200);
  {
    Connection c(port());
    ASSERT_TRUE(c.send(postRequest("/api/chat", chatBody("mistral:7b", "hi"))));
    ASSERT_TRUE(c.readHead());
    // Waiting for the first token makes sure the stream has begun. With four tokens 200 ms apart
    // there is still output to come when the closing brace drops the connection, hence
    // "cancelled".
    EXPECT_FALSE(c.readSome(10s).empty());
  }  // gone after the first token

  EXPECT_EQ(outcomeOf("/api/chat"), "cancelled");
  EXPECT_EQ(outcomeOf("/api/version"), "completed");
  const auto log = parse(get("/__double/requests").body).at("requests").as_array();
  ASSERT_EQ(log.size(), 2u);  // the control routes are not recorded
  EXPECT_EQ(log[1].at("method"), "POST");
  EXPECT_EQ(log[1].at("content_type"), "application/json");
  // The body is recorded as text inside the JSON log, so it takes a second parse to look into it.
  EXPECT_EQ(parse(log[1].at("body").as_string()).at("model"), "mistral:7b");

  EXPECT_EQ(orvane::testing::request(port(), "DELETE", "/__double/requests").status, 200);
  EXPECT_TRUE(parse(get("/__double/requests").body).at("requests").as_array().empty());
}

// Each progress line reduced to its status, and its completed count if any.
std::vector<std::string> pullSteps(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& line : lines(body)) {
    const auto v = parse(line).as_object();
    // The order of the tests matters: an error line is reported as such whatever else it holds,
    // and a line with a completed count shows the count instead of its status.
    if (v.contains("error")) {
      out.push_back("error: " + std::string(v.at("error").as_string()));
    } else if (v.contains("completed")) {
      out.push_back(std::to_string(v.at("completed").as_int64()) + "/" +
                    std::to_string(v.at("total").as_int64()));
    } else {
      out.push_back(std::string(v.at("status").as_string()));
    }
  }
  return out;
}

TEST_F(DoubleTest, PullReportsProgressAndInstallsTheModel) {
  struct Case {
    const char* model;
    std::vector<std::string> steps;
    bool installed;
  };
  // The counts follow from total and steps: 1000 in 4 steps advances by 250, 100 in 2 steps by 50.
  // A failed pull still answers 200, since the error arrives as the last line of the stream.
  const Case cases[] = {
      {"llama3:8b",
       {"pulling manifest", "250/1000", "500/1000", "750/1000", "1000/1000",
        "verifying sha256 digest", "writing manifest", "success"},
       true},
      {"broken:1b", {"pulling manifest", "50/100", "100/100", "error: disk full"}, false},
      {"nosuch:1b", {"pulling manifest", "error: pull model manifest: file does not exist"}, false},
  };
  // nosuch:1b is left out on purpose: a model without an entry here fails right after the manifest
  // line.
  start(R"({"pulls":[{"name":"llama3:8b","total":1000,"steps":4,"delay_ms":5},
                     {"name":"broken:1b","total":100,"steps":2,"error":"disk full"}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto answer = post("/api/pull", std::string(R"({"name":")") + c.model + R"("})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(pullSteps(answer.body), c.steps);
    EXPECT_EQ(get("/api/tags").body.find(c.model) != std::string::npos, c.installed);
  }
}

TEST_F(DoubleTest, DeleteRemovesAnInstalledModelOnce) {
  start(R"({"models":[{"name":"mistral:7b","size":1}],"loaded":[{"name":"mistral:7b","size":1}]})");
  const std::string body = R"({"name":"mistral:7b"})";
  EXPECT_EQ(orvane::testing::request(port(), "DELETE", "/api/delete", {}, body).status, 200);
  const auto again = orvane::testing::request(port(), "DELETE", "/api/delete", {}, body);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"model 'mistral:7b' not found"})");
  // Deleting also clears the model from the loaded list, checked on the next line, so /api/ps does
  // not show a model that is no longer installed.
  EXPECT_EQ(get("/api/tags").body, R"({"models":[]})");
  EXPECT_EQ(get("/api/ps").body, R"({"models":[]})");
}

TEST_F(DoubleTest, FollowsTheScenarioFileAndOverrides) {
  start(
      R"({"version":"1.0.0","overrides":[{"route":"GET /api/tags","status":500,"body":"boom"}]})");
  const auto tags = get("/api/tags");
  EXPECT_EQ(tags.status, 500);
  EXPECT_EQ(tags.body, "boom");
  EXPECT_EQ(parse(get("/api/version").body).at("version"), "1.0.0");

  // The new file replaces the whole scenario without a restart: the version changes, and the
  // override that made /api/tags fail is gone because the new text does not repeat it.
  writeFile(scenarioPath(), R"({"version":"2.0.0"})");
  EXPECT_EQ(parse(get("/api/version").body).at("version"), "2.0.0");
  EXPECT_EQ(get("/api/tags").status, 200);

  // A file that cannot be parsed turns into a 500 answer; the double does not go on with the last
  // good scenario, so a typo in a test's scenario shows up.
  writeFile(scenarioPath(), "{not json");
  EXPECT_EQ(get("/api/version").status, 500);
}

// --- the command line ------------------------------------------------------------

process::Outcome runTool(const std::string& dir, const std::string& commandLine,
                         std::vector<std::string> env = {}) {
  // The folder of links comes first, so the doubles win over real programs of the same name in
  // /usr/bin. env was taken by value, and the caller's list is left as it was.
  env.push_back("PATH=" + dir + ":/usr/bin:/bin");
  // Through a shell, as the manager runs them: the tool is found in PATH.
  return process::run({"/bin/sh", {"-c", commandLine}, env, std::nullopt}, Context(),
                      std::chrono::steady_clock::now() + 30s);
}

// Adds the command line to the fixture: the links share dir_ with the scenario file. A test calls
// start() before ollama(), which reads the server's port each time it builds the environment.
class CliTest : public DoubleTest {
 protected:
  void SetUp() override { linkTools(dir_.path()); }
  process::Outcome ollama(const std::string& args) {
    return runTool(dir_.path(), "ollama " + args,
                   {"OLLAMA_HOST=127.0.0.1:" + std::to_string(port())});
  }
};

TEST_F(CliTest, ListAndPsPrintTables) {
  const auto now = std::chrono::system_clock::now();
  // Times are set relative to now with room for a slow run: 15 days is 2 weeks with a day to
  // spare, and 270 s still reads as 4 minutes until 30 s have passed. Exactly 240 s would soon
  // drop to 3.
  start(R"({"models":[{"name":"mistral:7b","size":4113301824,"modified_at":")" +
        formatTimestamp(now - std::chrono::days(15)) +
        R"(","digest":"f974a74358d62a017b37c6f424fcdf2744ca02926c4f952513ddf474b2fa5091"}],
            "loaded":[{"name":"mistral:7b","size":5137025024,"expires_at":")" +
        formatTimestamp(now + 270s) + R"(","digest":"f974a74358d6"}]})");

  const auto list = ollama("list");
  EXPECT_EQ(list.status, 0) << list.stderrText;
  const auto listLines = lines(list.stdoutText);
  ASSERT_EQ(listLines.size(), 2u) << list.stdoutText;
  EXPECT_EQ(text::fields(listLines[0]),
            (std::vector<std::string_view>{"NAME", "ID", "SIZE", "MODIFIED"}));
  // Splitting on blanks makes the check independent of column widths, at the price of "4.1 GB" and
  // "2 weeks ago" becoming several fields. The ID is the first 12 characters of the digest.
  EXPECT_EQ(text::fields(listLines[1]),
            (std::vector<std::string_view>{"mistral:7b", "f974a74358d6", "4.1", "GB", "2", "weeks",
                                           "ago"}));

  const auto ps = ollama("ps");
  EXPECT_EQ(ps.status, 0) << ps.stderrText;
  const auto psLines = lines(ps.stdoutText);
  ASSERT_EQ(psLines.size(), 2u) << ps.stdoutText;
  EXPECT_EQ(text::fields(psLines[0]),
            (std::vector<std::string_view>{"NAME", "ID", "SIZE", "PROCESSOR", "UNTIL"}));
  // The loaded entry gives no size_vram, and the table then shows the model as entirely on the
  // GPU.
  EXPECT_EQ(text::fields(psLines[1]),
            (std::vector<std::string_view>{"mistral:7b", "f974a74358d6", "5.1", "GB", "100%", "GPU",
                                           "4", "minutes", "from", "now"}));
}

TEST_F(CliTest, PullRmAndVersion) {
  start(R"({"version":"0.9.9","pulls":[{"name":"phi3:mini","total":2000}]})");
  struct Case {
    const char* args;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  };
  // The order is part of the test, as the cases share one server: phi3:mini has to be pulled
  // before it can be listed and removed, and the second rm fails because the first one worked.
  const Case cases[] = {
      {"--version", 0, "ollama version is 0.9.9\n", ""},
      {"pull phi3:mini", 0, "", "writing manifest\nsuccess\n"},
      {"list", 0, "phi3:mini", ""},
      {"pull nosuch:1b", 1, "", "Error: pull model manifest: file does not exist\n"},
      {"rm phi3:mini", 0, "deleted 'phi3:mini'\n", ""},
      {"rm phi3:mini", 1, "", "Error: model 'phi3:mini' not found\n"},
      {"frobnicate", 1, "", "Error: unknown command \"frobnicate\" for \"ollama\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = ollama(c.args);
    EXPECT_EQ(run.status, c.status) << run.stderrText;
    // An empty expected text is found at position 0 of whatever was printed, so "" in a case means
    // that this stream is not checked.
    EXPECT_NE(run.stdoutText.find(c.out), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stderrText.find(c.err), std::string::npos) << run.stderrText;
  }
}

TEST_F(CliTest, FindsTheServerFromAFileBesideTheProgram) {
  start(R"({"version":"3.1.4"})");
  // The manager's commands run without OLLAMA_HOST.
  writeFile(dir_.path() + "/ollama.json",
            R"({"host":"http://127.0.0.1:)" + std::to_string(port()) + R"("})");
  // Calls runTool directly because ollama() would set OLLAMA_HOST, and the test would no longer
  // show that the address comes from ollama.json beside the link.
  const auto run = runTool(dir_.path(), "ollama --version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stdoutText, "ollama version is 3.1.4\n");
}

TEST(CliWithoutServer, SaysItCannotConnect) {
  TempDir dir;
  linkTools(dir.path());
  // A port that was just free should have no listener, so connections to it are refused.
  const std::vector<std::string> env = {"OLLAMA_HOST=127.0.0.1:" +
                                        std::to_string(orvane::testing::freePort())};
  for (const char* args : {"list", "ps", "pull mistral:7b", "rm mistral:7b"}) {
    SCOPED_TRACE(args);
    const auto run = runTool(dir.path(), std::string("ollama ") + args, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderrText, "Error: could not connect to ollama app, is it running?\n");
  }
  // Unlike the other commands, --version succeeds without a server and puts its warning on
  // standard output.
  const auto version = runTool(dir.path(), "ollama --version", env);
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.stdoutText.find("Warning: could not connect to a running Ollama instance"),
            std::string::npos);
}

// --- the GPU tool -----------------------------------------------------------------

TEST(NvidiaSmi, AnswersQueriesFromItsConfig) {
  const std::string utilisation =
      "--query-gpu=utilization.gpu,utilization.memory,temperature.gpu,power.draw,clocks.gr,pstate";
  struct Case {
    const char* config;  // nvidia-smi.json beside the link; empty: none
    std::string args;
    int status;
    std::string out;
  };
  // Units follow numbers only: with units 12 becomes "12 %", while [N/A] stays bare and the
  // temperature has none either way. Each configured GPU gives one line, and a field it leaves out
  // takes the default, as the 45 for GPU A. An unknown field exits with 2, a failing driver with
  // 9.
  const Case cases[] = {
      {"", "--query-gpu=name,memory.total,driver_version --format=csv,noheader", 0,
       "NVIDIA GB10, [N/A], 580.95.05\n"},
      {"", utilisation + " --format=csv,noheader,nounits", 0, "12, [N/A], 45, 18.52, 2405, P0\n"},
      {"", utilisation + " --format=csv,noheader", 0, "12 %, [N/A], 45, 18.52 W, 2405 MHz, P0\n"},
      {R"({"gpus":[{"memory.used":1234,"memory.total":8192,"power.draw":"[N/A]"}]})",
       "--query-gpu=memory.used,memory.total,power.draw --format=csv,noheader", 0,
       "1234 MiB, 8192 MiB, [N/A]\n"},
      {R"({"gpus":[{"name":"A"},{"name":"B","temperature.gpu":71}]})",
       "--query-gpu=index,name,temperature.gpu --format=csv,noheader,nounits", 0,
       "0, A, 45\n1, B, 71\n"},
      {"", "--query-gpu=name,driver_version --format=csv", 0,
       "name, driver_version\nNVIDIA GB10, 580.95.05\n"},
      {"", "--query-gpu=name,bogus --format=csv,noheader", 2,
       "Field \"bogus\" is not a valid field to query.\n\n"},
      {R"({"fail":true})", "--query-gpu=name --format=csv,noheader", 9,
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure "
       "that the latest NVIDIA driver is installed and running.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " with " + c.config);
    // A new folder for each case, so that the nvidia-smi.json of one case does not reach the next
    // and linkTools finds no links in its way.
    TempDir dir;
    linkTools(dir.path());
    if (*c.config) writeFile(dir.path() + "/nvidia-smi.json", c.config);
    const auto run = runTool(dir.path(), "nvidia-smi " + c.args);
    EXPECT_EQ(run.status, c.status) << run.stderrText;
    EXPECT_EQ(run.stdoutText, c.out);
  }
}

// --- pure pieces ----------------------------------------------------------------------

TEST(Humanize, SizesAndTimes) {
  // Units go in steps of 1000, not 1024. A decimal appears when it is not zero and the number is
  // small: 4.1 GB, but 2 GB and 13 GB.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {999, "999 B"},
      {1000, "1 KB"},
      {4'113'301'824, "4.1 GB"},
      {2'000'000'000, "2 GB"},
      {13'000'000'001, "13 GB"},
      {274'302'450, "274 MB"},
  };
  for (const auto& [bytes, expected] : sizes) EXPECT_EQ(humanBytes(bytes), expected);

  // A fixed time instead of the clock keeps the expected texts stable.
  const auto now = *parseTimestamp("2025-06-15T12:00:00Z");
  // 14:00 at +02:00 is 12:00 UTC, that is now. 31 May is 15 days back, so 2 whole weeks. The year
  // 2318 is about 106,850 days ahead, more than the roughly 106,752 days that signed 64-bit
  // nanoseconds can count, and must still come out as "Forever".
  const std::pair<const char*, const char*> times[] = {
      {"2025-06-15T11:59:59.5Z", "Less than a second ago"},
      {"2025-06-15T11:59:00Z", "About a minute ago"},
      {"2025-06-15T14:00:00+02:00", "Less than a second ago"},
      {"2025-06-15T09:00:00Z", "3 hours ago"},
      {"2025-06-12T12:00:00Z", "3 days ago"},
      {"2025-05-31T12:00:00Z", "2 weeks ago"},
      {"2025-01-01T00:00:00Z", "5 months ago"},
      {"2025-06-15T12:04:30Z", "4 minutes from now"},
      {"2318-01-01T00:00:00Z", "Forever"},
  };
  for (const auto& [stamp, expected] : times) {
    EXPECT_EQ(humanTime(parseTimestamp(stamp), now, "Never"), expected) << stamp;
  }
  // Text that is not a timestamp yields no time, and humanTime then returns its third argument.
  EXPECT_EQ(humanTime(parseTimestamp("yesterday"), now, "Never"), "Never");
  EXPECT_EQ(formatTimestamp(now), "2025-06-15T12:00:00.000000000Z");
}

TEST(Locate, ReadsOllamaHostLikeTheRealPrograms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1:11434"},
      {"0.0.0.0", "0.0.0.0:11434"},
      {"localhost:8080", "127.0.0.1:8080"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"http://10.0.0.2", "10.0.0.2:80"},
      {"[::1]:7000", "[::1]:7000"},
      {"::1", "[::1]:11434"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parseHost(value).text(), expected) << value;
}

}  // namespace
}  // namespace orvane::doubles
