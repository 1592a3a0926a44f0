#include "tests/support/manager_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "tests/support/http_client.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

// A mount point as /proc/self/mountinfo writes it, with \ooo escapes.
std::string unescapeMountPath(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The outermost mounts below dir (its submounts, not theirs), relative to it.
std::vector<std::string> submounts(const std::string& dir) {
  std::vector<std::string> all;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, mountPoint;
    fields >> id >> parent >> devices >> root >> mountPoint;
    const std::string path = unescapeMountPath(mountPoint);
    if (path.size() > dir.size() + 1 && path.starts_with(dir + "/")) {
      all.push_back(path.substr(dir.size() + 1));
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> outer;
  for (const auto& p : all) {
    if (!outer.empty() && (p == outer.back() || p.starts_with(outer.back() + "/"))) continue;
    outer.push_back(p);
  }
  return outer;
}

// Shell commands that lay an overlay over dir whose upper layer, in memory
// under base, starts with the given links (name -> target): dir shows the
// host's files and the links, and what is written there stays in this mount
// namespace. The host's folder (with its submounts) is first bound aside,
// since the overlay shows its lower folder's own file system only; the
// submounts are then bound back over the overlay, but those a link replaces.
std::string memoryOverlayScript(const std::string& base, const std::string& dir,
                                const std::map<std::string, std::string>& links = {}) {
  std::filesystem::create_directories(base + "/layer");
  std::filesystem::create_directories(base + "/host");
  const std::string layer = base + "/layer";
  const std::string upper = layer + "/upper";
  std::string script = "mount -t tmpfs -o mode=0755 orvane-memory " + shellQuote(layer) +
                       " && mkdir " + shellQuote(upper) + " " + shellQuote(layer + "/work") +
                       " && chmod --reference=" + shellQuote(dir) + " " + shellQuote(upper) +
                       " && chown --reference=" + shellQuote(dir) + " " + shellQuote(upper) +
                       " && ";
  for (const auto& [name, target] : links) {
    script += "ln -s " + shellQuote(target) + " " + shellQuote(upper + "/" + name) + " && ";
  }
  script += "mount --rbind " + shellQuote(dir) + " " + shellQuote(base + "/host") +
            " && mount -t overlay orvane-memory -o " +
            shellQuote("lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + layer + "/work") +
            " " + shellQuote(dir) + " && ";
  for (const auto& sub : submounts(dir)) {
    if (links.contains(sub)) continue;  // a host engine's socket bound there, say
    script += "mount --rbind " + shellQuote(base + "/host/" + sub) + " " +
              shellQuote(dir + "/" + sub) + " && ";
  }
  return script;
}

// The overlay over the folder of /var/run/docker.sock that puts there a
// docker.sock link to socket.
std::string engineSocketScript(const std::string& scratch, const std::string& socket) {
  std::error_code ec;
  std::string run = std::filesystem::canonical("/var/run", ec).string();
  if (ec) run = "/run";
  return memoryOverlayScript(scratch + "/engine-run", run, {{"docker.sock", socket}});
}

constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// Stand-ins for every tool the start-up bootstrap looks for or runs, telling
// it that all is present and running: the engine's client (a running
// "ollama" container), the hardware tools, the model server holding
// mistral:7b, the web terminal listening on 8888. Whatever would change
// something fails without doing it.
void writeInertBootstrapTools(const std::string& dir) {
  std::filesystem::create_directories(dir);
  writeScript(dir + "/docker", R"([ "$1" = inspect ] && echo running
exit 0)");
  for (const char* name : {"inxi", "lshw", "lspci", "lsusb", "dmidecode", "wssh"}) {
    writeScript(dir + "/" + name, "exit 0");
  }
  writeScript(dir + "/curl", R"(case " $* " in
  *" -w "*) printf 200 ;;
  *) printf '{"models":[{"name":"mistral:7b"}]}' ;;
esac)");
  writeScript(dir + "/ss", "echo 'LISTEN 0 128 0.0.0.0:8888 0.0.0.0:*'");
  writeScript(dir + "/whoami", "echo root");
  for (const char* name : {"sudo", "apt-get", "usermod", "systemctl", "ollama", "test"}) {
    writeScript(dir + "/" + name, "echo \"inert test stand-in: $0 $*\" >&2\nexit 1");
  }
}

}  // namespace

