// The private container engine of the test harness (tests/harness/engine.sh)
// as a test sees it: docker commands against it from the test process, and
// a reset that gives every test the engine as the harness built it.
#pragma once

#include <string>

namespace orvane::testing {

struct CommandResult {
  int exitCode = -1;  // 128 + the signal number when killed
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs a /bin/sh command line with no standard input.
CommandResult runShell(const std::string& command);

class Engine {
 public:
  // stateDir: the folder given to `engine.sh start`.
  explicit Engine(std::string stateDir);

  const std::string& stateDir() const { return stateDir_; }
  // The engine's socket, for ManagerOptions::engineSocket.
  const std::string& socket() const { return socket_; }
  // The engine's network namespace (where its published ports are), for
  // JoinedNetwork.
  std::string network() const { return stateDir_ + "/netns"; }

  // `docker -H unix://SOCKET ` followed by args, through /bin/sh (so args
  // may quote, redirect and pipe). The client keeps its settings in the
  // state directory, never in ~/.docker.
  CommandResult docker(const std::string& args) const;

  // True when the engine answers.
  bool running() const;

  // Removes every container, volume and user-defined network, and the
  // images the harness did not make. Throws std::runtime_error when the
  // engine refuses.
  void reset() const;

 private:
  std::string stateDir_;
  std::string socket_;
};

}  // namespace orvane::testing
