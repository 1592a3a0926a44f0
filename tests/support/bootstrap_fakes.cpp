/*
 * Fills a folder with shell scripts that take the place of system commands, and lets tests change
 * how they answer. The scripts find one another and their settings through files in that folder,
 * so what one leaves there, such as an installed command or a marker, changes what a later one
 * does. Each script notes its call in a shared log, which calls() reads back.
 */
#include "tests/support/bootstrap_fakes.h"

#include <filesystem>
#include <sstream>

namespace orvane::testing {

namespace {

// The fakes' search path is the system's: they never call a tool that
// changes the host by name, only other fakes through "$here".
constexpr const char* kPreamble = R"(here=${0%/*}
PATH=/usr/bin:/bin
echo "${0##*/} $*" >>"$here/calls.log"
)";

std::string systemProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (std::filesystem::exists(p)) return p;
  }
  return std::string("/usr/bin/") + name;
}

}  // namespace

BootstrapFakes::BootstrapFakes() {
  for (const char* name : {"bash", "grep", "nohup"}) tools_.link(name, systemProgram(name));
  // Created empty so that calls() has a file to read before the first call.
  tools_.file("calls.log", "");
  // A command run through sudo is logged twice, once by this script and once by the fake it hands
  // over to.
  script("sudo", R"(cmd=$1
shift
exec "$here/$cmd" "$@")");
  // Drops "install" and the two words after it, then treats the rest as packages. A package the
  // test has not offered is passed over and the install still succeeds, but no command appears.
  script("apt-get", R"([ "$1" = install ] || exit 0
if [ -e "$here/apt-get.fail" ]; then
  echo "E: Impossible de trouver le paquet" >&2
  exit 100
fi
shift 3
for p; do
  if [ -e "$here/pkg/$p" ]; then
    read -r cmd <"$here/pkg/$p.cmd"
    cp "$here/pkg/$p" "$here/$cmd" && chmod 755 "$here/$cmd"
  fi
done)");
  script("systemctl", "exit 0");
  script("usermod", "exit 0");
  script("whoami", R"([ -e "$here/whoami.out" ] && exec cat "$here/whoami.out"
echo admin)");
  script("ss", R"([ -e "$here/ss.out" ] && cat "$here/ss.out"
[ -e "$here/wssh.running" ] && echo 'LISTEN 0 128 0.0.0.0:8888 0.0.0.0:* users:(("wssh",pid=42,fd=3))'
exit 0)");
  // Returns at once and leaves only a marker, which makes ss list port 8888.
  script("wssh", R"(: >"$here/wssh.running")");
  // Exit status 7 is curl's own for a failed connection.
  script("curl", R"([ -e "$here/ollama-port" ] || exit 7
read -r port <"$here/ollama-port"
for a; do
  shift
  case $a in http://localhost:11434*) a="http://127.0.0.1:$port${a#http://localhost:11434}" ;; esac
  set -- "$@" "$a"
done
exec /usr/bin/curl "$@")");
}

void BootstrapFakes::script(const std::string& name, const std::string& body) {
  tools_.script(name, std::string(kPreamble) + body);
}

void BootstrapFakes::present(std::initializer_list<const char*> commands) {
  for (const char* c : commands) {
    // An engine without containers.
    script(c, std::string_view(c) == "docker"
                  ? R"([ "$1" = inspect ] && { echo "Error: No such object: $2" >&2; exit 1; }
exit 0)"
                  : "exit 0");
  }
}

// The command is not on the search path until apt-get copies it there. For package "p" and command
// "c" this writes pkg/p and pkg/p.cmd, and installing creates c. The copy logs correctly because
// "$here" is worked out from where it is started.
void BootstrapFakes::installable(const std::string& package, const std::string& command,
                                 const std::string& scriptBody) {
  std::filesystem::create_directories(path() + "/pkg");
  tools_.file("pkg/" + package, "#!/bin/sh\n" + std::string(kPreamble) + scriptBody + "\n");
  tools_.file("pkg/" + package + ".cmd", command + "\n");
}

void BootstrapFakes::failInstall() {
  tools_.file("apt-get.fail", "");
}

void BootstrapFakes::modelServerAt(int port) {
  tools_.file("ollama-port", std::to_string(port) + "\n");
}

// The url is put into the JSON unescaped, so it must hold no quote or backslash.
void BootstrapFakes::nativeCommandLine(const std::string& url) {
  tools_.link("ollama", ORVANE_DOUBLE_BIN);
  tools_.file("ollama.json", R"({"host": ")" + url + R"("})");
}

void BootstrapFakes::whoami(const std::string& user) {
  tools_.file("whoami.out", user + "\n");
}

void BootstrapFakes::listening(const std::string& ssLines) {
  tools_.file("ss.out", ssLines);
}

void BootstrapFakes::withoutWssh() {
  std::filesystem::remove(path() + "/wssh");
}

// Compares the second argument with each line exactly and ignores the operator, so any test on a
// listed path succeeds.
void BootstrapFakes::executables(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += p + "\n";
  tools_.file("test.allow", list);
  script("test", R"(while IFS= read -r p; do
  [ "$p" = "$2" ] && exit 0
done <"$here/test.allow"
exit 1)");
}

void BootstrapFakes::recordingNohup() {
  // The constructor made nohup a link to the system's program; it is removed so that the script
  // takes its place.
  std::filesystem::remove(path() + "/nohup");
  script("nohup", R"(printf '%s\n' "$@" >"$here/nohup.args"
: >"$here/wssh.running")");
}

std::vector<std::string> BootstrapFakes::calls() const {
  std::vector<std::string> out;
  std::istringstream in(tools_.read("calls.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace orvane::testing
