/*
 * Runs shell commands to completion and builds all docker calls to one engine on top of that.
 * Engine::docker turns its arguments into a single command line bound to the engine's socket, and
 * runShell starts it, collects both output streams and reports the exit code. running and reset go
 * through that same path, so each call is a fresh client process and the object itself holds only
 * two paths. reset works in a fixed order, containers before the volumes, networks and images they
 * may hold in use.
 */
#include "tests/support/docker.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

#include "common/strings.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

// Splits on any whitespace, so one identifier per line becomes one item, and blank output gives an
// empty list.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Puts a space before each item, so the result attaches directly to a subcommand: {"a", "b"} gives
// " a b". Items go in unquoted and must hold nothing the shell would interpret.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += " " + i;
  return out;
}

// The images engine.sh imports; everything else is a test's.
const std::string kHarnessImages[] = {"alpine:latest", "ollama/ollama:latest",
                                      "ollama-double:latest", "caddy:latest"};

}  // namespace

CommandResult runShell(const std::string& command) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec leaves the child only the copies made on descriptors 1 and 2. A stray write end
  // inherited by another process would delay end of file below.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::string sh = "/bin/sh";
  std::string dashC = "-c";
  std::string text = command;
  char* argv[] = {sh.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  CommandResult result;
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("cannot start /bin/sh");
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[8192];
  // Both pipes are drained together: reading one to its end first could block forever once the
  // child fills the other. A background process that keeps the outputs open also keeps this loop
  // waiting.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, since a hangup with no data left arrives as POLLHUP without POLLIN;
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the slot can stay in the array, and the cleanup
        // after the loop skips it too.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A shell killed by SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Engine::Engine(std::string stateDir)
    : stateDir_(std::move(stateDir)), socket_(stateDir_ + "/docker.sock") {}

CommandResult Engine::docker(const std::string& args) const {
  return runShell("DOCKER_CONFIG=" + shellQuote(stateDir_ + "/client") + " docker -H " +
                  shellQuote("unix://" + socket_) + " " + args);
}

bool Engine::running() const {
  return docker("info --format '{{.ID}}'").exitCode == 0;
}

void Engine::reset() const {
  // Hands the output back on success, so a listing can be checked and split in one expression.
  const auto check = [](const CommandResult& r, const std::string& what) {
    if (r.exitCode != 0) throw std::runtime_error("engine reset: " + what + ": " + r.err);
    return r.out;
  };
  // The removal commands need at least one argument, hence the test for an empty list here and
  // below.
  if (const auto ids = words(check(docker("ps -aq"), "listing containers")); !ids.empty()) {
    check(docker("rm -f -v" + join(ids)), "removing containers");
  }
  if (const auto ids = words(check(docker("volume ls -q"), "listing volumes")); !ids.empty()) {
    check(docker("volume rm -f" + join(ids)), "removing volumes");
  }
  // The filter leaves out the predefined networks (bridge, host, none), which docker refuses to
  // remove.
  const auto networks = words(check(docker("network ls -q --filter type=custom"), "networks"));
  if (!networks.empty()) check(docker("network rm" + join(networks)), "removing networks");
  // Images by identifier: a test's image may share one with a harness image
  // under another name, which then only loses that name.
  std::set<std::string> keep;
  for (const auto& ref : kHarnessImages) {
    const auto r = docker("image inspect --format '{{.Id}}' " + ref);
    // A harness image that is absent makes inspect fail and is simply not kept.
    if (const auto id = words(r.out); r.exitCode == 0 && !id.empty()) keep.insert(id.front());
  }
  // Full identifiers are needed here: shortened ones would not match those from inspect in keep.
  const auto images = check(docker("images --no-trunc --format '{{.ID}} {{.Repository}}:{{.Tag}}'"),
                            "listing images");
  std::istringstream lines(images);
  std::vector<std::string> extra;
  for (std::string id, ref; lines >> id >> ref;) {
    const bool harnessRef = std::find(std::begin(kHarnessImages), std::end(kHarnessImages), ref) !=
                            std::end(kHarnessImages);
    if (harnessRef) continue;
    extra.push_back(keep.count(id) != 0 ? ref : id);
  }
  if (!extra.empty()) check(docker("rmi -f" + join(extra)), "removing images");
}

}  // namespace orvane::testing
