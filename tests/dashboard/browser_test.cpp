// The dashboard in Chromium (tests/browser/dashboard.test.mjs, run by Node's
// test runner) against the test build of the manager, with real data: the
// harness's container engine holding a few containers, the model-server and
// speech doubles, a real sshd for settings changes, the GPU double; and a
// second manager whose start-up bootstrap, among fakes only, waits on a
// package installation until the page has shown its overlay. All of it
// lives in a network namespace of the test's own, the browser included, so
// the fixed ports (22, 9000) are the test's. Screenshots go to the build tree
// (screenshots/dashboard).
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/strings.h"
#include "tests/harness/engine_fixture.h"
#include "tests/support/bootstrap_fakes.h"
#include "tests/support/fake_tools.h"
#include "tests/support/model_server_double.h"
#include "tests/support/netns.h"
#include "tests/support/registry.h"
#include "tests/support/speech_server_double.h"
#include "tests/support/ssh_server.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

// Chat answers by question, reviews by setting, models and downloads.
constexpr const char* kModelScenario = R"({
  "models": [
    {"name": "mistral:7b", "size": 4113301824},
    {"name": "<img src=x onerror=window.__pwned=6>:latest", "size": 734003200},
    {"name": "phi3:mini", "size": 2176000000}
  ],
  "loaded": [{"name": "mistral:7b", "size": 5137025024, "size_vram": 4137025024}],
  "pulls": [
    {"name": "llama3:8b", "total": 4661224676, "steps": 4, "delay_ms": 150},
    {"name": "broken:1b", "steps": 2, "error": "max retries exceeded"}
  ],
  "chat": [
    {"match": "[RESULTAT EXECUTION", "tokens": ["Bravo", " pour", " ce", " clic", "."]},
    {"match": "lentement", "delay_ms": 300, "tokens": ["Voici", " deux", " commandes", ":\n",
      "```bash\n", "echo bloc-un\n", "echo suite\n", "```\n", "CMD: echo bloc-un-bis\n"]},
    {"match": "encore", "tokens": ["Et ", "encore:\n", "```bash\necho bloc-deux\n```\n", "CMD: echo bloc-deux-bis\n"]},
    {"match": "refus", "tokens": ["Attention:\n", "CMD: rm -rf /\n"]},
    {"match": "hostile", "tokens": ["<img src=x onerror=\"window.__pwned=1\">",
      "<script>window.__pwned=2</script>\n", "CMD: echo \"');window.__pwned=3;('\"\n"]},
    {"match": "Parametre : timezone", "tokens": ["1. RISQUE : Faible\n",
      "2. CONSEQUENCES :\n- l'heure affichee change\n", "4. RECOMMANDATION : **Appliquer**"]},
    {"match": "Parametre : dns", "tokens": ["RISQUE : Critique. Changement interdit sans plan de secours."]},
    {"match": "Parametre : locale", "status": 500, "body": {"error": "model crashed"}}
  ]
})";

constexpr const char* kSpeechScenario = R"({
  "models": ["Systran/faster-whisper-large-v3", "Systran/faster-whisper-small"],
  "body": {"text": "Bonjour <b>tout</b> le monde", "language": "fr", "duration": 70.04,
           "segments": [{"start": 0, "end": 65.2, "text": " Bonjour"},
                        {"start": 65.2, "end": 70.04, "text": " <b>tout</b> le monde"}]}
})";

// A stopped web server unit whose description holds markup, with its unit
// file; every other unit is unknown.
constexpr const char* kSystemctl =
    "if [ \"$1\" = show ] && [ \"$2\" = nginx ]; then\n"
    "  printf 'ActiveState=inactive\\nLoadState=loaded\\nDescription=%s\\nFragmentPath=%s\\n' "
    "'<img src=x onerror=window.__pwned=5>Serveur web' \"$(dirname \"$0\")/nginx.service\"\n"
    "  exit 0\n"
    "fi\n"
    "exit 1";

class DashboardPage : public EngineTest {
 protected:
  // A small service image: it stops at once on SIGTERM.
  void buildServiceImage(const std::vector<std::string>& tags) {
    TempDir dir;
    std::ofstream(dir.path() + "/Dockerfile")
        << "FROM alpine\n"
           "ENTRYPOINT [\"/bin/sh\", \"-c\", \"echo service started; "
           "trap 'exit 0' TERM; while :; do sleep 3600 & wait $!; done\"]\n";
    const auto built = docker("build -q -t orvane-test-service '" + dir.path() + "'");
    ASSERT_EQ(built.exitCode, 0) << built.err;
    for (const auto& tag : tags) ASSERT_EQ(docker("tag orvane-test-service " + tag).exitCode, 0);
  }
  // An image of its own with a layer of `size` random bytes to download.
  void buildDownloadImage(const std::string& tag, int size) {
    TempDir dir;
    {
      std::ifstream random("/dev/urandom", std::ios::binary);
      std::string bytes(static_cast<std::size_t>(size), '\0');
      random.read(bytes.data(), size);
      std::ofstream(dir.path() + "/blob", std::ios::binary) << bytes;
    }
    std::ofstream(dir.path() + "/Dockerfile")
        << "FROM alpine\nCOPY blob /blob\n"
           "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 3600 & wait $!; done\"]\n";
    const auto built = docker("build -q -t " + tag + " '" + dir.path() + "'");
    ASSERT_EQ(built.exitCode, 0) << built.err;
  }
  void run(const std::string& args) {
    const auto r = docker("run -d " + args);
    ASSERT_EQ(r.exitCode, 0) << args << ": " << r.err;
  }
};

