// Fakes of everything the manager's start-up bootstrap runs, for
// ManagerOptions::bootstrapTools: the folder is bound over /usr/local/sbin in
// the manager's own mount namespace and is its whole search path, so the
// bootstrap reaches no real tool. Each fake appends "NAME ARGS" to calls.log
// in the folder; files in the folder script them (see the setters).
//
// Always there: sudo (runs the named fake), apt-get (installs the packages
// the test offers), systemctl and usermod (succeed), whoami, ss (the ports
// the test says are taken, plus 8888 once the web terminal started), wssh
// (notes that it runs), curl (down, or forwarded to a model-server double),
// and links to bash, grep and nohup for the bootstrap's shell commands.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/fake_tools.h"

namespace orvane::testing {

class BootstrapFakes {
 public:
  BootstrapFakes();

  const std::string& path() const { return tools_.path(); }

  // The commands of the dependency table present on the search path (no-op
  // fakes); the others are missing.
  void present(std::initializer_list<const char*> commands);
  // "apt-get install" makes command appear when package is installed.
  void installable(const std::string& package, const std::string& command,
                   const std::string& scriptBody);
  // "apt-get install" fails with status 100.
  void failInstall();
  // curl reaches the model server at 127.0.0.1:port as if at localhost:11434.
  void modelServerAt(int port);
  // "ollama" on the search path: the model server's command line (the
  // double's), talking to the server at url.
  void nativeCommandLine(const std::string& url);
  void whoami(const std::string& user);
  // Lines "ss -tlnp" prints (8888 is added once wssh runs).
  void listening(const std::string& ssLines);
  void withoutWssh();
  // "test -x PATH" succeeds for these paths only.
  void executables(const std::vector<std::string>& paths);
  // A nohup that runs nothing: notes its arguments (one a line, in
  // nohup.args) and marks the web terminal as running.
  void recordingNohup();
  // Any fake, with the common preamble (here=folder, PATH, the call noted).
  void script(const std::string& name, const std::string& body);

  // The calls so far, "NAME ARGS" in order.
  std::vector<std::string> calls() const;
  std::string read(const std::string& name) const { return tools_.read(name); }

 private:
  FakeTools tools_;
};

}  // namespace orvane::testing
