/*
 * Starts the double as a child process on a port the caller chose and drives it over HTTP. The
 * constructor returns once "Listening on" shows in the child's standard error; setScenario() and
 * uploads() then use its control paths, and the destructor kills and reaps it. speechHash()
 * formats a hash made with the double's own function.
 */
#include "tests/support/speech_server_double.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/json.h"
#include "tests/doubles/speech_server.h"
#include "tests/support/http_client.h"

namespace orvane::testing {

// port must be a definite one: it is never read back from the log, so 0 would leave the later
// requests without a port to go to.
SpeechServerDouble::SpeechServerDouble(const std::string& scenario, int port) : port_(port) {
  const std::string scenarioPath = dir_.path() + "/scenario.json";
  const std::string logPath = dir_.path() + "/stderr";
  std::ofstream(scenarioPath) << scenario;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = ORVANE_DOUBLE_BIN, a1 = "whisper", a2 = "--listen",
              a3 = "127.0.0.1:" + std::to_string(port), a4 = "--scenario", a5 = scenarioPath;
  char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  char* envp[] = {nullptr};
  // A failed posix_spawn leaves the pid unspecified, so -1 marks the failure until the file
  // actions are destroyed and the check below throws.
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) throw std::runtime_error("cannot start the speech-server double");
  // Up to 500 waits of 10 ms, about 5 s. Past them the child is killed and reaped here, as a
  // constructor that throws gets no destructor call.
  for (int i = 0; i < 500; ++i) {
    if (readFile(logPath).find("Listening on") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  throw std::runtime_error("the speech-server double did not start: " + readFile(logPath));
}

SpeechServerDouble::~SpeechServerDouble() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void SpeechServerDouble::setScenario(const std::string& scenario) {
  auto r =
      request(port_, "PUT", "/__double/scenario", {"Content-Type: application/json"}, scenario);
  if (r.status != 200) throw std::runtime_error("scenario refused: " + r.body);
}

boost::json::array SpeechServerDouble::uploads() {
  auto r = request(port_, "GET", "/__double/requests");
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) throw std::runtime_error("bad upload log: " + r.body);
  return v->at("requests").as_array();
}

std::string speechHash(const std::string& bytes) {
  // Sixteen hex digits, padded with zeros, and the terminating null: a hash of 255 would give
  // 00000000000000ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(doubles::fnv1a(doubles::kFnvOffset, bytes)));
  return buf;
}

}  // namespace orvane::testing