TEST_F(DashboardPage, EveryScreenInChromium) {
  ASSERT_TRUE(std::filesystem::exists(ORVANE_BROWSER_DIR "/node_modules/playwright-core"))
      << "the browser tests' packages are missing: npm ci --prefix tests/browser "
         "(scripts/test.sh does it)";
  ASSERT_EQ(docker("image inspect caddy:latest").exitCode, 0)
      << "no caddy image: install Debian's caddy (scripts/install-deps.sh test)";
  buildServiceImage({"grafana/grafana-oss:latest"});
  run("--name web.1 orvane-test-service");
  run("--name web_1 orvane-test-service");
  run("--name notes -e 'NOTE=<img src=x onerror=window.__pwned=7>' orvane-test-service");
  run("--name ollama ollama/ollama");
  run("--name caddy -v caddy-data:/data caddy");
  // nextcloud comes from a registry on the engine's network, slowly enough
  // for the page's progress bar to show a few figures.
  LocalRegistry registry(engine());
  buildDownloadImage("orvane-nextcloud", 3 << 20);
  registry.push("orvane-nextcloud", "nextcloud:latest");
  registry.setRate(768 << 10);

  PrivateNetwork net;  // first: everything below lives in it, the browser too
  FakeTools tools;     // the manager's: GPU, units, no snaps
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  tools.script("systemctl", kSystemctl);
  tools.file("nginx.service",
             "[Unit]\nDescription=Serveur web\n\n[Service]\nExecStart=/usr/sbin/nginx\n"
             "Restart=always\n\n[Install]\nWantedBy=multi-user.target\n");
  tools.script("snap", "exit 1");
  FakeTools host;  // the workstation's tools behind sudo, over SSH
  host.script("timedatectl", "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/calls\"\nexit 0");
  SshServer ssh({.sudo = true, .shadow = {{"/usr/local/sbin", host.path()}}, .port = 22});
  SpeechServerDouble speech(kSpeechScenario);
  ModelServerDouble model(kModelScenario);

  // The installation's administrator account is the sshd's: the password
  // dialog offers it.
  TempDir state;
  std::ofstream(state.path() + "/installation.json")
      << "{\"fallbackUser\": \"" << ssh.user() << "\"}\n";
  ManagerOptions o = managerOptions();
  o.shadow = {{"/usr/local/sbin", tools.path()}};
  // The manager's network is not the engine's: a service's port is out of
  // its reach, so the wait for a first answer is kept short.
  o.env = {{"ORVANE_OLLAMA_URL", model.url()},
           {"ORVANE_TEST_STATE_DIR", state.path()},
           {"ORVANE_TEST_ANSWER_WAIT", "1s"}};
  ManagerProcess m(o);

  // Its bootstrap finds one tool missing; the installation waits for the
  // file "release" in the fakes' folder.
  BootstrapFakes fakes;
  fakes.present({"docker", "inxi", "lshw", "lspci", "lsusb"});
  fakes.script("apt-get", R"([ "$1" = install ] || exit 0
while [ ! -e "$here/release" ]; do sleep 0.1; done)");
  fakes.modelServerAt(model.port());
  ManagerProcess booting({.binary = ORVANE_MANAGER_TEST_BIN,
                          .env = {{"ORVANE_TEST_BOOTSTRAP_PACE", "20ms"}},
                          .bootstrapTools = fakes.path()});

  const std::pair<const char*, std::string> env[] = {
      {"ORVANE_DASHBOARD_URL", "http://127.0.0.1:" + std::to_string(m.port()) + "/"},
      {"ORVANE_MODEL_DOUBLE", model.url()},
      {"ORVANE_SPEECH_DOUBLE", "http://127.0.0.1:" + std::to_string(speech.port())},
      {"ORVANE_DOCKER", "DOCKER_CONFIG=" + shellQuote(engine().stateDir() + "/client") +
                            " docker -H " + shellQuote("unix://" + engine().socket())},
      {"ORVANE_SSH_USER", ssh.user()},
      {"ORVANE_SSH_PASSWORD", ssh.password()},
      {"ORVANE_HOST_CALLS", host.path() + "/calls"},
      {"ORVANE_SCREENSHOTS", ORVANE_SCREENSHOT_DIR},
      {"ORVANE_BOOTSTRAP_URL", "http://127.0.0.1:" + std::to_string(booting.port()) + "/"},
      {"ORVANE_BOOTSTRAP_RELEASE", fakes.path() + "/release"},
      {"ORVANE_STATE_DIR", state.path()},
  };
  std::string command;
  for (const auto& [k, v] : env) command += std::string(k) + "=" + shellQuote(v) + " ";
  // Run directly (not under --test) so that each step is reported as it ends.
  command +=
      "node --test-reporter=tap " + shellQuote(ORVANE_BROWSER_DIR "/dashboard.test.mjs") + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  // Shown as it comes: a run that hangs still says where.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) std::fwrite(buf, 1, n, stderr);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the browser tests failed (their report is above)\nmanager log:\n"
      << m.log() << "\nbootstrapping manager's log:\n"
      << booting.log();
  for (const char* shot : {"default-system.png", "latte-system.png", "default-apps.png",
                           "latte-containers.png", "phone-system.png"}) {
    EXPECT_TRUE(std::filesystem::exists(std::string(ORVANE_SCREENSHOT_DIR "/") + shot)) << shot;
  }
}

}  // namespace
}  // namespace orvane::testing
