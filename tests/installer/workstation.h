// What the installer's tests deploy to and drive: a workstation played by a
// real sshd (tests/support/ssh_server.h) whose sessions find fake `docker`
// and `curl` programs first in their PATH, and the installer itself run as
// a child process with a payload folder of the test's beside its program.
//
// The fakes are shell scripts. `docker` writes one line per call into
// docker.log ("<working folder> | <arguments>"), prints build lines and fails
// on demand; `curl` answers the manager's health request and the
// documentation probe from files, and sends the model server's requests on
// to a model-server double. Both are steered by files in state():
//   no-engine      `docker info` fails (the account cannot use the engine)
//   hold-build     `docker build` waits while the file exists
//   fail-build     `docker build` prints an error and exits 1
//   fail-run       `docker run` prints an error on standard error, exits 125
//   health         the body of GET :8100/health (absent: connection refused)
//   docs-code      what the documentation probe prints (absent: "000")
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/ssh_server.h"

namespace orvane::testing {

struct WorkstationOptions {
  bool passwordAuth = true;
  bool keyboardInteractive = true;
  int modelServerPort = 0;  // where curl's localhost:11434 goes; 0: nowhere
  // Replaces the fake docker by this script (the real engine's wrapper).
  std::string dockerScript = {};
  // Leaves curl out: the sessions use the real one.
  bool realCurl = false;
  std::string password = "orv-test-password";  // the account's
};

class Workstation {
 public:
  explicit Workstation(WorkstationOptions options = {});

  SshServer& ssh() { return *ssh_; }
  const std::string& state() const { return state_; }
  // Creates or removes a steering file of the fakes.
  void set(const std::string& name, const std::string& content) const;
  void unset(const std::string& name) const;
  std::string dockerLog() const;

 private:
  TempDir dir_;
  std::string state_;
  std::unique_ptr<SshServer> ssh_;
};

// A docker program for the workstation's sessions that drives the harness's
// engine at socket. The engine has no GPU runtime, so "--gpus" and its value
// are dropped. socketMounts: a mount of the standard
// socket path /var/run/docker.sock gets the engine's socket instead, so that
// a container given the workstation's engine reaches this one.
struct EngineDockerOptions {
  bool socketMounts = false;
};
std::string engineDockerScript(const std::string& socket, EngineDockerOptions options = {});

// Puts the workstation's account into the group "docker" of the server's own
// copy of /etc, read at each login, so that it may use the engine's socket.
void joinDockerGroup(SshServer& server);

class InstallerProcess;

// How the installer program is run: the names of its folder and of the
// account whose profile holds the known-hosts store (any letters: a French
// desktop has "Hélène"), environment entries ("NAME=value", replacing the
// defaults of the same name), and what to do once its folders (and wine
// prefix) are ready, right before it starts.
struct InstallerOptions {
  // Not an aggregate: a brace list of payload files must never read as one.
  InstallerOptions() = default;

  std::string folder = "bin";
  std::string account = "orvtest";
  std::vector<std::string> env = {};
  std::function<void(const InstallerProcess&)> beforeStart = {};
};

// The installer program run from a folder of its own, with payload/ beside
// it holding the given files (name -> content); HOME is a scratch folder named after the
// account, so the known-hosts store lands there.
//
// With ORVANE_INSTALLER_EXE set (the Windows build) the program runs under
// wine instead, in a prefix of its own: a copy of the build's prefix
// (ORVANE_WINEPREFIX) in hard links, so a wine server of its own, whose
// profile folder (home(), where the known-hosts store lands) is new. A wine
// server gives every program it runs the profile of the user who started it,
// so processes sharing one prefix would share one profile. The copy, its
// server and its programs go with the object. Its output's line ends (CRLF)
// read as LF, and payloadPath() gives paths as Windows writes them. Wine
// runs in a UTF-8 locale, so that file names of any letters pass unchanged.
class InstallerProcess {
 public:
  explicit InstallerProcess(const std::map<std::string, std::string>& payload = {},
                            InstallerOptions options = {});
  ~InstallerProcess();
  InstallerProcess(const InstallerProcess&) = delete;
  InstallerProcess& operator=(const InstallerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  // The folder of the program; under wine also the private prefix.
  std::string folder() const { return root_ + "/" + folder_; }
  const std::string& winePrefix() const { return winePrefix_; }
  // A file of the Unix side as the program names it (under wine, on Z:).
  std::string windowsPath(const std::string& unixPath) const;
  std::string payloadDir() const { return folder() + "/payload"; }
  // A payload file's path as the program names it in its messages.
  std::string payloadPath(const std::string& name) const;
  bool underWine() const { return wine_; }
  std::string out() const;  // standard output
  std::string err() const;  // standard error (the log)
  std::string knownHosts() const { return home_ + "/.orvane-installer/known_hosts"; }
  // The same file as the program names it in its messages.
  std::string knownHostsAsNamed() const;

  HttpResponse get(const std::string& path) const;
  HttpResponse post(const std::string& path, const std::string& body) const;
  // A connection test with the workstation's account.
  HttpResponse test(Workstation& ws, const std::string& password = {},
                    const std::string& destDir = {}) const;

 private:
  void stop();  // the program, and under wine its prefix

  TempDir dir_;
  std::string root_;
  std::string folder_;
  std::string account_;
  std::string home_;
  std::string winePrefix_;  // under wine: the private prefix
  pid_t pid_ = -1;
  int port_ = 0;
  bool wine_ = false;
};

// Polls condition every 20 ms until it holds or timeout passes; whether it
// held. For waits that must end even when the code under test is wrong.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The JSON objects of a server-sent event stream, one per "data: " event.
std::vector<std::string> events(const std::string& body);

// A JSON object as text with the given string members, in order.
std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace orvane::testing
