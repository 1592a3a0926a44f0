// The start-up bootstrap's container paths on the harness's engine: its
// fakes stand in for the package, service and account tools, while its
// engine client is a wrapper of the real one that accepts what this machine
// cannot do ("--gpus all", an image pull without a registry) and publishes
// the model server's container on a free port instead of 11434, which the
// fake curl reaches as localhost:11434. The image "ollama/ollama" runs the
// model-server double.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/json.h"
#include "tests/harness/engine_fixture.h"
#include "tests/support/bootstrap_fakes.h"
#include "tests/support/bootstrap_watch.h"
#include "tests/support/host_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class BootstrapEngine : public EngineTest {
 protected:
  // The engine client the bootstrap gets: every call noted, "pull" answered
  // from the local images, "run" of the model server's container turned
  // into one without GPUs, on port, with the double scripted by scenario.
  std::string engineClient() {
    const std::string scenarioPath = dir.path() + "/scenario.json";
    if (!std::filesystem::exists(scenarioPath)) std::ofstream(scenarioPath) << "{}";
    std::string real = "/usr/local/bin/docker";
    if (!std::filesystem::exists(real)) real = "/usr/bin/docker";
    return "real='" + real + "'\nport=" + std::to_string(port) + "\nscenario='" + scenarioPath +
           R"('
case $1 in
  pull) exec "$real" image inspect "$2" >/dev/null ;;
  run) exec "$real" run -d --name ollama -v ollama-data:/root/.ollama -p "127.0.0.1:$port:11434" \
         --restart unless-stopped -v "$scenario:/scenario.json:ro" ollama/ollama serve --scenario /scenario.json ;;
esac
exec "$real" "$@")";
  }

  ManagerOptions options() const {
    return {.binary = ORVANE_MANAGER_TEST_BIN,
            .env = {{"ORVANE_TEST_BOOTSTRAP_PACE", "50ms"}},
            .engineSocket = engine().socket(),
            .bootstrapTools = fakes.path()};
  }

  bool called(const std::string& call) const {
    const auto calls = fakes.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  TempDir dir;
  BootstrapFakes fakes;
  const int port = freePort();
};

