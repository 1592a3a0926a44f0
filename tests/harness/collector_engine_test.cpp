// The assistant's context gathered from the real container engine.
#include <sstream>

#include "tests/harness/engine_fixture.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

// Runs a real manager against the private engine, with its model server replaced by a double, and
// checks what context the manager adds to a chat question. Each test creates containers, asks
// through the manager's HTTP port, then reads either the prompt the double recorded or the
// manager's log of commands. The double's address goes into the manager's environment, so it has
// to be set before the process starts.
class ContextOnEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ManagerOptions options = managerOptions();
    options.env["ORVANE_OLLAMA_URL"] = server.url();
    manager = std::make_unique<ManagerProcess>(options);
  }
  void ask(const std::string& question) {
    // The question is pasted into the JSON unescaped, so it must hold no quote, backslash or line
    // break.
    request(manager->port(), "POST", "/api/chat", {"Content-Type: application/json"},
            R"({"messages":[{"role":"user","content":")" + question + R"("}]})");
  }
  // The question as the model server received it last.
  std::string lastQuestion() {
    std::string text;
    // No early exit: a later chat request overwrites an earlier one, and the result stays empty if
    // none came.
    for (const auto& r : server.requests()) {
      if (r.at("path") != "/api/chat") continue;
      const auto body = json::parse(std::string(r.at("body").as_string()));
      text = std::string(body->at("messages").as_array().back().at("content").as_string());
    }
    return text;
  }

  // Declared before the manager so that it is destroyed after it: the manager never outlives the
  // server it talks to.
  ModelServerDouble server;
  std::unique_ptr<ManagerProcess> manager;
};

TEST_F(ContextOnEngine, EngineSectionsAndTheNamedContainer) {
  ASSERT_EQ(docker("run -d --name db alpine sh -c 'echo base prete; exec sleep 600'").exitCode, 0);
  ASSERT_EQ(docker("run -d --name web alpine sleep 600").exitCode, 0);
  ask("installe mongodb");
  const std::string q = lastQuestion();
  EXPECT_TRUE(q.starts_with("installe mongodb\n\n[CONTEXTE SYSTEME ET DOCKER ACTUEL]\n")) << q;
  EXPECT_NE(q.find("=== Conteneurs actifs ===\nNAMES"), std::string::npos) << q;
  EXPECT_NE(q.find("=== Info Docker ===\n2/2 conteneurs, "), std::string::npos) << q;
  EXPECT_NE(q.find("=== Memoire ===\n"), std::string::npos);
  // "db" occurs in "mongodb": its details follow the context.
  const auto detail = q.find("\n\n[DETAIL DU CONTENEUR 'db' EXISTANT]\n");
  ASSERT_NE(detail, std::string::npos) << q;
  EXPECT_LT(q.find("=== Memoire ==="), detail);
  EXPECT_NE(q.find("=== Conteneur db - Inspect ===\n["), std::string::npos);
  EXPECT_NE(q.find("=== Conteneur db - Stats ===\n{\"BlockIO\""), std::string::npos) << q;
  EXPECT_NE(q.find("=== Conteneur db - Logs ===\nbase prete"), std::string::npos);
  EXPECT_EQ(q.find("Conteneur web"), std::string::npos);
}

TEST_F(ContextOnEngine, CachesSpareTheEngineAndTheSystem) {
  ask("bonjour");
  ask("et maintenant ?");
  // A snapshot taken after two questions; the third one below is not in it.
  const std::string log = manager->log();
  auto count = [&](const std::string& text) {
    std::istringstream in(log);
    int n = 0;
    // Adds 0 or 1 per line, so a line counts once however often it holds the text.
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("| docker ps --format 'table"), 1) << log;
  EXPECT_EQ(count("| free -h 2>/dev/null |"), 1);
  // No keyword: the containers are never listed by name.
  EXPECT_EQ(count("docker ps -a --format '{{.Names}}'"), 0);
  ask("can you run it?");
  EXPECT_TRUE(manager->waitForLog("docker ps -a --format '{{.Names}}'"));
}

TEST_F(ContextOnEngine, FirstListedNameWinsAsTheEngineSpellsIt) {
  // Both names occur in the question once case is ignored, so creation order decides: MongoDB,
  // made last, is listed first.
  ASSERT_EQ(docker("run -d --name db alpine sleep 600").exitCode, 0);
  ASSERT_EQ(docker("run -d --name MongoDB alpine sleep 600").exitCode, 0);
  const std::string first = docker("ps -a --format '{{.Names}}'").out.substr(0, 7);
  ASSERT_EQ(first, "MongoDB");  // newest first
  ask("Configure mongodb");
  EXPECT_NE(lastQuestion().find("[DETAIL DU CONTENEUR 'MongoDB' EXISTANT]"), std::string::npos)
      << lastQuestion();
}

}  // namespace
}  // namespace orvane::testing
