// orvane-demo: the shipped manager with every screen alive, on a machine it
// leaves as it was. Started by scripts/demo.sh, as root:
//
//   orvane-demo ENGINE_STATE_DIR
//
// Everything runs in a network namespace of its own (nothing listens on the
// machine's addresses but the published port, no interface or route is
// added): the test harness's container engine (tests/harness/engine.sh,
// state in ENGINE_STATE_DIR) with a few containers and one catalogue
// service, the model-server double in its "ollama" container on 11434 (a
// small model that answers in French and proposes a command), the
// speech-server double on 9000, and the manager on 8100 with sign-in off. The manager runs as the
// tests run it (tests/support's ManagerProcess): its start-up bootstrap finds inert stand-ins and
// changes nothing; it has PID, mount and host-name namespaces of its own, where the GPU tool is the
// double, systemctl, snap and sudo are stand-ins of the demo, and what it or its commands write
// under /etc, /var, /usr, /opt, /root and /home stays in memory.
//
// The manager is published on ORVANE_DEMO_ADDRESS:ORVANE_PORT of the
// machine (127.0.0.1:8100 by default). SIGINT (Ctrl-C), SIGTERM or SIGHUP
// stop everything it started and remove it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/strings.h"
#include "tests/demo/forwarder.h"
#include "tests/support/docker.h"
#include "tests/support/fake_tools.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/speech_server_double.h"

namespace orvane::demo {
namespace {

using testing::CommandResult;
using text::shellQuote;

constexpr const char* kModel = "qwen2.5:0.5b";

// The model server: one small model that answers every question in French
// with a command to run, and thanks for the result it is sent back.
constexpr const char* kModelScenario = R"({
  "models": [{"name": "qwen2.5:0.5b", "size": 397821319}],
  "loaded": [{"name": "qwen2.5:0.5b", "size": 944000000}],
  "chat": [
    {"match": "[RESULTAT EXECUTION", "delay_ms": 40, "tokens": ["Merci", " : la commande", " a bien", " tourne.", " Autre", " chose ?"]},
    {"delay_ms": 40, "tokens": ["Bonjour !", " Je suis", " le modele", " de demonstration", ": je reponds", " toujours", " de la meme", " facon.", "\n\n", "Pour voir", " l'espace", " disque", " de la machine :\n", "```bash\n", "df -h\n", "```\n"]}
  ]
})";

constexpr const char* kSpeechScenario = R"({
  "models": ["Systran/faster-whisper-large-v3", "Systran/faster-whisper-small"],
  "body": {"text": "Bonjour, ceci est une transcription de demonstration.", "language": "fr",
           "duration": 4.2, "segments": [{"start": 0, "end": 4.2,
           "text": " Bonjour, ceci est une transcription de demonstration."}]}
})";

// systemctl for the manager: three units whose state a start or a stop
// changes in a file beside it; every other unit is unknown.
constexpr const char* kSystemctl = R"sh(here=$(dirname "$0")
unit=$2
case "$unit" in nginx|postgresql|docker) ;; *) exit 1 ;; esac
state() {
  cat "$here/unit-$unit" 2>/dev/null && return
  if [ "$unit" = postgresql ]; then echo inactive; else echo active; fi
}
case "$1" in
  show)
    printf 'ActiveState=%s\nLoadState=loaded\nDescription=%s (demo)\nFragmentPath=/lib/systemd/system/%s.service\n' \
      "$(state)" "$unit" "$unit" ;;
  start|restart) echo active >"$here/unit-$unit" ;;
  stop) echo inactive >"$here/unit-$unit" ;;
  enable|disable|is-enabled) ;;
  is-active) [ "$(state)" = active ] ;;
  *) exit 1 ;;
esac)sh";

constexpr const char* kSnap = R"sh(case "$1" in
  list) printf 'Name     Version  Rev   Tracking       Publisher  Notes\nhello    2.10     42    latest/stable  canonical  -\n' ;;
  start|stop|restart) ;;
  *) echo "demo: snap $1 is not run" >&2; exit 1 ;;
