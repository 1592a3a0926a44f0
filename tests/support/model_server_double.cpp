/*
 * Starts the double program as a child process and drives it over HTTP. The constructor writes the
 * scenario into the scratch folder, spawns the child on port 0 and learns the real port from its
 * standard error; setScenario() and requests() then talk to that port under /__double. The
 * destructor kills the child and reaps it.
 */
#include "tests/support/model_server_double.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/json.h"
#include "tests/support/http_client.h"

namespace orvane::testing {

ModelServerDouble::ModelServerDouble(const std::string& scenario) {
  const std::string scenarioPath = dir_.path() + "/scenario.json";
  const std::string logPath = dir_.path() + "/stderr";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child can read it.
  std::ofstream(scenarioPath) << scenario;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = ORVANE_DOUBLE_BIN, a1 = "ollama", a2 = "serve", a3 = "--listen",
              a4 = "127.0.0.1:0", a5 = "--scenario", a6 = scenarioPath;
  char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(),
                  a4.data(),  a5.data(), a6.data(), nullptr};
  char* envp[] = {nullptr};
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start the model-server double");
  // It announces its port: "Listening on 127.0.0.1:PORT (version X)".
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    const std::string text = readFile(logPath);
    if (const auto at = text.find("127.0.0.1:");
        at != std::string::npos && text.find('(', at) != std::string::npos) {
      port_ = std::stoi(text.substr(at + 10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port_ == 0)
    throw std::runtime_error("the model-server double did not start: " + readFile(logPath));
}

ModelServerDouble::~ModelServerDouble() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ModelServerDouble::setScenario(const std::string& scenario) {
  auto r =
      request(port_, "PUT", "/__double/scenario", {"Content-Type: application/json"}, scenario);
  if (r.status != 200) throw std::runtime_error("scenario refused: " + r.body);
}

boost::json::array ModelServerDouble::requests() {
  auto r = request(port_, "GET", "/__double/requests");
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) throw std::runtime_error("bad request log: " + r.body);
  return v->at("requests").as_array();
}

}  // namespace orvane::testing
