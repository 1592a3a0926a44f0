// Two figures of the host endpoints, each against a reference of the same
// run, all inside a network namespace of the benchmark's own:
//  - a 200 MiB transcription upload through the manager against the same
//    upload sent straight to the speech-server double, and how much the
//    manager's resident memory grows meanwhile;
//  - the reachability answer when every known port drops packets, against
//    one probe's time limit.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/speech_server_double.h"

namespace {

using namespace orvane::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUpload = 200u << 20;  // the relay's limit, framing included
constexpr int kRounds = 3;
// The machine is shared: more rounds of the upload, taken in turn, steady
// its medians.
constexpr int kUploadRounds = 7;
const std::string kBoundary = "----orvaneBench";

std::string upload() {
  std::string b = "--" + kBoundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                  "Content-Type: audio/wav\r\n\r\n";
  const std::string tail = "\r\n--" + kBoundary + "--\r\n";
  const std::size_t head = b.size();
  b.resize(kUpload - tail.size());
  std::mt19937_64 rng(7);
  for (std::size_t i = head; i + 8 <= b.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  return b + tail;
}

// Seconds from the first byte sent to the whole answer read; negative when
// the upload failed.
double post(int port, const std::string& path, const std::string& body) {
  const auto start = Clock::now();
  Connection c(port);
  c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  c.send(body);
  auto r = c.readResponse(std::chrono::minutes(5));
  if (!r || r->status != 200) {
    std::fprintf(stderr, "upload failed: %s\n", r ? r->body.c_str() : "no answer");
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Processor seconds a process has used, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  PrivateNetwork net;
  {
    SpeechServerDouble speech;
    ManagerProcess m({.binary = ORVANE_MANAGER_BIN});
    const std::string body = upload();
    const double mib = static_cast<double>(body.size()) / (1 << 20);

    std::vector<double> direct, relayed, cpuPerGiB;
    long before = 0, peak = 0;
    for (int round = 0; round < kUploadRounds; ++round) {
      direct.push_back(post(speech.port(), "/v1/audio/transcriptions", body));
      before = rssKiB(m.pid());
      std::atomic<bool> done{false};
      long top = before;
      std::thread sampler([&] {
        while (!done) {
          top = std::max(top, rssKiB(m.pid()));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const double cpu = cpuSeconds(m.pid());
      relayed.push_back(post(m.port(), "/api/whisper/transcribe", body));
      cpuPerGiB.push_back((cpuSeconds(m.pid()) - cpu) * 1024 / mib);
      done = true;
      sampler.join();
      // Returning, not exiting: the double and the manager end with their objects.
      if (direct.back() < 0 || relayed.back() < 0) return 1;
      peak = std::max(peak, top - before);
    }
    const double d = mib / median(direct), t = mib / median(relayed);
    std::printf("200 MiB transcription upload, median of %d rounds (MiB/s)\n", kUploadRounds);
    std::printf("  straight to the speech server   %8.1f\n", d);
    std::printf("  through the manager             %8.1f\n", t);
    std::printf("  ratio (target >= 0.95)          %8.2f\n", t / d);
    std::printf(
        "  manager processor time: %.2f s per GiB relayed (2 cores here: the client, the\n"
        "  manager and the server share them, so the ratio is bound by processor time)\n",
        median(cpuPerGiB));
    std::printf("  manager resident growth during an upload: %.1f MiB (target <= 16)\n",
                static_cast<double>(peak) / 1024);
  }
  {
    ManagerProcess m({.binary = ORVANE_MANAGER_BIN});
    if (net.shell("iptables -A INPUT -p tcp -m multiport --dports "
                  "3443,8447,8443,8444,8448,8446,8100,8888,11434,443 -j DROP") != 0) {
      std::fprintf(stderr, "iptables failed\n");
      return 1;
    }
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      auto r = request(m.port(), "GET", "/api/services/status");
      if (r.status != 200) return 1;
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf(
        "reachability with every port dropping packets, median of %d: %.3f s, %.2f times "
        "one probe's limit (target <= 1.2)\n",
        kRounds, median(times), median(times) / 1.0);
  }
}
