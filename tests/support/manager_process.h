// Runs a manager binary as a child process for black-box tests: a clean
// environment with the given variables, standard error captured to a file,
// helpers to wait for the port, for log lines and for the exit status. The
// process is killed and reaped when the object goes away, and its scratch
// folder removed.
//
// The manager always runs in a mount namespace of its own, where its
// start-up bootstrap (which installs packages, changes groups, starts
// services and containers) can reach nothing of the host: it finds inert
// stand-ins of its tools first on its search path (or the test's own fakes,
// see bootstrapTools), and /var/run/docker.sock leads to the test harness's
// engine when one is given, else nowhere.
//
// Sign-in is off (ORVANE_AUTH=off) unless a test asks for it (signIn, or its
// own ORVANE_AUTH in env).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

struct ManagerOptions {
  std::string binary = {};                      // path of the program
  std::map<std::string, std::string> env = {};  // added to PATH and HOME
  bool setPort = true;                          // pick a free port as ORVANE_PORT
  bool waitReady = true;                        // wait until the port accepts
  // System folders to hide behind test folders ("/usr/local/sbin" -> a folder
  // of fake tools), in a mount namespace of the process's own: the host
  // never sees them.
  std::map<std::string, std::string> shadow = {};
  // Runs the program as process 1 of a new PID namespace, as in a container.
  bool pidNamespace = false;
  // A container engine's socket (the test harness's private engine) that the
  // program reaches as the default /var/run/docker.sock. In the process's own
  // mount namespace, an overlay over /run adds a docker.sock link to it; the
  // rest of /run, mounts below it included, looks as on the host, and
  // nothing the program writes there reaches the host.
  std::string engineSocket = {};
  // A folder of fakes for the start-up bootstrap (apt-get, sudo, usermod,
  // systemctl, whoami, docker, curl, ss, wssh, and bash with the utilities
  // its commands use, as links). It is bound over /usr/local/sbin, which
  // becomes the manager's whole search path, and the test build is told to
  // run its bootstrap (ORVANE_TEST_BOOTSTRAP). Unset, the inert stand-ins
  // (every tool present, the model server holding its model, the web
  // terminal listening) come first on the search path, so the bootstrap ends
  // at once having changed nothing.
  std::string bootstrapTools = {};
  // Starts the manager with sign-in on (ORVANE_AUTH=system).
  bool signIn = false;
  // Folders of the host that the program sees as they are but whose changes
  // stay in memory, in its namespace (an overlay each; folders mounted below
  // them stay the host's): what it or its commands write there is gone with
  // it. /var/lib is always among them (the shipped program's state folder).
  std::vector<std::string> memoryOverlays = {};
  // A host name of its own (a UTS namespace): a change of it stays inside.
  bool privateHostname = false;
};

class ManagerProcess {
 public:
  explicit ManagerProcess(ManagerOptions options);
  ~ManagerProcess();
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;

  int port() const { return port_; }
  // The process started: unshare, which becomes the manager (or, with a PID
  // namespace, its parent).
  pid_t pid() const { return pid_; }
  // The manager itself: in a new PID namespace, the child of unshare.
  pid_t managerPid() const;
  const std::string& scratch() const { return scratch_; }

  // Everything the process wrote on standard error so far.
  std::string log() const;
  // Waits until the log contains text.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Number of log lines containing text.
  int countLog(const std::string& text) const;

  void signal(int sig);
  // The exit status (128 + signal number when killed), or nothing if the
  // process is still running at the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scratch_;
  std::string logPath_;
  std::optional<int> status_;
  bool pidNamespace_ = false;
};

}  // namespace orvane::testing