esac)sh";

// sudo runs the demo's own stand-ins only.
constexpr const char* kSudo = R"sh(here=$(dirname "$0")
case "$1" in -*|sudo|"") echo "demo: sudo $* is not run" >&2; exit 1 ;; esac
if [ -x "$here/$1" ]; then exec "$here/$@"; fi
echo "demo: sudo $* is not run: the demo changes nothing on this machine" >&2
exit 1)sh";

constexpr const char* kRefused = R"sh(name=$(basename "$0")
echo "demo: $name $* is not run: the demo changes nothing on this machine" >&2
exit 1)sh";

// The published side: a listening socket of the machine's own network.
int listenOn(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("ORVANE_DEMO_ADDRESS is not an IPv4 address: " + address);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      throw std::runtime_error("port " + std::to_string(port) + " is already in use on " + address +
                               ": stop what holds it, or choose another port with " +
                               "ORVANE_PORT=" + std::to_string(port + 1));
    }
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  return fd;
}

// The harness's container engine, started from the calling thread (inside
// the demo's network) and stopped with everything it holds.
class DemoEngine {
 public:
  explicit DemoEngine(std::string state) : engine_(state) {
    const auto r = testing::runShell(shellQuote(ORVANE_ENGINE_SCRIPT) + " start " +
                                     shellQuote(state) + " " + shellQuote(ORVANE_DOUBLE_BIN));
    if (r.exitCode != 0) throw std::runtime_error("the container engine did not start:\n" + r.err);
  }
  ~DemoEngine() {
    const auto r = testing::runShell(shellQuote(ORVANE_ENGINE_SCRIPT) + " stop " +
                                     shellQuote(engine_.stateDir()));
    if (r.exitCode != 0) std::cerr << "orvane-demo: " << r.err;
  }
  DemoEngine(const DemoEngine&) = delete;
  DemoEngine& operator=(const DemoEngine&) = delete;

  const testing::Engine& engine() const { return engine_; }
  void docker(const std::string& args) const {
    const CommandResult r = engine_.docker(args);
    if (r.exitCode != 0) throw std::runtime_error("docker " + args + ": " + r.err);
  }

 private:
  testing::Engine engine_;
};

// A small service image (it stops at once on SIGTERM), also under the
// names of three catalogue images, so that their installs from the
// dashboard work too; then the containers of the demo.
void addContainers(const DemoEngine& e, const std::string& scenarioFile) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/Dockerfile")
      << "FROM alpine\n"
         "ENTRYPOINT [\"/bin/sh\", \"-c\", \"echo service started; "
         "trap 'exit 0' TERM; while :; do sleep 3600 & wait $!; done\"]\n";
  e.docker("build -q -t orvane-demo-service " + shellQuote(dir.path()));
  for (const char* tag :
       {"louislam/uptime-kuma:latest", "grafana/grafana-oss:latest", "dullage/flatnotes:latest"}) {
    e.docker(std::string("tag orvane-demo-service ") + tag);
  }
  // The model server, as on the workstation: its container, published on
  // 11434 (of the demo's network), where the manager looks for it.
  e.docker("run -d --name ollama -p 11434:11434 -v " +
           shellQuote(scenarioFile + ":/scenario.json:ro") +
           " ollama/ollama serve --scenario /scenario.json");
  if (e.engine().docker("image inspect caddy:latest").exitCode == 0) {
    e.docker("run -d --name caddy -v caddy-data:/data caddy");
  }
  e.docker("run -d --name webapp orvane-demo-service");
  e.docker("run -d --name notes orvane-demo-service");
  e.docker("create --name backup orvane-demo-service");
  // A catalogue service, as the manager installs it (ports left out: they
  // would only be reachable inside the demo's network).
  e.docker("run -d --name uptime-kuma -v uptime-kuma-data:/app/data louislam/uptime-kuma:latest");
}

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