// A machine without the engine, the model server and its model: everything
// is installed and started, in the documented order, and the host itself
// is left as it was.
TEST_F(BootstrapEngine, FullRunOnABareMachine) {
  const auto before = hostState();
  fakes.present({"inxi", "lshw", "lspci", "lsusb", "dmidecode"});
  fakes.installable("docker.io", "docker", engineClient());
  fakes.modelServerAt(port);
  std::ofstream(dir.path() + "/scenario.json")
      << R"({"models":[],"pulls":[{"name":"mistral:7b","total":1000,"steps":2}]})";

  ManagerProcess m(options());
  const BootstrapRun run = pollBootstrap(m, 120s);
  ASSERT_TRUE(run.finished) << m.log();
  const std::vector<int> sequence = {5,  10, 15, 25, 30, 35, 38, 40, 45,
                                     48, 55, 65, 70, 72, 80, 80, 95, 100};
  const std::string log = m.log();
  EXPECT_EQ(loggedProgress(log), sequence) << log;
  EXPECT_TRUE(inOrderWithin(run.polled, sequence)) << ::testing::PrintToString(run.polled);
  EXPECT_EQ(
      json::encode(run.final).value(),
      R"({"detail":"Configuration terminee","progress":100,"running":false,"step":"Termine"})");
  for (const char* line : {"[Bootstrap] Commande manquante: docker (paquet: docker.io)",
                           "[Bootstrap] [5%] Installation - Paquets: docker.io",
                           "[Bootstrap] Toutes les dependances installees avec succes",
                           "[Bootstrap] [80%] Ollama - Ollama actif (mode: docker)",
                           "[Bootstrap] Modele mistral:7b installe avec succes",
                           "[Bootstrap] wssh demarre et pret sur le port 8888"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const char* call :
       {"sudo apt-get install -y -qq docker.io", "sudo systemctl enable docker",
        "sudo systemctl start docker", "sudo usermod -aG docker admin",
        "docker run -d --name ollama --gpus all -v ollama-data:/root/.ollama -p 11434:11434 "
        "--restart unless-stopped ollama/ollama",
        "docker exec ollama ollama pull mistral:7b"}) {
    EXPECT_TRUE(called(call)) << call << "\n" << fakes.read("calls.log");
  }
  EXPECT_EQ(docker("inspect ollama --format '{{.State.Status}}'").out, "running\n");
  EXPECT_NE(docker("exec ollama ollama list").out.find("mistral:7b"), std::string::npos);

  const auto after = hostState();
  for (const auto& [section, text] : before) {
    EXPECT_EQ(after.at(section), text) << "the host's " << section << " changed";
  }
}

TEST_F(BootstrapEngine, StoppedContainerWithAFreePort) {
  ASSERT_EQ(
      docker("run -d --name ollama -p 127.0.0.1:" + std::to_string(port) + ":11434 ollama/ollama")
          .exitCode,
      0);
  ASSERT_EQ(docker("stop ollama").exitCode, 0);
  fakes.present({"inxi", "lshw", "lspci", "lsusb", "dmidecode"});
  fakes.script("docker", engineClient());
  fakes.modelServerAt(port);

  ManagerProcess m(options());
  const BootstrapRun run = pollBootstrap(m, 60s);
  ASSERT_TRUE(run.finished) << m.log();
  const std::vector<int> sequence = {45, 48, 50, 75, 72, 80, 95, 100};
  EXPECT_EQ(loggedProgress(m.log()), sequence) << m.log();
  EXPECT_TRUE(inOrderWithin(run.polled, sequence)) << ::testing::PrintToString(run.polled);
  EXPECT_FALSE(run.final.as_object().contains("error")) << run.final;
  EXPECT_TRUE(called("docker start ollama")) << fakes.read("calls.log");
  EXPECT_FALSE(called("docker rm -f ollama")) << fakes.read("calls.log");
  EXPECT_EQ(docker("inspect ollama --format '{{.State.Status}}'").out, "running\n");
}

// A server answers on 11434 and a container named ollama runs: the
// container is that server only when it publishes the port; otherwise the
// server is native, the model goes there and the container is left alone.
TEST_F(BootstrapEngine, RunningContainerIsTheServerOnlyWhenItPublishesThePort) {
  const std::string scenario =
      R"({"models":[],"pulls":[{"name":"mistral:7b","total":1000,"steps":2}]})";
  std::ofstream(dir.path() + "/scenario.json") << scenario;
  struct Case {
    const char* name;
    bool publishes;  // and so is the server that answers
    std::string logged;
  };
  const Case cases[] = {
      {"published: the container's server", true,
       "Conteneur Docker ollama actif sur le port 11434, conserve"},
      {"not published: a native server beside it", false,
       "Conteneur Docker ollama actif sans le port 11434: conserve, Ollama natif utilise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine().reset();
    // The container's own server, on 11434 of the engine's network when
    // published (the test's network: nothing else holds the port there).
    ASSERT_EQ(docker(std::string("run -d --name ollama ") + (c.publishes ? "-p 11434:11434 " : "") +
                     "-v " + dir.path() +
                     "/scenario.json:/scenario.json:ro ollama/ollama serve "
                     "--scenario /scenario.json")
                  .exitCode,
              0);
    std::optional<ModelServerDouble> native;
    BootstrapFakes f;
    f.present({"inxi", "lshw", "lspci", "lsusb", "dmidecode"});
    f.script("docker", engineClient());
    if (c.publishes) {
      f.modelServerAt(11434);
    } else {
      native.emplace(scenario);
      f.modelServerAt(native->port());
      f.nativeCommandLine(native->url());
    }
    ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN,
                      .env = {{"ORVANE_TEST_BOOTSTRAP_PACE", "50ms"}},
                      .engineSocket = engine().socket(),
                      .bootstrapTools = f.path()});
    const BootstrapRun run = pollBootstrap(m, 60s);
    ASSERT_TRUE(run.finished) << m.log();
    EXPECT_FALSE(run.final.as_object().contains("error")) << run.final;
    EXPECT_NE(m.log().find("[Bootstrap] " + c.logged), std::string::npos) << m.log();
    EXPECT_NE(m.log().find("[Bootstrap] Modele mistral:7b installe avec succes"),
              std::string::npos);
    // The model went to the server that answered.
    const auto calls = f.calls();
    const bool throughTheContainer =
        std::find(calls.begin(), calls.end(), "docker exec ollama ollama pull mistral:7b") !=
        calls.end();
    EXPECT_EQ(throughTheContainer, c.publishes) << f.read("calls.log");
    if (native) {
      const auto requests = native->requests();
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                              [](const auto& r) { return r.at("path") == "/api/pull"; }));
    }
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "docker rm -f ollama"), calls.end());
    EXPECT_EQ(docker("inspect ollama --format '{{.State.Status}}'").out, "running\n");
  }
}

}  // namespace
}  // namespace orvane::testing
