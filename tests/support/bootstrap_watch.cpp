/*
 * Collects the bootstrap's progress from two sides, the status endpoint and the manager's log, and
 * compares such sequences. Polling can miss a short step that the log still shows, so
 * inOrderWithin() checks for an ordered subset instead of equality.
 */
#include "tests/support/bootstrap_watch.h"

#include <regex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "tests/support/http_client.h"

namespace orvane::testing {

BootstrapRun pollBootstrap(const ManagerProcess& m, std::chrono::milliseconds timeout) {
  BootstrapRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpResponse r = request(m.port(), "GET", "/api/bootstrap/status");
    auto v = json::parse(r.body);
    // Other answers are ignored and polling goes on, so final keeps the last usable status.
    if (r.status == 200 && v && v->is_object()) {
      run.final = *v;
      run.contentType = r.header("Content-Type");
      const auto& o = v->as_object();
      const int progress = static_cast<int>(o.at("progress").as_int64());
      const bool running = o.at("running").as_bool();
      // No step reports 0: that is the status before the task's first step.
      if (progress > 0 && (run.polled.empty() || run.polled.back() != progress)) {
        run.polled.push_back(progress);
      }
      // Both conditions are needed; if the timeout comes first, finished stays false.
      if (!running && progress == 100) {
        run.finished = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return run;
}

std::vector<int> loggedProgress(const std::string& log) {
  static const std::regex line(R"(\[Bootstrap\] \[(\d+)%\] )");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  // The task's last line is not a status line but ends at 100.
  if (log.find("[Bootstrap] Configuration terminee") != std::string::npos) out.push_back(100);
  return out;
}

// One pass suffices: {10, 40} is found in {10, 20, 40}, {40, 10} is not. An empty part always
// fits.
bool inOrderWithin(const std::vector<int>& part, const std::vector<int>& whole) {
  std::size_t i = 0;
  for (int v : whole) {
    if (i < part.size() && part[i] == v) ++i;
  }
  return i == part.size();
}

}  // namespace orvane::testing
