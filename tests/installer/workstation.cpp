/*
 * Sets up both ends of an installer test: a workstation, made of a scratch folder, shell scripts
 * in place of docker and curl and an SSH server that shows them as /usr/local/bin, and the
 * installer itself as a child process. The scripts look at small files in the state folder on each
 * call, so a test steers them by writing or removing those files while the server runs.
 * InstallerProcess lays out its folders, spawns the program and reads the port from its printed
 * address; the HTTP helpers need that port. The free functions build scripts and request bodies,
 * poll, and take event streams apart.
 */
#include "tests/installer/workstation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/strings.h"

namespace orvane::testing {

namespace fs = std::filesystem;
using text::shellQuote;

namespace {

void writeFile(const std::string& path, const std::string& content, fs::perms mode) {
  {
    // The inner block closes the stream, so the content is on file before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // Set explicitly because a newly created file gets no execute bit, and the fakes have to be
  // executable.
  fs::permissions(path, mode);
}

std::string fakeDocker(const std::string& state) {
  // The state path is quoted once, into S, and the rest of the script uses "$S". The call is
  // logged before the case, so calls made to fail are in the log too. A subcommand without a
  // branch prints nothing and succeeds.
  return "#!/bin/sh\n"
         "S=" +
         shellQuote(state) +
         "\n"
         "printf '%s | %s\\n' \"$(pwd)\" \"$*\" >> \"$S/docker.log\"\n"
         "case \"$1\" in\n"
         "  --version) echo 'Docker version 24.0.7, build afdd53b' ;;\n"
         "  info) if [ -e \"$S/no-engine\" ]; then echo 'permission denied while trying to "
         "connect' >&2; exit 1; fi; echo ok ;;\n"
         "  build)\n"
         "    while [ -e \"$S/hold-build\" ]; do sleep 0.05; done\n"
         "    echo \"Step 1/2 : FROM orvane-base\"\n"
         "    if [ -e \"$S/fail-build\" ]; then echo 'failed to solve: base image not found'; exit "
         "1; fi\n"
         "    echo \"Step 2/2 : COPY . /app\"\n"
         "    echo \"Successfully built 4f2a9c1e\" ;;\n"
         "  run)\n"
         "    if [ -e \"$S/fail-run\" ]; then echo 'docker: Error response from daemon: could not "
         "select device driver \"\" with capabilities: [[gpu]].' >&2; exit 125; fi\n"
         "    echo 0123456789abcdef0123456789abcdef ;;\n"
         "esac\n"
         "exit 0\n";
}

std::string fakeCurl(const std::string& state, int modelServerPort) {
  const std::string target =
      modelServerPort ? "127.0.0.1:" + std::to_string(modelServerPort) : "127.0.0.1:1";
  return "#!/bin/sh\n"
         "S=" +
         shellQuote(state) +
         "\n"
         "case \"$*\" in\n"
         "  *localhost:8100/health*) [ -e \"$S/health\" ] || exit 7; cat \"$S/health\"; exit 0 ;;\n"
         "  *localhost:8200/*) if [ -e \"$S/docs-code\" ]; then cat \"$S/docs-code\"; else printf "
         "000; exit 7; fi; exit 0 ;;\n"
         "esac\n"
         "for a; do shift\n"
         "  case \"$a\" in *localhost:11434*) a=$(printf '%s' \"$a\" | sed 's#localhost:11434#" +
         target +
         "#') ;; esac\n"
         "  set -- \"$@\" \"$a\"\n"
         "done\n"
         "exec /usr/bin/curl \"$@\"\n";
}

}  // namespace

Workstation::Workstation(WorkstationOptions options) {
  // The account walks into the fakes' folders and writes their log.
  fs::permissions(dir_.path(), fs::perms(0755));
  state_ = dir_.path() + "/state";
  const std::string bin = dir_.path() + "/bin";
  fs::create_directories(state_);
  fs::create_directories(bin);
  fs::permissions(state_, fs::perms(0777));
  fs::permissions(bin, fs::perms(0755));
  const auto exec = fs::perms(0755);
  writeFile(bin + "/docker",
            options.dockerScript.empty() ? fakeDocker(state_) : options.dockerScript, exec);
  if (!options.realCurl) writeFile(bin + "/curl", fakeCurl(state_, options.modelServerPort), exec);
  // Comes after the scripts are written, so that the folder put in place of /usr/local/bin is
  // already filled when a session opens.
  ssh_ = std::make_unique<SshServer>(SshServerOptions{
      .password = options.password,
      .passwordAuth = options.passwordAuth,
      .keyboardInteractive = options.keyboardInteractive,
      .shadow = {{"/usr/local/bin", bin}},
  });
}

// Replaces earlier content of the same name. The scripts test the file when they run, so a change
// counts from the next call on.
void Workstation::set(const std::string& name, const std::string& content) const {
  writeFile(state_ + "/" + name, content, fs::perms(0644));
}

// Removing a file that is not there is no error. Removing hold-build also releases a build already
// waiting, as its loop looks again every 0.05 s.
void Workstation::unset(const std::string& name) const {
  fs::remove(state_ + "/" + name);
}

std::string Workstation::dockerLog() const {
  return readFile(state_ + "/docker.log");
}

namespace {

// A wine prefix in hard links: the big part (drive_c, read by wine) is
// shared, the files at the top (the registry, which the server rewrites)
// are copies, so the original stays as it was.
void copyWinePrefix(const std::string& from, const std::string& to) {
  // Hard links cannot cross file systems, so both prefixes must lie on the same one. Symbolic
  // links are copied as links: wine's dosdevices folder has one to the root of the file system,
  // and following it would copy the whole machine.
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::create_hard_links |
               fs::copy_options::copy_symlinks);
  for (const auto& e : fs::directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    const fs::path target = fs::path(to) / e.path().filename();
    // The link has to go first: copy_file refuses an existing target, and writing through the link
    // would change the original.
    fs::remove(target);
    fs::copy_file(e.path(), target);
  }
}

// Kills what still runs in the prefix once its server is gone: a program
// that was starting while the server stopped can outlive it, detached.
void killLeftovers(const std::string& prefix) {
  // Whole entries are compared, so a prefix ending in "-ab" does not match a process of one ending
  // in "-abc".
  const std::string mark = "WINEPREFIX=" + prefix;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the numeric names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = readFile(e.path().string() + "/environ");
    // The entries in environ are separated by NUL bytes. The explicit length 1 is needed because a
    // plain "\0" would make an empty separator.
    for (std::string_view entry : text::split(env, std::string_view("\0", 1))) {
      if (entry == mark) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        break;
      }
    }
  }
}

}  // namespace

