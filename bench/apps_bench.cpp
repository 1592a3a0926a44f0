// The application list on a real container engine holding a few dozen
// containers (bench/apps.sh sets it up):
//   - a full discovery (four detectors side by side) against the slowest
//     detector alone, both in this process on the same engine: the ratio
//     shows whether the detectors really overlap (1.0 is perfect);
//   - GET /api/apps served from the cache against GET /health, both through
//     the manager's test build on one keep-alive connection;
//   - a catalogue install streamed as events (POST /api/apps/install/stream)
//     against the same install answered at its end (POST
//     /api/apps/NAME/reinstall): each downloads the same 32 MB image from a
//     registry on the engine's network, creates and starts the container,
//     and waits for the service's first answer on its port (the streamed
//     install's last step; for the other, the bench waits the same way).
// Medians of interleaved rounds, so that a noisy neighbour hits both sides.
//   bench-apps ENGINE_SOCKET
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/discovery.h"
#include "manager/apps/manager.h"
#include "manager/apps/ports.h"
#include "manager/apps/probe.h"
#include "manager/executor/executor.h"
#include "manager/state/store.h"
#include "tests/support/docker.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/registry.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Processor time (user and system) of the commands that have ended, in ms.
double childrenCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Wall-clock milliseconds of f; cpu gets the processor time of its commands.
double msOf(const std::function<void()>& f, double* cpu = nullptr) {
  const double cpuStart = childrenCpuMs();
  const auto start = Clock::now();
  f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (cpu != nullptr) *cpu = childrenCpuMs() - cpuStart;
  return wall;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one + "\n";
}

void discovery(const std::string& socket, const std::string& dir) {
  auto validator = *security::NewValidator();
  auto env = executor::restrictedEnv();
  env.push_back("DOCKER_HOST=unix://" + socket);
  env.push_back("DOCKER_CONFIG=" + dir + "/client");
  auto exec = executor::New(validator, std::chrono::minutes(5), dir + "/audit.log", env);
  state::Store store(dir + "/state");
  apps::Secrets secrets(store);
  apps::Manager manager(*exec, secrets, std::chrono::seconds(30));
  const Context ctx;

  using Detector = std::vector<apps::App> (*)(executor::Executor&, const Context&);
  const std::pair<const char*, Detector> detectors[] = {
      {"model server", apps::detectOllamaApp},
      {"containers", apps::detectDockerApps},
      {"system services", apps::detectSystemdApps},
      {"snaps", apps::detectSnapApps},
  };
  std::size_t listed = 0;
  const int rounds = 9;
  std::vector<double> full, fullCpu;
  std::vector<std::vector<double>> alone(std::size(detectors)), aloneCpu(std::size(detectors));
  double cpu = 0;
  manager.ListApps(ctx);  // warm up
  for (int r = 0; r < rounds; ++r) {
    full.push_back(msOf(
        [&] {
          manager.invalidateCache();
          listed = manager.ListApps(ctx).size();
        },
        &cpu));
    fullCpu.push_back(cpu);
    for (std::size_t d = 0; d < std::size(detectors); ++d) {
      alone[d].push_back(msOf([&] { detectors[d].second(*exec, ctx); }, &cpu));
      aloneCpu[d].push_back(cpu);
    }
  }
  std::size_t slowest = 0;
  for (std::size_t d = 0; d < std::size(detectors); ++d) {
    std::printf("  detector %-16s %8.1f ms (commands' processor time %.1f ms)\n",
                detectors[d].first, median(alone[d]), median(aloneCpu[d]));
    if (median(alone[d]) > median(alone[slowest])) slowest = d;
  }
  std::printf(
      "discovery of %zu applications: %.1f ms; slowest detector alone (%s) %.1f ms; ratio %.2f "
      "(target <= 1.2)\n",
      listed, median(full), detectors[slowest].first, median(alone[slowest]),
      median(full) / median(alone[slowest]));
  std::printf(
      "  processor time of a whole discovery's commands %.1f ms on %u cores; load average "
      "%s",
      median(fullCpu), std::thread::hardware_concurrency(), loadAverage().c_str());
}

