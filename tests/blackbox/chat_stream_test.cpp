// The assistant's chat against the model-server double: streaming token by
// token, the shapes a server's stream can take, errors, cancellation, the
// system prompt of each mode and the context added to the question.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Plays both sides of a running manager: the tests are its HTTP client, and a scripted double is
// the model server behind it. A fixture test sets a scenario, sends a question and compares the
// reply with the expected text. The double's request log then shows what the manager sent on and
// how the exchange ended. The scenario has to be in place before the request it shapes, and a mode
// or model chosen through the manager holds for the later requests of that test. The write-limit
// test builds its own pair of processes because it needs another binary and another environment.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// The question is pasted in without escaping, so a quote, backslash or raw newline in it would
// break the JSON. Tests that need other roles or several messages write the body out themselves.
std::string chatBody(const std::string& question) {
  return R"({"messages":[{"role":"user","content":")" + question + R"("}]})";
}

class ChatStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double is already running here, since members are built before SetUp, so its address is
    // known. The slash added to the URL makes these tests cover a configured address that ends in
    // one; the write-limit test passes the address without it.
    manager = std::make_unique<ManagerProcess>(ManagerOptions{
        .binary = ORVANE_MANAGER_BIN, .env = {{"ORVANE_OLLAMA_URL", server.url() + "/"}}});
  }
  HttpResponse chat(const std::string& body) {
    return request(manager->port(), "POST", "/api/chat", kJson, body);
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    return request(manager->port(), "POST", path, kJson, body);
  }
  // The body the manager sent to the model server in its last chat.
  boost::json::object lastChatSent() {
    // Keeps overwriting the result while walking the log, so the latest chat wins and status or
    // model-list requests are skipped. With no chat in the log the object stays empty, and a
    // caller's at() then throws.
    boost::json::object found;
    for (const auto& r : server.requests()) {
      if (r.at("path") == "/api/chat")
        found = json::parse(std::string(r.at("body").as_string()))->as_object();
    }
    return found;
  }
  // Same walk as lastChatSent, but for the outcome the double noted. The tests rely on two values:
  // "pending" while the answer is still going out and "cancelled" when the manager dropped the
  // request. An empty string means that no chat has arrived.
  std::string lastChatOutcome() {
    std::string outcome;
    for (const auto& r : server.requests()) {
      if (r.at("path") == "/api/chat") outcome = std::string(r.at("outcome").as_string());
    }
    return outcome;
  }

  // Declared before the manager so that it is destroyed after it: members go in reverse order, and
  // the manager never outlives the server it talks to.
  ModelServerDouble server;
  std::unique_ptr<ManagerProcess> manager;
};

// Uses a raw connection because request() hands back a whole response, while this test has to look
// at the stream halfway. With 400 ms between tokens, a manager that collected the answer before
// sending it would deliver "Un" and " trois" together and fail the checks on the first read.
TEST_F(ChatStream, TokensReachTheClientWhileTheServerStillAnswers) {
  server.setScenario(R"({"chat":[{"tokens":["Un"," deux"," trois"],"delay_ms":400}]})");
  Connection c(manager->port());
  const std::string body = chatBody("bonjour");
  c.send("POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("Connection"), "keep-alive");
  EXPECT_EQ(head->header("X-Content-Type-Options"), "nosniff");
  const std::string first = c.readSome(5s);
  EXPECT_NE(first.find(R"({"type":"token","content":"Un"})"), std::string::npos) << first;
  EXPECT_EQ(first.find("trois"), std::string::npos);
  EXPECT_EQ(lastChatOutcome(), "pending");  // the server is still answering
  std::string rest;
  // The zero-length chunk "0\r\n\r\n" marks the end of a chunked body. An empty read fails the
  // test at once, so a stream that stops early cannot keep this loop turning.
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    const std::string more = c.readSome(5s);
    ASSERT_FALSE(more.empty());
    rest += more;
  }
  EXPECT_NE(rest.find(R"({"type":"token","content":" trois"})"), std::string::npos);
  EXPECT_NE(rest.find(R"({"type":"done","content":""})"), std::string::npos);
}