InstallerProcess::InstallerProcess(const std::map<std::string, std::string>& payload,
                                   InstallerOptions options)
    : folder_(options.folder), account_(options.account) {
  const char* exe = std::getenv("ORVANE_INSTALLER_EXE");
  // A variable that is set but empty counts as unset, and the native program is used.
  wine_ = exe != nullptr && *exe != '\0';
  root_ = dir_.path();
  // Also creates the program's folder above it, which the copy below needs. root_ must be set by
  // now, since payloadDir() is built from it.
  fs::create_directories(payloadDir());
  // A copy, so that the program finds this test's payload beside itself.
  const std::string program = folder() + (wine_ ? "/orvane-installer.exe" : "/orvane-installer");
  fs::copy_file(wine_ ? exe : ORVANE_INSTALLER_BIN, program);
  for (const auto& [name, content] : payload) {
    writeFile(payloadDir() + "/" + name, content, fs::perms(0644));
  }

  // The environment is built from nothing instead of inherited, so the settings of whoever runs
  // the tests do not reach the program unless listed here.
  std::vector<std::string> envStrings = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<std::string> args;
  if (wine_) {
    // Placed beside the original so that hard links work, and named after this object's scratch
    // folder to keep prefixes apart.
    winePrefix_ = std::string(ORVANE_WINEPREFIX) + "-" + fs::path(root_).filename().string();
    copyWinePrefix(ORVANE_WINEPREFIX, winePrefix_);
    // Wine makes the profile folder from the account's name.
    home_ = winePrefix_ + "/drive_c/users/" + account_;
    envStrings.insert(envStrings.end(),
                      {"WINEPREFIX=" + winePrefix_, "WINEDEBUG=-all", "USER=" + account_,
                       "LOGNAME=" + account_, "HOME=" + root_, "LANG=C.UTF-8",
                       // No browser: neither the URL handler nor the browser starts.
                       "WINEDLLOVERRIDES=rundll32.exe=d;winebrowser.exe=d"});
    args = {"/usr/bin/wine", program};
  } else {
    home_ = root_ + "/home/" + account_;
    fs::create_directories(home_);
    envStrings.push_back("HOME=" + home_);
    // A sanitizer build's settings (where reports go) reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      // The inner parentheses make a std::string first; name + "=" alone would try to add two
      // pointers.
      if (const char* value = std::getenv(name))
        envStrings.push_back(name + ("=" + std::string(value)));
    }
    args = {program};
  }
  for (const std::string& entry : options.env) {
    // The name keeps its "=", so "HOME=/x" replaces "HOME=..." but leaves "HOMEPAGE=..." alone.
    // Entries must therefore contain one. Of two entries with the same name the later wins.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& e) { return e.starts_with(name); });
    envStrings.push_back(entry);
  }
  // The hook sees finished folders but no process yet: pid() is still -1 and port() 0.
  if (options.beforeStart) {
    try {
      options.beforeStart(*this);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the clean-up has to happen here.
      stop();  // the prefix's copy
      throw;
    }
  }
  // The arrays point into the strings' own buffers, so envStrings and args must not change from
  // here until the spawn. Both arrays end with a null pointer.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
  // Output goes to files instead of pipes: nobody has to drain them, and out() and err() can read
  // them at any time.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
  // posix_spawn does not search PATH, so argv[0] has to be a path, and it returns the error number
  // directly.
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start the installer");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wine_ ? 60 : 10);
  const std::string marker = "Interface : http://127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = out();
    if (auto at = text.find(marker); at != std::string::npos) {
      const auto end = text.find('\n', at);
      // The line must be complete before the port is read: the file may be caught half written,
      // and "80" of "8080" would pass for a port.
      if (end != std::string::npos) {
        port_ = std::stoi(text.substr(at + marker.size(), end - at - marker.size()));
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = out() + err();
  stop();
  throw std::runtime_error("the installer printed no address:\n" + text);
}

// Under wine /tmp/a/b.txt becomes Z:\tmp\a\b.txt; the native program gets the path unchanged.
std::string InstallerProcess::windowsPath(const std::string& unixPath) const {
  if (!wine_) return unixPath;
  // Wine shows the root of the Unix file system as drive Z:.
  std::string path = "Z:" + unixPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string InstallerProcess::payloadPath(const std::string& name) const {
  return windowsPath(payloadDir() + "/" + name);
}

// Wine shows the prefix's drive_c as C:, so this names the same file as knownHosts().
std::string InstallerProcess::knownHostsAsNamed() const {
  if (!wine_) return knownHosts();
  return "C:\\users\\" + account_ + "\\.orvane-installer\\known_hosts";
}

InstallerProcess::~InstallerProcess() {
  stop();
}

// Can be called again without effect, because pid_ and winePrefix_ are reset once dealt with.
void InstallerProcess::stop() {
  // The guard matters: kill() with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  if (!winePrefix_.empty()) {
    // The prefix's server and whatever it still runs, then the copy.
    const std::string prefix = text::shellQuote(winePrefix_);
    // -k ends the prefix's server and -w waits until it is gone. Leftovers are killed next and the
    // folder is removed last, so that nothing still writes into it.
    const std::string command = "WINEPREFIX=" + prefix +
                                " wineserver -k 2>/dev/null; WINEPREFIX=" + prefix +
                                " wineserver -w 2>/dev/null";
    [[maybe_unused]] const int rc = std::system(command.c_str());
    killLeftovers(winePrefix_);
    // Errors are swallowed because the destructor comes through here and must not throw.
    std::error_code ignored;
    fs::remove_all(winePrefix_, ignored);
    winePrefix_.clear();
  }
}

namespace {

std::string withUnixLineEnds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string InstallerProcess::out() const {
  const std::string text = readFile(root_ + "/stdout");
  return wine_ ? withUnixLineEnds(text) : text;
}
std::string InstallerProcess::err() const {
  const std::string text = readFile(root_ + "/stderr");
  return wine_ ? withUnixLineEnds(text) : text;
}

HttpResponse InstallerProcess::get(const std::string& path) const {
  return request(port_, "GET", path);
}

HttpResponse InstallerProcess::post(const std::string& path, const std::string& body) const {
  return request(port_, "POST", path, {"Content-Type: application/json"}, body);
}

HttpResponse InstallerProcess::test(Workstation& ws, const std::string& password,
                                    const std::string& destDir) const {
  // The port goes in as a string because jsonObject() writes string members only. An empty
  // password stands for the account's real one, so this helper cannot send an empty one.
  std::vector<std::pair<std::string, std::string>> m = {
      {"host", "127.0.0.1"},
      {"port", std::to_string(ws.ssh().port())},
      {"user", ws.ssh().user()},
      {"password", password.empty() ? ws.ssh().password() : password}};
  if (!destDir.empty()) m.emplace_back("destDir", destDir);
  return post("/api/test", jsonObject(m));
}

std::string engineDockerScript(const std::string& socket, EngineDockerOptions options) {
  // skip remembers that the previous argument was "--gpus", so its value is dropped as well. Only
  // the two-word form is recognised: "run --gpus all img" becomes "run img".
  std::string script =
      "#!/bin/sh\n"
      "skip=\n"
      "for a; do shift\n"
      "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
      "  if [ \"$a\" = --gpus ]; then skip=1; continue; fi\n";
  if (options.socketMounts) {
    // Only the part before the colon is exchanged: /var/run/docker.sock:/s becomes the engine's
    // socket followed by ":/s".
    script += "  case \"$a\" in /var/run/docker.sock:*) a=" + shellQuote(socket) +
              "\":${a#/var/run/docker.sock:}\" ;; esac\n";
  }
  script +=
      "  set -- \"$@\" \"$a\"\n"
      "done\n";
  return script + "exec /usr/bin/docker -H " + shellQuote("unix://" + socket) + " \"$@\"\n";
}

void joinDockerGroup(SshServer& server) {
  const std::string path = server.etc() + "/group";
  std::string group = readFile(path);
  // Group 2 is the entry up to its last colon and group 3 the member list, so "docker:x:999:"
  // gains the user directly and "docker:x:999:bob" gains a comma and the user. Starting at a
  // line's beginning keeps a group such as "mydocker" out.
  const std::regex line("(^|\n)(docker:[^:]*:[0-9]+:)([^\n]*)");
  std::smatch m;
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(std::regex_search(group, m, line)) << "no docker group";
  const std::string members = m[3].str().empty() ? server.user() : m[3].str() + "," + server.user();
  // The match points into group, so everything taken from it must be read before the text is
  // replaced.
  group.replace(m.position(2), m.length(2) + m.length(3), m[2].str() + members);
  std::ofstream(path) << group;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Blocks are separated by a blank line; those that do not start with "data: " (6 characters) are
// skipped, including an empty one at the end.
std::vector<std::string> events(const std::string& body) {
  std::vector<std::string> out;
  for (std::string_view block : text::split(body, "\n\n")) {
    if (block.starts_with("data: ")) out.emplace_back(block.substr(6));
  }
  return out;
}

std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : members) json::member(w, k, v);
  w.endObject();
  return w.take();
}

}  // namespace orvane::testing