ManagerProcess::ManagerProcess(ManagerOptions options) {
  char tmpl[] = "/tmp/orvane-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_ = tmpl;
  logPath_ = scratch_ + "/stderr.log";

  std::map<std::string, std::string> env = {
      {"PATH", std::string(kSystemPath)},
      {"HOME", scratch_},
      {"ORVANE_LOG_PATH", scratch_ + "/audit/audit.log"},
      // The test build keeps its state there instead of the host's folder.
      {"ORVANE_TEST_STATE_DIR", scratch_ + "/state"},
      {"ORVANE_AUTH", options.signIn ? "system" : "off"},
  };
  // A sanitizer build's settings (where reports go) reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (options.setPort) {
    port_ = freePort();
    env["ORVANE_PORT"] = std::to_string(port_);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  if (auto it = env.find("ORVANE_PORT"); it != env.end() && !options.setPort) {
    try {
      port_ = std::stoi(it->second);
    } catch (...) {
      port_ = 8100;
    }
  }

  // The manager's search path is set by the wrapper's last step; the
  // wrapper itself needs the system's tools.
  std::string managerPath = env["PATH"];
  env["PATH"] = std::string(kSystemPath);
  if (!options.bootstrapTools.empty()) {
    if (options.shadow.contains("/usr/local/sbin")) {
      throw std::runtime_error("bootstrapTools and a shadow of /usr/local/sbin exclude each other");
    }
    options.shadow["/usr/local/sbin"] = options.bootstrapTools;
    managerPath = "/usr/local/sbin";
    env["ORVANE_TEST_BOOTSTRAP"] = scratch_ + "/bootstrap";
    std::filesystem::create_directories(scratch_ + "/bootstrap");
  } else {
    writeInertBootstrapTools(scratch_ + "/inert-tools");
    managerPath = scratch_ + "/inert-tools:" + managerPath;
  }

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, scratch_.c_str());
  pidNamespace_ = options.pidNamespace;
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (options.privateHostname) args.push_back("--uts");
  if (options.pidNamespace)
    args.insert(args.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
  // Without the harness's engine, the engine's socket leads nowhere: no
  // command of the manager reaches an engine of the host.
  std::string script = engineSocketScript(scratch_, options.engineSocket.empty()
                                                        ? scratch_ + "/no-engine/docker.sock"
                                                        : options.engineSocket);
  // The shipped program keeps its state in /var/lib/orvane-manager whatever
  // its environment says: what it writes there stays in memory too.
  if (std::ranges::none_of(options.memoryOverlays,
                           [](const std::string& d) { return d == "/var" || d == "/var/lib"; })) {
    options.memoryOverlays.push_back("/var/lib");
  }
  for (std::size_t i = 0; i < options.memoryOverlays.size(); ++i) {
    script +=
        memoryOverlayScript(scratch_ + "/overlay-" + std::to_string(i), options.memoryOverlays[i]);
  }
  if (!options.bootstrapTools.empty()) {
    script += "mount -t tmpfs -o mode=0700 orvane-bootstrap " +
              shellQuote(scratch_ + "/bootstrap") + " && ";
  }
  for (const auto& [target, source] : options.shadow) {
    script += "mount --bind " + shellQuote(source) + " " + shellQuote(target) + " && ";
  }
  script += "export PATH=" + shellQuote(managerPath) + " && exec \"$0\"";
  args.insert(args.end(), {"--", "/bin/sh", "-c", script, options.binary});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  if (options.waitReady) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && running()) {
      Connection c(port_);
      if (c.connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("manager did not start listening:\n" + log());
  }
}

ManagerProcess::~ManagerProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

pid_t ManagerProcess::managerPid() const {
  if (!pidNamespace_) return pid_;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

std::string ManagerProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ManagerProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return log().find(text) != std::string::npos;
}

int ManagerProcess::countLog(const std::string& text) const {
  std::istringstream in(log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void ManagerProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool ManagerProcess::running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> ManagerProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace orvane::testing
