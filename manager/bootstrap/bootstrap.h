// The start-up bootstrap: at every start the manager checks, in the
// background, the tools it relies on, installs the missing packages, makes
// sure the container engine and the local model server (native, or the GPU
// container "ollama") run and hold the assistant's model, and starts the web
// terminal (wssh, port 8888). Its progress goes into the status record that
// the dashboard polls.
//
// It runs its own processes, not the executor's: argument lists (bash -c only
// for the two port checks and the web terminal's start), the manager's own
// environment and search path, each under a time limit that kills its whole
// process group. It always talks to the model server at localhost:11434,
// whatever address the assistant is configured with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "manager/bootstrap/status.h"

namespace orvane::bootstrap {

// The commands looked up on the search path, and the package providing each.
inline constexpr std::pair<std::string_view, std::string_view> requiredCommands[] = {
    {"docker", "docker.io"}, {"inxi", "inxi"},      {"lshw", "lshw"},
    {"lspci", "pciutils"},   {"lsusb", "usbutils"}, {"dmidecode", "dmidecode"},
};

// The models the model server must hold.
inline constexpr std::string_view requiredModels[] = {"mistral:7b"};

struct Options {
  // The environment of every command; its PATH is the search path.
  std::vector<std::string> env;
  // The account acted for when "whoami" fails (see settings/installation.h).
  std::string fallbackUser = "root";
  // Waits between two attempts: the engine's readiness, the model server's,
  // the web terminal's port.
  Duration dockerRetry = std::chrono::seconds(1);
  Duration ollamaRetry = std::chrono::seconds(2);
  Duration wsshRetry = std::chrono::milliseconds(500);
  // How long the start-up check waits for the engine to describe the
  // container; a wedged engine then counts as a container not running.
  Duration inspectLimit = std::chrono::seconds(20);
  // Where the web terminal's output goes, emptied at each start.
  std::string wsshLog = "/tmp/wssh.log";
};

// The environment of this process, as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

class Bootstrap {
 public:
  Bootstrap(Manager& status, Options options);
  // Waits for the tasks still running (the shipped program exits without).
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // Runs CheckAndInstall in a background task of its own.
  void Start();
  // Checks the dependencies; when something is missing, marks the status as
  // running, starts the installation task and returns true. Otherwise runs
  // the web-terminal step here and returns false.
  bool CheckAndInstall();

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // One command's end: ok when it started and exited with status 0.
  struct Ran {
    bool started = false;
    bool ok = false;
    std::string out;       // standard output
    std::string combined;  // standard output, then standard error
    std::string err;       // "exit status 1", "signal: killed", or why it did not start
  };
  Ran run(std::vector<std::string> argv, Deadline deadline) const;
  bool found(std::string_view command) const;
  static Deadline after(Duration d);

  void runInstallation(std::vector<std::string> packages, bool dockerMissing);
  void installMissing(std::vector<std::string> packages, bool dockerMissing);
  void setupDocker(Deadline deadline);
  void ensureOllamaContainer();
  // False when it failed with an error of its own (already set).
  bool ensureOllamaDocker(Deadline deadline);
  void waitForOllamaReady(Deadline deadline);
  void ensureOllamaModels(std::string_view mode, Deadline deadline);
  void ensureWssh();

  bool needsOllamaSetup();
  bool hasModelsMissing(Deadline deadline);
  bool isOllamaAPIReachable(Deadline deadline);
  bool isModelInstalled(std::string_view model, Deadline deadline);
  // The container's state word, or nothing when the inspection failed.
  std::optional<std::string> inspectContainer(Deadline deadline);
  // Whether the container publishes the model server's port 11434 on the
  // host (whatever its port inside).
  bool publishesOllamaPort(Deadline deadline);
  // Whether "ss" shows a listener on the port.
  bool portListening(std::string_view port, Deadline deadline);
  std::string getCurrentUser(Deadline deadline);
  std::string resolveWsshPath();

  Manager& status;
  const Options options;
  std::thread startTask;
  std::thread installTask;
};

}  // namespace orvane::bootstrap