TEST_F(ChatStream, ShapesOfTheServersStream) {
  struct Case {
    std::string name, rule, want;
  } cases[] = {
      {"plain", R"({"tokens":["Bon","jour"]})",
       "{\"type\":\"token\",\"content\":\"Bon\"}\n{\"type\":\"token\",\"content\":\"jour\"}\n"
       "{\"type\":\"done\",\"content\":\"\"}\n"},
      {"no done line", R"({"tokens":["Bon","jour"],"done":false})",
       "{\"type\":\"token\",\"content\":\"Bon\"}\n{\"type\":\"token\",\"content\":\"jour\"}\n"},
      {"broken and empty lines", R"({"tokens":["a"],"junk_lines":["","{broken","[1,2]","  "]})",
       "{\"type\":\"token\",\"content\":\"a\"}\n{\"type\":\"done\",\"content\":\"\"}\n"},
      {"content on the done line",
       R"({"tokens":["Voici :\n"],"done_content":"```bash\nls -la\n```"})",
       "{\"type\":\"token\",\"content\":\"Voici "
       ":\\n\"}\n{\"type\":\"done\",\"content\":\"\",\"commands\":[\"ls -la\"]}\n"},
      {"commands across tokens",
       R"({"tokens":["```bash\n$ docker pull nginx\n","docker run -d -p 8080:80 nginx\n```\nCMD: docker ps"]})",
       "{\"type\":\"token\",\"content\":\"```bash\\n$ docker pull nginx\\n\"}\n"
       "{\"type\":\"token\",\"content\":\"docker run -d -p 8080:80 nginx\\n```\\nCMD: docker "
       "ps\"}\n"
       "{\"type\":\"done\",\"content\":\"\",\"commands\":[\"docker pull nginx \\u0026\\u0026 "
       "docker run -d -p 8080:80 "
       "nginx\",\"docker ps\"]}\n"},
  };
  for (const auto& c : cases) {
    // The rule is wrapped as the sole entry of the chat list. The same manager serves all the
    // cases, so nothing from one answer may leak into the next.
    server.setScenario(R"({"chat":[)" + c.rule + "]}");
    auto r = chat(chatBody("question"));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

// A failure of the model server is reported inside the body: the manager still answers 200, but as
// text/plain instead of x-ndjson. The server's own JSON body is quoted within the content string,
// hence the doubled escaping.
TEST_F(ChatStream, ServerErrorsBecomeOneErrorLine) {
  server.setScenario(R"({"chat":[{"status":500,"body":{"error":"out of memory"}}]})");
  auto r = chat(chatBody("x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"type\":\"error\",\"content\":\"erreur Ollama (HTTP 500): {\\\"error\\\":\\\"out of "
            "memory\\\"}\"}\n");

  // A model the server lacks: accepted by the manager, refused by the server.
  server.setScenario("{}");
  // Choosing a model does not require that the server has it. The choice is accepted, the status
  // then reports the server as available with the model not found, and the 404 appears when a chat
  // is tried.
  EXPECT_EQ(post("/api/chat/model", R"({"model":"absent:1b"})").status, 200);
  EXPECT_NE(
      request(manager->port(), "GET", "/api/chat/status")
          .body.find(
              R"("available":true,"message":"Ollama accessible, modele absent:1b non trouve")"),
      std::string::npos);
  auto missing = chat(chatBody("x"));
  EXPECT_TRUE(missing.body.starts_with(R"({"type":"error","content":"erreur Ollama (HTTP 404): )"))
      << missing.body;
  // One newline in the whole body means one line, so no token or done line follows the error.
  EXPECT_EQ(std::count(missing.body.begin(), missing.body.end(), '\n'), 1);
}

// The second token has 1100 * 1024 = 1,126,400 characters, and the manager refuses a line of that
// length. What came before it is kept: "ok" has already been passed on, then the error line closes
// the stream with no done line after it.
TEST_F(ChatStream, ALineTooLongEndsTheStream) {
  server.setScenario(R"({"chat":[{"tokens":["ok",")" + std::string(1100 * 1024, 'x') + R"("]}]})");
  auto r = chat(chatBody("x"));
  EXPECT_EQ(r.body,
            "{\"type\":\"token\",\"content\":\"ok\"}\n{\"type\":\"error\",\"content\":\"bufio."
            "Scanner: token too long\"}\n");
}

TEST_F(ChatStream, ADashboardThatLeavesEndsTheServersAnswer) {
  server.setScenario(R"({"chat":[{"tokens":["a","b","c","d","e","f","g","h"],"delay_ms":300}]})");
  {
    // The connection lives in its own block so that leaving the block drops it in mid-answer.
    // Reading one piece first proves that the stream had started, so the outcome checked below is
    // that of a chat under way.
    Connection c(manager->port());
    const std::string body = chatBody("x");
    c.send("POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    ASSERT_TRUE(c.readHead());
    ASSERT_FALSE(c.readSome(5s).empty());
  }
  std::string outcome;
  // The assignment sits inside the condition, so outcome holds the latest reading when the loop
  // ends. It polls for about 2 s at most, as the manager needs a moment to notice that its client
  // has gone.
  for (int i = 0; i < 100 && (outcome = lastChatOutcome()) == "pending"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcome, "cancelled");
}

// Ten tokens 300 ms apart need about 3 s, well over the 1 s limit set through the environment, so
// the stream is cut while tokens are still due.
TEST(ChatStreamLimits, AStreamCannotOutlastTheWriteLimit) {
  ModelServerDouble server(
      R"({"chat":[{"tokens":["a","b","c","d","e","f","g","h","i","j"],"delay_ms":300}]})");
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_TEST_BIN,
       .env = {{"ORVANE_OLLAMA_URL", server.url()}, {"ORVANE_TEST_WRITE_TIMEOUT", "1s"}}});
  Connection c(m.port());
  const std::string body = chatBody("x");
  c.send("POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  std::string received;
  // Gathers whatever arrives until the manager closes the connection. The count bounds the loop,
  // so a stream that never closes fails the next check instead of hanging the test.
  for (int i = 0; i < 100 && !c.waitClosed(50ms); ++i) received += c.readSome(50ms);
  // The first write after the limit fails: the stream ends without "done",
  // and the request to the model server is cancelled with it.
  EXPECT_TRUE(c.waitClosed(0ms));
  EXPECT_EQ(received.find("done"), std::string::npos) << received;
  std::string outcome;
  for (int i = 0; i < 100; ++i) {
    for (const auto& req : server.requests()) {
      if (req.at("path") == "/api/chat") outcome = std::string(req.at("outcome").as_string());
    }
    // Leaves the outer loop as soon as the double has settled the outcome. The connection can
    // close a little before the double sees its own request dropped.
    if (outcome != "pending") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(outcome, "cancelled");
}

// Compares the two prompts of one manager, before and after the mode is switched. Each must hold
// its own mode section and not the other's.
TEST_F(ChatStream, SystemPromptFollowsTheMode) {
  chat(chatBody("x"));
  auto sent = lastChatSent();
  EXPECT_EQ(sent.at("model"), "mistral:7b");
  EXPECT_EQ(sent.at("stream"), true);
  // A reference into sent, which therefore has to stay a named variable for as long as system is
  // used.
  const auto& system = sent.at("messages").as_array().at(0).as_object();
  EXPECT_EQ(system.at("role"), "system");
  const std::string safe(system.at("content").as_string());
  EXPECT_TRUE(safe.starts_with(
      "Tu es un assistant administrateur systeme expert pour un serveur Ubuntu 24.04 ARM64"));
  EXPECT_NE(safe.find("PROTECTION SYSTEME ACTIVE (mode securise) :"), std::string::npos);
  EXPECT_NE(
      safe.find(
          "Les ports standards a eviter : 8100 (orvane-manager), 8888 (wssh), 11434 (ollama)"),
      std::string::npos);
  EXPECT_EQ(safe.find("MODE EXPERT ACTIVE"), std::string::npos);

  post("/api/chat/mode", R"({"mode":"expert"})");
  chat(chatBody("x"));
  const auto sentExpert = lastChatSent();
  const std::string expert(sentExpert.at("messages").as_array().at(0).at("content").as_string());
  EXPECT_NE(expert.find("MODE EXPERT ACTIVE :"), std::string::npos);
  EXPECT_EQ(expert.find("PROTECTION SYSTEME ACTIVE"), std::string::npos);
  // Everything before the mode section must be identical. The finds above matter here: if a
  // heading were absent, find would give npos and substr would return the whole prompt.
  EXPECT_EQ(expert.substr(0, expert.find("MODE EXPERT")),
            safe.substr(0, safe.find("PROTECTION SYSTEME")));
}

// The system message takes index 0, so the messages of the request start at 1. Four cases follow:
// two questions, an assistant message after the question, an execution result, and no question at
// all.
TEST_F(ChatStream, ContextGoesToTheLastUserQuestionOnly) {
  auto contents = [&] {
    // The object is kept in a variable because the loop below walks an array inside it; looping
    // straight over a temporary would leave that array dangling before C++23.
    const auto sent = lastChatSent();
    std::vector<std::string> out;
    for (const auto& m : sent.at("messages").as_array())
      out.emplace_back(m.at("content").as_string());
    return out;
  };
  const std::string marker = "\n\n[CONTEXTE SYSTEME ET DOCKER ACTUEL]\n";

  chat(
      R"({"messages":[{"role":"user","content":"premiere"},{"role":"assistant","content":"reponse"},)"
      R"({"role":"user","content":"seconde"}]})");
  auto sent = contents();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], "premiere");
  EXPECT_EQ(sent[2], "reponse");
  EXPECT_TRUE(sent[3].starts_with("seconde" + marker)) << sent[3];
  EXPECT_NE(sent[3].find("=== Memoire ===\n"), std::string::npos);

  // The last user message need not be the last message: the context still goes to index 1, and the
  // assistant's "fin" after it is left as it was.
  chat(
      R"({"messages":[{"role":"user","content":"question"},{"role":"assistant","content":"fin"}]})");
  sent = contents();
  EXPECT_TRUE(sent[1].starts_with("question" + marker));
  EXPECT_EQ(sent[2], "fin");

  // A user message that carries an execution result goes through unchanged, even though it is the
  // last one from the user.
  chat(R"({"messages":[{"role":"user","content":"[RESULTAT EXECUTION - SUCCES] lance ollama"}]})");
  EXPECT_EQ(contents()[1], "[RESULTAT EXECUTION - SUCCES] lance ollama");

  // With no user message there is nowhere to put the context. None is added and no message is
  // invented, so the server gets the system prompt and "seul".
  chat(R"({"messages":[{"role":"assistant","content":"seul"}]})");
  sent = contents();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "seul");
}

// The model counts as present when the list holds a longer tag, "mistral:7b-instruct", or the bare
// name "mistral". A list that is not JSON still proves that the server answers, so available stays
// true; an HTTP 500 makes it false.
TEST_F(ChatStream, AvailabilityAndModelList) {
  struct Case {
    std::string scenario, status;
  } cases[] = {
      {R"({"models":[{"name":"mistral:7b-instruct","size":1}]})",
       R"({"available":true,"message":"Modele mistral:7b disponible","model":"mistral:7b"})"},
      {R"({"models":[{"name":"mistral","size":1}]})",
       R"({"available":true,"message":"Modele mistral:7b disponible","model":"mistral:7b"})"},
      {R"({"models":[]})",
       R"({"available":true,"message":"Ollama accessible, modele mistral:7b non trouve","model":"mistral:7b"})"},
      {R"({"overrides":[{"route":"GET /api/tags","status":200,"body":"pas du JSON"}]})",
       R"({"available":true,"message":"Ollama accessible, modeles inconnus","model":"mistral:7b"})"},
      {R"({"overrides":[{"route":"GET /api/tags","status":500,"body":"panne"}]})",
       R"({"available":false,"message":"Ollama HTTP 500","model":"mistral:7b"})"},
  };
  for (const auto& c : cases) {
    server.setScenario(c.scenario);
    EXPECT_EQ(request(manager->port(), "GET", "/api/chat/status").body, c.status + "\n")
        << c.scenario;
  }

  // No models must give an empty array rather than null.
  server.setScenario(R"({"models":[]})");
  auto empty = request(manager->port(), "GET", "/api/chat/models");
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"current\":\"mistral:7b\",\"models\":[]}\n");
  // The size 4661224676 is above 4294967295, so it would not survive a 32-bit integer on its way
  // through the manager.
  server.setScenario(
      R"({"models":[{"name":"llama3:8b","size":4661224676,"modified_at":"2025-06-01T10:00:00Z"}]})");
  EXPECT_EQ(request(manager->port(), "GET", "/api/chat/models").body,
            "{\"current\":\"mistral:7b\",\"models\":[{\"name\":\"llama3:8b\",\"size\":4661224676,"
            "\"modified_at\":\"2025-06-01T10:00:00Z\"}]}\n");
  // Unlike the status route, which describes a failure in its JSON, the model list turns it into a
  // 503 with a plain-text body.
  server.setScenario(R"({"overrides":[{"route":"GET /api/tags","status":500,"body":"panne"}]})");
  auto failing = request(manager->port(), "GET", "/api/chat/models");
  EXPECT_EQ(failing.status, 503);
  EXPECT_EQ(failing.body, "Ollama HTTP 500\n");
}

}  // namespace
}  // namespace orvane::testing
