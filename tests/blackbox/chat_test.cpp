// The assistant's endpoints on the real program.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Checks the assistant's routes on a manager whose model server address has nobody listening,
// which covers connection errors along with the routes that need no model server: mode, model
// choice and command execution. One manager is started for the whole suite and shared through a
// static pointer, so its state passes from test to test. A test that changes the mode or the model
// must therefore put the default back before it ends, or tests that expect "dummy" or "mistral:7b"
// would depend on the order of the run.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A manager whose model server does not answer.
class ChatWithoutServer : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The port was free a moment ago and nothing is
  // started on it, so connections to it are expected to be refused.
  static void SetUpTestSuite() {
    manager_ = new ManagerProcess(
        {.binary = ORVANE_MANAGER_BIN,
         .env = {{"ORVANE_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(freePort())}}});
  }
  static void TearDownTestSuite() { delete manager_; }
  static HttpResponse post(const std::string& path, const std::string& body) {
    return request(manager_->port(), "POST", path, kJson, body);
  }
  static ManagerProcess* manager_;
};
ManagerProcess* ChatWithoutServer::manager_ = nullptr;

// The port differs from run to run, so the address is matched up to its colon and the system's own
// error text is left out. The newline count and the closing characters show that the body is one
// complete line.
TEST_F(ChatWithoutServer, ChatAnswersOneErrorLine) {
  auto r = post("/api/chat", R"({"messages":[{"role":"user","content":"bonjour"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with(
      R"({"type":"error","content":"erreur de connexion a Ollama (http://127.0.0.1:)"))
      << r.body;
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1);
  EXPECT_TRUE(r.body.ends_with("\"}\n"));
}

TEST_F(ChatWithoutServer, ChatRequestErrors) {
  auto bad = post("/api/chat", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":"Corps de requete invalide: )")) << bad.body;
  // An empty list, a missing member and null all count as "no message" and get the same answer.
  for (const char* body : {R"({"messages":[]})", "{}", R"({"messages":null})"}) {
    auto empty = post("/api/chat", body);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "{\"error\":\"Au moins un message requis\"}\n") << body;
  }
  // A body of zero bytes is a parse error (EOF), not a request without messages, so its text
  // differs from that for "{}".
  EXPECT_EQ(post("/api/chat", "").body, "{\"error\":\"Corps de requete invalide: EOF\"}\n");
}

// An unreachable server is a normal answer for the status route, 200 with available false, but a
// failure for the model list, 503 in plain text.
TEST_F(ChatWithoutServer, StatusAndModelList) {
  auto status = request(manager_->port(), "GET", "/api/chat/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with(R"({"available":false,"message":"Ollama inaccessible: )"))
      << status.body;
  EXPECT_TRUE(status.body.ends_with("\",\"model\":\"mistral:7b\"}\n"));
  auto models = request(manager_->port(), "GET", "/api/chat/models");
  EXPECT_EQ(models.status, 503);
  EXPECT_EQ(models.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(models.body.starts_with("Ollama inaccessible: ")) << models.body;
}

// The value is case-sensitive and the member name is not: "EXPERT" is refused, while "Mode" is
// accepted as the key. Reading the mode after the refusal shows that it left the setting alone.
TEST_F(ChatWithoutServer, ModeRules) {
  auto get = [] { return request(manager_->port(), "GET", "/api/chat/mode").body; };
  EXPECT_EQ(get(), "{\"mode\":\"dummy\"}\n");
  auto upper = post("/api/chat/mode", R"({"mode":"EXPERT"})");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(upper.body, "{\"error\":\"Mode invalide: EXPERT (dummy ou expert attendu)\"}\n");
  EXPECT_EQ(get(), "{\"mode\":\"dummy\"}\n");
  auto expert = post("/api/chat/mode", R"({"Mode":"expert"})");
  EXPECT_EQ(expert.body, "{\"message\":\"Mode change en expert\",\"mode\":\"expert\"}\n");
  EXPECT_EQ(get(), "{\"mode\":\"expert\"}\n");
  // Back to the default, for the tests that share this manager.
  EXPECT_EQ(post("/api/chat/mode", R"({"mode":"dummy"})").status, 200);
  EXPECT_EQ(get(), "{\"mode\":\"dummy\"}\n");
}

TEST_F(ChatWithoutServer, ModelChoice) {
  // Broken JSON is not told apart from a missing or empty model: all three get the same plain-text
  // answer.
  for (const char* body : {R"({"model":""})", "nope", "{}"}) {
    auto r = post("/api/chat/model", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "model requis\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto ok = post("/api/chat/model", R"({"model":"llama3:8b"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, "{\"model\":\"llama3:8b\",\"status\":\"ok\"}\n");
  // The choice takes effect without the model server being asked, and the status shows it even
  // while that server is unreachable.
  EXPECT_NE(
      request(manager_->port(), "GET", "/api/chat/status").body.find("\"model\":\"llama3:8b\""),
      std::string::npos);
  // Restores the model that the status test expects.
  post("/api/chat/model", R"({"model":"mistral:7b"})");
}

// Separates two kinds of failure. A command that ran and failed is a 200 with its exit code, here
// 2 from ls for a missing path; a command refused before it ran is a 403. Spaces around an
// accepted command are trimmed, while a refusal quotes the command as it was sent.
TEST_F(ChatWithoutServer, ExecuteValidatesThenRuns) {
  auto ok = post("/api/chat/execute", R"({"command":"  echo bonjour  "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with(
      R"({"command":"echo bonjour","exitCode":0,"stdout":"bonjour\n","stderr":"",)"))
      << ok.body;
  auto failing = post("/api/chat/execute", R"({"command":"ls /nonexistent-folder"})");
  EXPECT_EQ(failing.status, 200);
  EXPECT_NE(failing.body.find("\"exitCode\":2,"), std::string::npos) << failing.body;
  EXPECT_NE(failing.body.find("\"success\":false}"), std::string::npos);
  auto refused = post("/api/chat/execute", R"({"command":"sudo -i"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "{\"command\":\"sudo -i\",\"error\":\"commande rejetee: commande non autorisee: "
            "sudo-shell-blocked\","
            "\"success\":false}\n");
  auto blank = post("/api/chat/execute", R"({"command":"   "})");
  EXPECT_EQ(blank.status, 403);
  EXPECT_EQ(
      blank.body,
      "{\"command\":\"   \",\"error\":\"commande rejetee: commande vide\",\"success\":false}\n");
  // A NUL byte would end the text bash sees before what the validator judged.
  const std::string marker = manager_->scratch() + "/ran";
  auto nul =
      post("/api/chat/execute", R"({"command":"echo touch )" + marker + R"( | bash\u0000"})");
  EXPECT_EQ(nul.status, 403);
  EXPECT_EQ(nul.body, "{\"command\":\"echo touch " + marker +
                          " | bash\\u0000\",\"error\":\"commande rejetee: octet nul interdit dans "
                          "la commande\",\"success\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto missing = post("/api/chat/execute", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"Commande requise\"}\n");
  // Refusals are logged too, with the command and the reason.
  EXPECT_TRUE(
      manager_->waitForLog("] REJECTED | sudo -i | commande non autorisee: sudo-shell-blocked"));
}

}  // namespace
}  // namespace orvane::testing
