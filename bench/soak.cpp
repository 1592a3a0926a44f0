// The soak run: the Release manager under mixed traffic for SOAK_MINUTES
// (default 30), in a network namespace of its own with the model-server and
// speech-server doubles and fake container-engine and GPU tools.
//
// Fifty clients each loop over the kinds of request in turn (health,
// statistics, inventory, application listings and actions, chat streams of
// which some are left mid-answer, commands that run past their time limit,
// model downloads, transcriptions, malformed requests). Every minute the
// manager's resident memory, open descriptors, threads and child processes
// are sampled with each route's p50/p99 over that minute. At the end the
// table is printed and the run fails when:
//  - resident memory grew by more than 10 % from the end of the 2-minute
//    warm-up to the end (the lower of the last minute's figure and the one
//    after the traffic: growth that stays, not a surge of threads);
//  - descriptors, threads or children are not back to their idle figures
//    (taken after one request of each kind, before the traffic) within 30 s
//    of the traffic stopping;
//  - any request got a 5xx that its route does not document (the statuses
//    of each operation in the manager's own GET /api/openapi.json: a command
//    of a route that runs past the 2-second limit under this load makes its
//    documented 500), or no answer, or a malformed request anything but a
//    4xx or 501.
//   bench-soak [MINUTES]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_delays.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"
#include "tests/support/netns.h"
#include "tests/support/speech_server_double.h"

namespace {

using namespace orvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kWarmupMinutes = 2;
const std::vector<std::string> kJson = {"Content-Type: application/json"};
const std::string kBoundary = "----orvaneSoak";

// What the manager holds right now.
struct Figures {
  long rssKiB = 0;
  int fds = 0, threads = 0, children = 0;
};

Figures sample(pid_t pid) {
  Figures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  // Children: the processes whose parent is the manager.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid) {
      ++f.children;
    }
  }
  return f;
}

// Each route's answers over the current minute, and every fault seen.
class Recorder {
 public:
  void add(const std::string& route, double ms, int status, bool malformed,
           const std::set<int>& documented) {
    std::lock_guard lock(mu_);
    minute_[route].push_back(ms);
    ++count_;
    // A malformed request gets a 4xx, or 501 for a transfer coding the
    // server does not take; a well-formed one no 5xx but those its route
    // documents.
    const bool bad = malformed ? !((status >= 400 && status < 500) || status == 501)
                               : (status == 0 || (status >= 500 && !documented.contains(status)));
    if (bad) ++faults_[route + " -> " + (status == 0 ? "no answer" : std::to_string(status))];
  }
  std::map<std::string, std::vector<double>> takeMinute() {
    std::lock_guard lock(mu_);
    return std::exchange(minute_, {});
  }
  std::map<std::string, long> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }
  long count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<double>> minute_;
  std::map<std::string, long> faults_;  // "route -> status" and how many
  long count_ = 0;
};

std::string transcriptionBody() {
  std::string audio(64 * 1024, '\0');
  std::mt19937 rng(3);
  for (auto& c : audio) c = static_cast<char>(rng());
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"note.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" +
         audio + "\r\n--" + kBoundary + "--\r\n";
}

// The answer's status; the first answer of a 5xx is printed whole, as
// what says why.
int shown(const HttpResponse& r) {
  static std::once_flag once;
  if (r.status >= 500) {
    std::call_once(once,
                   [&] { std::fprintf(stderr, "first 5xx: %d %s\n", r.status, r.body.c_str()); });
  }
  return r.status;
}