int envPort() {
  const char* p = std::getenv("ORVANE_PORT");
  if (p == nullptr || *p == '\0') return 8100;
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (*end != '\0' || v <= 0 || v > 65535)
    throw std::runtime_error("ORVANE_PORT is not a port: " + std::string(p));
  return static_cast<int>(v);
}

int run(const std::string& engineState) {
  const char* a = std::getenv("ORVANE_DEMO_ADDRESS");
  const std::string address = a != nullptr && *a != '\0' ? a : "127.0.0.1";
  const int port = envPort();
  // First, so that a busy port stops the demo before anything starts.
  const int published = listenOn(address, port);

  // Handlers, not a blocked mask: the programs started below must receive
  // their signals as usual.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  std::cout << "Starting the demo: a private network, container engine and doubles..." << std::endl;
  testing::PrivateNetwork net;  // this thread and all it starts from here on
  DemoEngine engine(engineState);
  // The engine's containers publish their ports in its own network: the
  // manager, the doubles and the forwarder's side towards them go there.
  testing::JoinedNetwork engineNetwork(engine.engine().network());
  testing::TempDir files;
  const std::string scenarioFile = files.path() + "/model-scenario.json";
  std::ofstream(scenarioFile) << kModelScenario;
  addContainers(engine, scenarioFile);

  testing::FakeTools tools;  // the manager's /usr/local/sbin, first on its commands' path
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  tools.script("systemctl", kSystemctl);
  tools.script("snap", kSnap);
  tools.script("sudo", kSudo);
  for (const char* name : {"apt", "apt-get", "usermod", "useradd", "hostnamectl", "timedatectl",
                           "localectl", "reboot", "shutdown"}) {
    tools.script(name, kRefused);
  }
  testing::SpeechServerDouble speech(kSpeechScenario);
  testing::ManagerProcess manager({
      .binary = ORVANE_MANAGER_BIN,
      .env = {{"ORVANE_PORT", "8100"}, {"ORVANE_AUTH", "off"}, {"ORVANE_OLLAMA_MODEL", kModel}},
      .setPort = false,
      .shadow = {{"/usr/local/sbin", tools.path()}},
      .pidNamespace = true,
      .engineSocket = engine.engine().socket(),
      .memoryOverlays = {"/etc", "/var", "/usr", "/opt", "/root", "/home"},
      .privateHostname = true,
  });
  Forwarder forwarder(published, manager.port());

  std::cout << "\nOrvane Manager demo: http://" << (address == "0.0.0.0" ? "localhost" : address)
            << ":" << port << "/  (sign-in off)\n"
            << "  model server: a double with one small model (" << kModel
            << ") that answers in French and proposes a command\n"
            << "  speech server and GPU: doubles; containers: a private engine (ollama, caddy, "
               "webapp, notes, backup, uptime-kuma)\n"
            << "  Nothing on this machine is changed. Ctrl-C stops the demo and removes "
               "everything it started.\n\n"
            << "The manager's log:" << std::endl;

  std::size_t shown = 0;
  for (;;) {
    const std::string log = manager.log();
    if (log.size() > shown) {
      std::cout << log.substr(shown) << std::flush;
      shown = log.size();
    }
    if (!manager.running()) {
      std::cerr << "orvane-demo: the manager stopped" << std::endl;
      return 1;
    }
    pollfd pfd{signalPipe[0], POLLIN, 0};
    if (::poll(&pfd, 1, 300) > 0) break;
  }
  std::cout << "\nStopping the demo..." << std::endl;
  manager.signal(SIGTERM);
  manager.waitExit(std::chrono::seconds(12));
  return 0;
}

}  // namespace
}  // namespace orvane::demo

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ENGINE_STATE_DIR\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "orvane-demo: needs root (namespaces, the private container engine)\n");
    return 1;
  }
  try {
    const int status = orvane::demo::run(argv[1]);
    // Every object of the demo is gone here: the manager, the doubles, the
    // engine (stopped by engine.sh) and the network namespace.
    std::cout << "The demo has stopped; everything it started is removed." << std::endl;
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-demo: %s\n", e.what());
    return 1;
  }
}
