/*
 * Runs an image registry as a child process and relays TCP connections to it. The constructor
 * starts the server, waits until its port accepts, then opens the relay's port and starts the
 * accepting thread; each accepted connection gets a thread that copies bytes both ways over a
 * server connection of its own. These threads share atomics for stopping, holding, pace and byte
 * count, which they look at between polls of at most 50 ms. push() goes to the server's port
 * directly, past the relay and its pace.
 */
#include "tests/support/registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace orvane::testing {

namespace {

constexpr int kMirrorPort = 5000;    // the engine's mirror (engine.sh)
constexpr int kRegistryPort = 5001;  // the server itself
constexpr const char* kServer = "/usr/bin/docker-registry";

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// send may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL makes a
// closed peer an error instead of a SIGPIPE that could end the test.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

LocalRegistry::LocalRegistry(const Engine& engine) : engine_(engine) {
  if (::access(kServer, X_OK) != 0) {
    throw std::runtime_error(std::string(kServer) +
                             " is missing: run scripts/install-deps.sh test (docker-registry)");
  }
  const std::string config = dir_.path() + "/config.yml";
  const std::string log = dir_.path() + "/registry.log";
  std::ofstream(config) << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                           "    rootdirectory: "
                        << dir_.path() << "/data\nhttp:\n  addr: 127.0.0.1:" << kRegistryPort
                        << "\n  secret: orvane-test-registry\n";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: standard output is on the log by now, and standard error joins it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string bin = kServer, a1 = "serve", a2 = config;
  char* argv[] = {bin.data(), a1.data(), a2.data(), nullptr};
  // With no environment, no REGISTRY_ variable can override the configuration file.
  char* envp[] = {nullptr};
  const int rc = posix_spawn(&pid_, kServer, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start docker-registry");
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = static_cast<bool>(connectTo(kRegistryPort));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The destructor does not run for a constructor that throws, so the child is killed and reaped
  // here, and again below.
  if (!up) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("docker-registry did not start: " + readFile(log));
  }

  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets a new relay bind the port while connections of an earlier one linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback(kMirrorPort);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the registry's relay cannot listen on 127.0.0.1:5000");
  }
  // Started last: were the constructor to throw after this, destroying the joinable thread would
  // end the program. The thread and those it starts inherit the network namespace of the
  // constructing thread.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalRegistry::~LocalRegistry() {
  stop_ = true;
  // Once the acceptor has ended, connections_ no longer changes, so it is walked without the lock.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void LocalRegistry::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, c = std::move(client)]() mutable { relay(std::move(c)); });
  }
}

void LocalRegistry::relay(UniqueFd client) {
  UniqueFd server = connectTo(kRegistryPort);
  if (!server) return;
  char buf[16 * 1024];
  bool clientOpen = true;
  while (!stop_) {
    // Held: the registry's side is not read, so the engine hears nothing.
    const bool fromServer = !held_;
    // After its end of stream the client's socket would be readable at every poll, so its input is
    // no longer asked for.
    pollfd p[2] = {{client.get(), static_cast<short>(clientOpen ? POLLIN : 0), 0},
                   {server.get(), static_cast<short>(fromServer ? POLLIN : 0), 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        // The client has sent everything but may still await the answer: the half-close passes the
        // end on, and the other direction continues.
        clientOpen = false;
        ::shutdown(server.get(), SHUT_WR);
        if (n < 0) return;
      } else if (!sendAll(server.get(), buf, static_cast<std::size_t>(n))) {
        return;
      }
    }
    if (p[1].revents != 0) {
      // Read once per piece: a setRate(0) in between must not lead to a division by zero below.
      const std::int64_t rate = rate_;
      // Small pieces when slowed, so that the engine sees a steady flow.
      const std::size_t want = rate > 0 ? std::min<std::size_t>(sizeof buf, 4096) : sizeof buf;
      const ssize_t n = ::recv(server.get(), buf, want, 0);
      if (n <= 0 || !sendAll(client.get(), buf, static_cast<std::size_t>(n))) return;
      relayed_ += n;
      // Sleeps for the time the piece takes at that rate: 4096 bytes at 40960 per second give
      // 100000 microseconds.
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / rate));
    }
  }
}

void LocalRegistry::push(const std::string& local, const std::string& reference) {
  // Images of the default registry without a namespace live in "library".
  const auto slash = reference.find('/');
  // "postgres:16" becomes "library/postgres:16", while "grafana/grafana-oss:latest" stays as it
  // is.
  const std::string path = slash == std::string::npos ? "library/" + reference : reference;
  const std::string target = "127.0.0.1:" + std::to_string(kRegistryPort) + "/" + path;
  for (const std::string& args :
       {"tag " + local + " " + target, "push " + target, "rmi " + target}) {
    const auto r = engine_.docker(args);
    if (r.exitCode != 0) throw std::runtime_error("docker " + args + ": " + r.err);
  }
  // Exit codes are not looked at here, unlike above: the engine need not have had an image under
  // this reference.
  engine_.docker("rmi " + reference);
  engine_.docker("rmi " + local);
}

}  // namespace orvane::testing
