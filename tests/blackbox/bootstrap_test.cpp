// The start-up bootstrap of the test build, against fakes only (its search
// path is the fakes' folder bound over /usr/local/sbin in the manager's own
// mount namespace), polled through GET /api/bootstrap/status as the
// dashboard does. The container paths on a real engine are in
// tests/harness/bootstrap_engine_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/json.h"
#include "tests/support/bootstrap_fakes.h"
#include "tests/support/bootstrap_watch.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kZeroStatus =
    "{\"running\":false,\"step\":\"\",\"detail\":\"\",\"progress\":0}\n";

ManagerOptions underFakes(const BootstrapFakes& fakes,
                          std::map<std::string, std::string> env = {}) {
  env.emplace("ORVANE_TEST_BOOTSTRAP_PACE", "20ms");
  return {.binary = ORVANE_MANAGER_TEST_BIN, .env = std::move(env), .bootstrapTools = fakes.path()};
}

void allPresent(BootstrapFakes& fakes) {
  fakes.present({"docker", "inxi", "lshw", "lspci", "lsusb", "dmidecode"});
}

bool called(const BootstrapFakes& fakes, const std::string& prefix) {
  for (const auto& c : fakes.calls()) {
    if (c.starts_with(prefix)) return true;
  }
  return false;
}

TEST(Bootstrap, NothingMissingKeepsTheZeroStatusAndStillSeesToTheTerminal) {
  struct Case {
    const char* name;
    bool terminalListening;
    const char* logLine;
  };
  for (const Case& c :
       {Case{"terminal down", false, "[Bootstrap] wssh demarre et pret sur le port 8888"},
        Case{"terminal up", true, "[Bootstrap] wssh deja actif sur le port 8888"}}) {
    SCOPED_TRACE(c.name);
    ModelServerDouble server;  // holds mistral:7b
    BootstrapFakes fakes;
    allPresent(fakes);
    fakes.modelServerAt(server.port());
    if (c.terminalListening) {
      fakes.listening("LISTEN 0 128 0.0.0.0:8888 0.0.0.0:*\n");
    }
    ManagerProcess m(underFakes(fakes));
    ASSERT_TRUE(m.waitForLog(c.logLine)) << m.log();
    const HttpResponse r = request(m.port(), "GET", "/api/bootstrap/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kZeroStatus);
    const std::string log = m.log();
    EXPECT_NE(log.find("[Bootstrap] Toutes les dependances sont presentes"), std::string::npos);
    EXPECT_EQ(log.find("[Bootstrap] ["), std::string::npos) << log;
    EXPECT_FALSE(called(fakes, "sudo")) << fakes.read("calls.log");
    EXPECT_EQ(called(fakes, "wssh --address=0.0.0.0 --port=8888 --debug=True"),
              !c.terminalListening)
        << fakes.read("calls.log");
  }
}

// A task that ends with an error: the sequence the log gives, the one a
// polling client sees (in the same order), and the final status.
TEST(Bootstrap, FailedStepsKeepTheirErrorToTheEnd) {
  struct Case {
    const char* name;
    std::string scenario;  // of the model server; empty: none answers
    std::function<void(BootstrapFakes&, const std::string& url)> setUp;
    std::vector<int> sequence;
    std::string error;
    std::string logged;
    std::vector<std::string> notCalled = {};
  };
  const Case cases[] = {
      {"package installation fails",
       "{}",
       [](BootstrapFakes& f, const std::string&) {
         f.present({"docker", "lshw", "lspci", "lsusb", "dmidecode"});
         f.failInstall();
       },
       {5, 10, 15, 45, 80, 95, 100},
       "Erreur d'installation: exit status 100",
       "[Bootstrap] Erreur d'installation: exit status 100\nE: Impossible de trouver le paquet\n"},
      {"model pull fails",
       R"({"models":[],"pulls":[{"name":"mistral:7b","steps":2,"error":"max retries exceeded"}]})",
       [](BootstrapFakes& f, const std::string& url) {
         allPresent(f);
         f.nativeCommandLine(url);
       },
       {45, 80, 80, 100},
       "Erreur installation modele mistral:7b: exit status 1",
       "[Bootstrap] Erreur installation modele mistral:7b: exit status 1\n"},
      {"port 11434 taken by another program",
       "",
       [](BootstrapFakes& f, const std::string&) {
         allPresent(f);
         f.script("docker", R"([ "$1" = inspect ] && echo exited
exit 0)");
         f.listening("LISTEN 0 4096 0.0.0.0:11434 0.0.0.0:* users:((\"python3\",pid=7,fd=3))\n");
       },
       {45, 48, 50, 100},
       "Port 11434 occupe par un processus inconnu, impossible de demarrer le conteneur Ollama",
       "[Bootstrap] Port 11434 occupe par un processus inconnu, impossible de demarrer le "
       "conteneur Ollama\n",
       {"docker start", "docker rm", "docker run"}},
      {"running container whose server never answers",
       "",
       [](BootstrapFakes& f, const std::string&) {
         allPresent(f);
         f.script("docker", R"([ "$1" = inspect ] && echo running
exit 0)");
       },
       {45, 48, 75, 100},
       "Ollama ne repond pas apres configuration Docker",
       "[Bootstrap] Ollama ne repond pas apres configuration Docker\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ModelServerDouble> server;
    BootstrapFakes fakes;
    if (!c.scenario.empty()) {
      server.emplace(c.scenario);
      fakes.modelServerAt(server->port());
    }
    c.setUp(fakes, server ? server->url() : "");
    ManagerProcess m(underFakes(fakes));
    const BootstrapRun run = pollBootstrap(m);
    ASSERT_TRUE(run.finished) << m.log();
    EXPECT_EQ(run.contentType, "application/json");
    const std::string log = m.log();
    EXPECT_EQ(loggedProgress(log), c.sequence) << log;
    EXPECT_TRUE(inOrderWithin(run.polled, c.sequence)) << ::testing::PrintToString(run.polled);
    EXPECT_EQ(json::encode(run.final).value(),
              R"({"detail":"Configuration terminee","error":")" + c.error +
                  R"(","progress":100,"running":false,"step":"Termine"})");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    for (const auto& call : c.notCalled) {
      EXPECT_FALSE(called(fakes, call)) << call << "\n" << fakes.read("calls.log");
    }
  }
}