// Mean microseconds per request of n GETs of path on one connection.
double perRequest(testing::Connection& c, const std::string& path, int n) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    c.send(req);
    auto r = c.readResponse(std::chrono::seconds(60));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET %s failed\n", path.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

void cachedList(const std::string& socket) {
  testing::ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .engineSocket = socket});
  testing::Connection c(m.port());
  const int n = 400, rounds = 7;
  std::vector<double> health, list, small;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    // Filled (or refreshed) outside the timed part: the list lives 30 s.
    bytes = testing::request(m.port(), "GET", "/api/apps").body.size();
    health.push_back(perRequest(c, "/health", n));
    list.push_back(perRequest(c, "/api/apps", n));
    small.push_back(perRequest(c, "/api/chat/mode", n));
  }
  std::printf(
      "GET /api/apps from the cache (%zu bytes): %.1f us; GET /health %.1f us; ratio %.2f "
      "(target <= 3)\n",
      bytes, median(list), median(health), median(list) / median(health));
  std::printf("  for reference: GET /api/chat/mode (a small answer served in a task) %.1f us\n",
              median(small));
}

// The same install, streamed or not: the image gone from the engine before
// each (the download is part of it), the container removed after.
void streamedInstall(const std::string& socket) {
  const testing::Engine engine(std::filesystem::path(socket).parent_path().string());
  testing::JoinedNetwork net(engine.network());  // the registry and the ports are there
  testing::LocalRegistry registry(engine);
  {
    testing::TempDir dir;
    std::ofstream(dir.path() + "/Dockerfile")
        << "FROM alpine\nRUN head -c 33554432 /dev/urandom > /blob\n"
           "CMD [\"httpd\", \"-f\", \"-p\", \"3000\"]\n";
    if (engine.docker("build -q -t bench-grafana '" + dir.path() + "'").exitCode != 0) {
      std::fprintf(stderr, "cannot build the service image\n");
      std::exit(1);
    }
  }
  registry.push("bench-grafana", "grafana/grafana-oss:latest");
  testing::ManagerProcess m({.binary = ORVANE_MANAGER_TEST_BIN, .engineSocket = socket});
  const int port = *apps::firstTcpPort(*apps::GetPersistentService("grafana"));
  auto once = [&](bool streamed) {
    engine.docker("rm -f grafana");
    engine.docker("rmi grafana/grafana-oss:latest");
    const std::string path = streamed ? "/api/apps/install/stream" : "/api/apps/grafana/reinstall";
    const std::string body = streamed ? R"({"name":"grafana","method":"docker"})" : "";
    std::string answer;
    const double ms = msOf([&] {
      testing::Connection c(m.port());
      c.send("POST " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
      auto r = c.readResponse(std::chrono::minutes(5));
      answer = r ? r->body : "";
      // The same probe, bound and pause as the streamed install's last step.
      if (!streamed && !apps::waitForAnswer(Context(), port, std::chrono::minutes(1))) {
        std::fprintf(stderr, "the service never answered\n");
        std::exit(1);
      }
    });
    if (answer.find("\"success\":true") == std::string::npos) {
      std::fprintf(stderr, "install failed: %s\n", answer.c_str());
      std::exit(1);
    }
    return ms;
  };
  once(true);  // the base layer and the engine warmed up
  std::vector<double> plain, streamed;
  for (int r = 0; r < 11; ++r) {
    plain.push_back(once(false));
    streamed.push_back(once(true));
  }
  engine.docker("rm -f grafana");
  engine.docker("volume rm grafana-data");
  std::printf(
      "catalogue install of a 32 MB image: streamed %.0f ms; answered at its end %.0f ms; "
      "streaming adds %.1f %% (target <= 2 %%)\n",
      median(streamed), median(plain), (median(streamed) / median(plain) - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-apps ENGINE_SOCKET\n");
    return 2;
  }
  const std::string socket = argv[1];
  const std::string dir =
      std::filesystem::temp_directory_path() / ("orvane-bench-apps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  log::redirect(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the audit lines
  discovery(socket, dir);
  cachedList(socket);
  streamedInstall(socket);
  std::filesystem::remove_all(dir);
}
