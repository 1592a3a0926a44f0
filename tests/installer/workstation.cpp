#include "tests/installer/workstation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  fs::permissions(path, mode);
}

std::string fakeDocker(const std::string& state) {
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
  ssh_ = std::make_unique<SshServer>(SshServerOptions{
      .passwordAuth = options.passwordAuth,
      .keyboardInteractive = options.keyboardInteractive,
      .shadow = {{"/usr/local/bin", bin}},
  });
}

void Workstation::set(const std::string& name, const std::string& content) const {
  writeFile(state_ + "/" + name, content, fs::perms(0644));
}

void Workstation::unset(const std::string& name) const {
  fs::remove(state_ + "/" + name);
}

std::string Workstation::dockerLog() const {
  return readFile(state_ + "/docker.log");
}

InstallerProcess::InstallerProcess(const std::map<std::string, std::string>& payload) {
  root_ = dir_.path();
  home_ = root_ + "/home";
  fs::create_directories(home_);
  fs::create_directories(root_ + "/bin/payload");
  // A copy, so that the program finds this test's payload beside itself.
  fs::copy_file(ORVANE_INSTALLER_BIN, root_ + "/bin/orvane-installer");
  for (const auto& [name, content] : payload) {
    writeFile(payloadDir() + "/" + name, content, fs::perms(0644));
  }

  const std::string program = root_ + "/bin/orvane-installer";
  std::vector<std::string> envStrings = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_};
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  const std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
  const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start the installer");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string marker = "Interface : http://127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = out();
    if (auto at = text.find(marker); at != std::string::npos) {
      const auto end = text.find('\n', at);
      if (end != std::string::npos) {
        port_ = std::stoi(text.substr(at + marker.size(), end - at - marker.size()));
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the installer printed no address:\n" + out() + err());
}

InstallerProcess::~InstallerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string InstallerProcess::out() const {
  return readFile(root_ + "/stdout");
}
std::string InstallerProcess::err() const {
  return readFile(root_ + "/stderr");
}

HttpResponse InstallerProcess::get(const std::string& path) const {
  return request(port_, "GET", path);
}

HttpResponse InstallerProcess::post(const std::string& path, const std::string& body) const {
  return request(port_, "POST", path, {"Content-Type: application/json"}, body);
}

HttpResponse InstallerProcess::test(Workstation& ws, const std::string& password,
                                    const std::string& destDir) const {
  std::vector<std::pair<std::string, std::string>> m = {
      {"host", "127.0.0.1"},
      {"port", std::to_string(ws.ssh().port())},
      {"user", ws.ssh().user()},
      {"password", password.empty() ? ws.ssh().password() : password}};
  if (!destDir.empty()) m.emplace_back("destDir", destDir);
  return post("/api/test", jsonObject(m));
}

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