// A wedged engine: the start-up check gives up on the inspection at its
// limit (set-up needed) instead of hanging, and the installation goes on.
TEST(Bootstrap, WedgedEngineDoesNotHoldTheStartUpCheck) {
  BootstrapFakes fakes;
  allPresent(fakes);
  fakes.script("docker", R"(if [ "$1" = inspect ]; then
  [ -e "$here/inspected" ] || { : >"$here/inspected"; exec sleep 600; }
  echo running
fi
exit 0)");
  ManagerProcess m(underFakes(fakes, {{"ORVANE_TEST_BOOTSTRAP_INSPECT_LIMIT", "300ms"}}));
  const BootstrapRun run = pollBootstrap(m);
  ASSERT_TRUE(run.finished) << m.log();
  EXPECT_EQ(loggedProgress(m.log()), (std::vector<int>{45, 48, 75, 100}));
}

// The web terminal outside the search path: the account's real home first,
// then /home/<account>; the path goes to the shell as one word.
TEST(Bootstrap, WebTerminalFromTheAccountsHome) {
  struct Case {
    const char* name;
    std::function<void(BootstrapFakes&)> account;
    std::string stored;  // installation settings in the state store
    std::string program;
    std::vector<std::string> asked;  // "test -x" calls, in order
  };
  const Case cases[] = {
      {"root's home is /root",
       [](BootstrapFakes& f) { f.whoami("root"); },
       "",
       "/root/.local/bin/wssh",
       {"test -x /root/.local/bin/wssh"}},
      {"a name that needs quoting",
       [](BootstrapFakes& f) { f.whoami("o'brien x"); },
       "",
       "/home/o'brien x/.local/bin/wssh",
       {"test -x /home/o'brien x/.local/bin/wssh"}},
      {"whoami fails: the stored account",
       [](BootstrapFakes& f) { f.script("whoami", "exit 1"); },
       R"({"fallbackUser":"ops"})",
       "/home/ops/.local/bin/wssh",
       {"test -x /home/ops/.local/bin/wssh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServerDouble server;
    BootstrapFakes fakes;
    allPresent(fakes);
    fakes.modelServerAt(server.port());
    fakes.withoutWssh();
    fakes.recordingNohup();
    c.account(fakes);
    fakes.executables({c.program});
    TempDir state;
    if (!c.stored.empty()) std::ofstream(state.path() + "/installation.json") << c.stored;
    ManagerProcess m(underFakes(fakes, {{"ORVANE_TEST_STATE_DIR", state.path()}}));
    ASSERT_TRUE(m.waitForLog("[Bootstrap] wssh demarre et pret sur le port 8888")) << m.log();
    EXPECT_NE(m.log().find("[Bootstrap] Demarrage de wssh (" + c.program + ") sur le port 8888..."),
              std::string::npos)
        << m.log();
    EXPECT_EQ(fakes.read("nohup.args"),
              c.program + "\n--address=0.0.0.0\n--port=8888\n--debug=True\n");
    std::vector<std::string> asked;
    for (const auto& call : fakes.calls()) {
      if (call.starts_with("test ")) asked.push_back(call);
    }
    EXPECT_EQ(asked, c.asked);
  }
}

// How tests start the manager: the test build leaves its bootstrap out
// unless a test asks for it from a private mount namespace, and the shipped
// program's bootstrap meets inert stand-ins that make it end at once.
TEST(Bootstrap, TestStartsNeverRunItAgainstTheHost) {
  {
    ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN});
    EXPECT_EQ(request(m.port(), "GET", "/api/bootstrap/status").body, kZeroStatus);
    EXPECT_EQ(m.log().find("[Bootstrap]"), std::string::npos) << m.log();
  }
  {
    TempDir plain;  // asked for, but not a mount point of the manager's own
    ManagerProcess m(
        {.binary = ORVANE_MANAGER_TEST_BIN, .env = {{"ORVANE_TEST_BOOTSTRAP", plain.path()}}});
    EXPECT_TRUE(m.waitForLog("Bootstrap de test refuse: " + plain.path() +
                             " n'est pas un point de montage prive"))
        << m.log();
    EXPECT_EQ(m.log().find("[Bootstrap]"), std::string::npos) << m.log();
  }
  {
    ManagerProcess m({.binary = ORVANE_MANAGER_BIN});
    ASSERT_TRUE(m.waitForLog("[Bootstrap] wssh deja actif sur le port 8888")) << m.log();
    EXPECT_NE(m.log().find("[Bootstrap] Toutes les dependances sont presentes"), std::string::npos);
    EXPECT_EQ(request(m.port(), "GET", "/api/bootstrap/status").body, kZeroStatus);
  }
}

}  // namespace
}  // namespace orvane::testing