// A chat stream read to its end (the server closes after it), or left after
// its first piece.
int chat(int port, bool leave) {
  Connection c(port);
  const std::string body =
      R"({"model":"mistral:7b","messages":[{"role":"user","content":"soak"}],"stream":true})";
  c.send(
      "POST /api/chat HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  auto head = c.readHead(30s);
  if (!head) return 0;
  if (leave) {
    c.readSome(5s);
    return head->status;  // the connection closes here, mid-answer
  }
  while (!c.readSome(10s).empty()) {
  }
  return head->status;
}

// The request kinds: a route name for the table, and the request, which
// gives the answer's status (0: none).
struct Kind {
  std::string route;
  std::string operation;  // "METHOD /pattern" as the API description names it
  std::function<int(int port, int client)> run;
  bool malformed = false;
};

std::vector<Kind> kinds() {
  static const std::string upload = transcriptionBody();
  return {
      {"GET /health", "GET /health",
       [](int p, int) { return request(p, "GET", "/health").status; }},
      {"GET /api/system/stats", "GET /api/system/stats",
       [](int p, int) { return request(p, "GET", "/api/system/stats").status; }},
      {"GET /api/system/info", "GET /api/system/info",
       [](int p, int) { return request(p, "GET", "/api/system/info").status; }},
      {"GET /api/apps", "GET /api/apps",
       [](int p, int) { return request(p, "GET", "/api/apps").status; }},
      {"GET /api/containers/stats", "GET /api/containers/stats",
       [](int p, int) { return request(p, "GET", "/api/containers/stats").status; }},
      {"POST /api/apps/web/action", "POST /api/apps/{name}/action",
       [](int p, int) {
         auto r = request(p, "POST", "/api/apps/web/action", kJson, R"({"action":"restart"})");
         return shown(r);
       }},
      {"POST /api/chat (stream)", "POST /api/chat",
       [](int p, int client) { return chat(p, client % 3 == 0); }},
      {"POST /api/chat/execute (time-out)", "POST /api/chat/execute",
       [](int p, int) {
         return request(p, "POST", "/api/chat/execute", kJson, R"({"command":"tail -f /dev/null"})")
             .status;
       }},
      {"POST /api/ollama/models/pull", "POST /api/ollama/models/pull",
       [](int p, int) {
         Connection c(p);
         const std::string body = R"({"name":"qwen:4b"})";
         c.send(
             "POST /api/ollama/models/pull HTTP/1.1\r\nHost: x\r\nConnection: "
             "close\r\nContent-Type: "
             "application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
         auto head = c.readHead(30s);
         while (head && !c.readSome(10s).empty()) {
         }
         return head ? head->status : 0;
       }},
      {"POST /api/whisper/transcribe", "POST /api/whisper/transcribe",
       [](int p, int) {
         return request(p, "POST", "/api/whisper/transcribe",
                        {"Content-Type: multipart/form-data; boundary=" + kBoundary}, upload)
             .status;
       }},
      {"malformed", "",
       [](int p, int client) {
         static const char* const bad[] = {
             "GARBAGE\r\n\r\n", "GET /health HTTP/1.1\r\n\r\n",
             "POST /api/chat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
             "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{\"a\":"};
         Connection c(p);
         c.send(bad[client % 4]);
         auto r = c.readResponse(30s);
         return r ? r->status : 0;
       },
       true},
  };
}

// The statuses each operation of the manager's API description documents,
// by "METHOD /pattern".
std::map<std::string, std::set<int>> documentedStatuses(int port) {
  std::map<std::string, std::set<int>> out;
  const auto r = request(port, "GET", "/api/openapi.json");
  boost::system::error_code ec;
  const auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("paths")) {
    std::fprintf(stderr, "bench-soak: no API description (%d)\n", r.status);
    return out;
  }
  for (const auto& [path, item] : v.at("paths").as_object()) {
    if (!item.is_object()) continue;
    for (const auto& [method, op] : item.as_object()) {
      if (!op.is_object() || !op.as_object().contains("responses")) continue;
      std::string name(method);
      for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto& codes = out[name + " " + std::string(path)];
      for (const auto& [code, _] : op.at("responses").as_object()) {
        codes.insert(std::atoi(std::string(code).c_str()));
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("SOAK_MINUTES");
  const int minutes = argc > 1 ? std::atoi(argv[1]) : env != nullptr ? std::atoi(env) : 30;
  if (minutes <= kWarmupMinutes) {
    std::fprintf(stderr, "bench-soak: more than %d minutes, please\n", kWarmupMinutes);
    return 2;
  }
  PrivateNetwork net;
  ModelServerDouble model(R"({
    "chat": [{"tokens": ["Bon", "jour", ", ", "voici", " ", "une", " ", "longue", " ", "reponse",
                         ".", " ", "Fin", "."], "delay_ms": 100}],
    "pulls": [{"name": "qwen:4b", "total": 1000, "steps": 4, "delay_ms": 200}],
    "loaded": [{"name": "mistral:7b", "size": 5137025024}]})");
  SpeechServerDouble speech;
  FakeTools tools;
  tools.script("docker", R"(case "$1" in
  ps) if [ "$2" = -a ]; then
      printf 'web\tnginx:1.27\tUp 2 hours\t0.0.0.0:80->80/tcp\t2B (virtual 1MB)\n'
    else
      echo 'web|nginx:1.27|Up 2 hours|running|0.0.0.0:80->80/tcp|2025-06-01 10:00:00 +0000 UTC'
    fi ;;
  stats) sleep 0.3
    echo '{"Name":"web","CPUPerc":"1.00%","MemUsage":"1GiB / 119GiB","MemPerc":"1.00%","NetIO":"0B / 0B","BlockIO":"0B / 0B","PIDs":"9"}' ;;
  *) echo "$2" ;;
esac)");
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN,
                    .env = {{"ORVANE_OLLAMA_URL", model.url()}, {"ORVANE_CMD_TIMEOUT", "2s"}},
                    .shadow = {{"/usr/local/sbin", tools.path()}}});
  const int port = m.port();
  const auto all = kinds();
  const auto documented = documentedStatuses(port);
  std::vector<std::set<int>> allowed;
  for (const auto& k : all) {
    const auto it = documented.find(k.operation);
    allowed.push_back(it == documented.end() ? std::set<int>{} : it->second);
  }

  // Idle figures: after one request of each kind, once the manager is quiet.
  Recorder rec;
  for (const auto& k : all) k.run(port, 1);
  std::this_thread::sleep_for(3s);
  const Figures idle = sample(m.pid());

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (std::size_t n = static_cast<std::size_t>(i); !stop; ++n) {
        const Kind& k = all[n % all.size()];
        const std::set<int>& codes = allowed[n % all.size()];
        const auto start = Clock::now();
        const int status = k.run(port, i + static_cast<int>(n));
        rec.add(k.route, std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                status, k.malformed, codes);
      }
    });
  }

  std::vector<Figures> perMinute;
  std::vector<std::map<std::string, std::vector<double>>> routes;
  for (int minute = 1; minute <= minutes; ++minute) {
    std::this_thread::sleep_for(1min);
    perMinute.push_back(sample(m.pid()));
    routes.push_back(rec.takeMinute());
  }
  stop = true;
  for (auto& c : clients) c.join();
  const auto stopped = Clock::now();
  Figures after = sample(m.pid());
  while (Clock::now() - stopped < 30s &&
         (after.fds > idle.fds || after.threads > idle.threads || after.children > idle.children)) {
    std::this_thread::sleep_for(1s);
    after = sample(m.pid());
  }

  std::printf("soak: %d minutes, %d clients, %ld requests\n", minutes, kClients, rec.count());
  std::printf("%-6s %9s %5s %7s %8s\n", "minute", "RSS MiB", "fds", "threads", "children");
  std::printf("%-6s %9.1f %5d %7d %8d\n", "idle", static_cast<double>(idle.rssKiB) / 1024, idle.fds,
              idle.threads, idle.children);
  for (std::size_t i = 0; i < perMinute.size(); ++i) {
    const Figures& f = perMinute[i];
    std::printf("%-6zu %9.1f %5d %7d %8d\n", i + 1, static_cast<double>(f.rssKiB) / 1024, f.fds,
                f.threads, f.children);
  }
  std::printf("%-6s %9.1f %5d %7d %8d\n", "+30s", static_cast<double>(after.rssKiB) / 1024,
              after.fds, after.threads, after.children);
  std::printf("\n%-6s %-36s %6s %9s %9s\n", "minute", "route", "count", "p50 ms", "p99 ms");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    for (const auto& [route, ms] : routes[i]) {
      std::printf("%-6zu %-36s %6zu %9.1f %9.1f\n", i + 1, route.c_str(), ms.size(),
                  orvane::bench::percentile(ms, 0.5), orvane::bench::percentile(ms, 0.99));
    }
  }

  bool ok = true;
  // Growth that stays: the lower of the last minute's figure and the one
  // once the traffic has stopped. A leak keeps its bytes in both; a surge of
  // request threads in the last minute (each with its stack and malloc
  // arena) shows only under load, and goes with the threads.
  const long base = perMinute[kWarmupMinutes - 1].rssKiB;
  const long last = std::min(perMinute.back().rssKiB, after.rssKiB);
  const double growth = 100.0 * static_cast<double>(last - base) / static_cast<double>(base);
  std::printf(
      "\nresident memory after the warm-up %.1f MiB, at the end %.1f MiB (the lower of the last "
      "minute's and after the traffic): %+.1f %%\n",
      static_cast<double>(base) / 1024, static_cast<double>(last) / 1024, growth);
  if (growth > 10) {
    std::printf("FAIL: resident memory grew by more than 10 %%\n");
    ok = false;
  }
  if (after.fds > idle.fds || after.threads > idle.threads || after.children > idle.children) {
    std::printf("FAIL: descriptors, threads or children not back to idle 30 s after the traffic\n");
    ok = false;
  }
  if (const auto faults = rec.faults(); !faults.empty()) {
    std::printf("FAIL: answers a route does not document:\n");
    for (const auto& [what, n] : faults) std::printf("  %s: %ld\n", what.c_str(), n);
    ok = false;
  }
  if (rec.count() == 0) ok = false;
  std::printf("verdict: %s\n", ok ? "pass" : "FAIL");
  return ok ? 0 : 1;
}
