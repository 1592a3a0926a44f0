/*
 * Runs a real sshd as a child process in fresh mount and PID namespaces, fed from a scratch folder
 * that holds its copy of /etc, home folders, host keys, config and log. The constructor fills that
 * folder in order (the copy, the accounts, the port, the keys, the config) and only then starts
 * the process, since later steps read what earlier ones wrote. pid_ is the spawned process, or -1
 * when none runs; the connection count and the session list look at the server through it. Killing
 * that process ends the server, and the folder is removed with the object.
 */
#include "tests/support/ssh_server.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using text::shellQuote;

// The string goes through /bin/sh, so callers must quote the paths they put in; a nonzero status
// throws.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The first id from 61000 on that neither passwd nor group of the copy uses.
uid_t freeId(const std::string& etc) {
  // The third field is the uid in passwd and the gid in group. Both go into one set, because an
  // account takes the same number for both.
  std::set<unsigned long> used;
  for (const char* name : {"/passwd", "/group"}) {
    std::ifstream in(etc + name);
    for (std::string line; std::getline(in, line);) {
      const auto parts = text::split(line, ":");
      if (parts.size() > 2) used.insert(std::strtoul(std::string(parts[2]).c_str(), nullptr, 10));
    }
  }
  // With 61000 and 61001 taken this gives 61002. addAccount writes each account into both files
  // before the next call, so two accounts do not share an id.
  uid_t id = 61000;
  while (used.count(id)) ++id;
  return id;
}

// A SHA-512 crypt hash, as the shadow file holds it.
std::string shadowHash(const std::string& password) {
  // Exactly 64 characters, so the remainder by 64 reaches each of them and never the terminating
  // zero.
  static constexpr char kSalt[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
  std::random_device rd;
  std::string setting = "$6$";
  for (int i = 0; i < 16; ++i) setting.push_back(kSalt[rd() % 64]);
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting.c_str(), &data);
  // crypt_r reports failure by null or by a string that starts with '*', which in shadow would be
  // a password nobody can enter.
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt failed");
  return hash;
}

}  // namespace

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/orvane-sshd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_ = tmpl;
  // A constructor that throws gets no destructor call, so the catch block does the same cleanup.
  // stop() does nothing there if no process was started yet.
  try {
    // The account walks down to its home folder.
    fs::permissions(scratch_, fs::perms(0755));
    sh("cp -a /etc " + shellQuote(etc()));
    addAccount({options_.user, options_.password, options_.sudo});
    for (const auto& other : options_.others) addAccount(other);
    // A container refuses to set the login uid; sessions go on without it.
    sh("sed -i 's/^session[[:space:]]*required[[:space:]]*pam_loginuid.so/session optional "
       "pam_loginuid.so/' " +
       shellQuote(etc() + "/pam.d/sshd"));
    fs::create_directories(scratch_ + "/sshd");
    // An explicit port wins; otherwise a named network namespace gets 22 and the host's gets a
    // free port. port_ then stays as it is, which lets a restart come back on the same port.
    port_ = options_.port ? options_.port : (options_.netns.empty() ? freePort() : 22);
    newHostKey();
    writeConfig();
    start();
  } catch (...) {
    stop();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    throw;
  }
}

void SshServer::addAccount(const SshAccount& account) {
  const uid_t uid = freeId(etc());
  const std::string id = std::to_string(uid);
  append(etc() + "/passwd", account.user + ":x:" + id + ":" + id +
                                ":Orvane test:" + home(account.user) + ":/bin/bash");
  append(etc() + "/group", account.user + ":x:" + id + ":");
  // After the hash: last change on day 19000 since 1970, no minimum age, a maximum of 99999 days,
  // a warning 7 days ahead. The login is thus not asked to change its password.
  append(etc() + "/shadow",
         account.user + ":" + shadowHash(account.password) + ":19000:0:99999:7:::");
  if (account.sudo) {
    // A member of the group sudo, whose rule in sudoers lets it run anything.
    const std::string before = readFile(etc() + "/group");
    std::string groups;
    for (std::string_view line : text::split(before, "\n")) {
      if (line.empty()) continue;
      groups.append(line);
      // "sudo:x:27:" becomes "sudo:x:27:orvtest", and "sudo:x:27:ann" becomes
      // "sudo:x:27:ann,orvtest".
      if (line.starts_with("sudo:"))
        groups.append(line.ends_with(":") ? "" : ",").append(account.user);
      groups.push_back('\n');
    }
    std::ofstream(etc() + "/group", std::ios::trunc) << groups;
    const std::string rule = etc() + "/sudoers.d/orvane-test";
    // The rule names the account itself, so it holds even if the copied group file has no sudo
    // line. Without NOPASSWD sudo still asks for the password.
    append(rule, account.user + " ALL=(ALL:ALL) ALL");
    fs::permissions(rule, fs::perms(0440));
  }
  fs::create_directories(home(account.user));
  if (!account.bashrc.empty()) std::ofstream(home(account.user) + "/.bashrc") << account.bashrc;
  // Ownership is set by number, since the host's own passwd does not know this account.
  if (::chown(home(account.user).c_str(), uid, uid) != 0)
    throw std::runtime_error("chown home failed");
}

SshServer::~SshServer() {
  stop();
  std::error_code ec;
  fs::remove_all(scratch_, ec);
}

void SshServer::newHostKey() const {
  std::vector<std::pair<std::string, std::string>> keys = {{"ed25519", "host_key"}};
  if (options_.ecdsaKey) keys.emplace_back("ecdsa", "host_key_ecdsa");
  for (const auto& [type, name] : keys) {
    const std::string key = scratch_ + "/sshd/" + name;
    // ssh-keygen asks before it overwrites a key, so the old pair goes first. Removing a file that
    // does not exist is no error, which covers the first run.
    fs::remove(key);
    fs::remove(key + ".pub");
    sh("ssh-keygen -q -t " + type + " -N '' -C orvane-test -f " + shellQuote(key));
  }
}

namespace {

// "type key comment": the comment is not part of the key.
std::string publicLine(const std::string& path) {
  std::string line = readFile(path);
  const auto parts = text::fields(line);
  if (parts.size() < 2) return line;
  return std::string(parts[0]) + " " + std::string(parts[1]);
}

}  // namespace

std::string SshServer::hostKey() const {
  return publicLine(scratch_ + "/sshd/host_key.pub");
}

std::string SshServer::ecdsaHostKey() const {
  return publicLine(scratch_ + "/sshd/host_key_ecdsa.pub");
}

int SshServer::establishedConnections() const {
  // The server's own network namespace, seen through its process.
  int count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    const std::string content = readFile("/proc/" + std::to_string(pid_) + table);
    for (std::string_view line : text::split(content, "\n")) {
      // State 01 is ESTABLISHED. The table's header line has "st" in that column and drops out by
      // the same test.
      const auto f = text::fields(line);
      // sl local_address rem_address st ...; addresses "HEXADDR:HEXPORT".
      if (f.size() < 4 || f[3] != "01") continue;
      const auto colon = f[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      // The local address "0100007F:0016" gives 0x16 = 22. A client on the same loopback has its
      // own row, but there the server's port is in the remote column, so a connection counts once.
      if (std::stoi(std::string(f[1].substr(colon + 1)), nullptr, 16) == port_) ++count;
    }
  }
  return count;
}

std::vector<pid_t> SshServer::sessionProcesses() const {
  // unshare stays outside the PID namespace it made; its children are in.
  std::error_code ec;
  const auto ns = fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/pid_for_children", ec);
  std::vector<pid_t> pids;
  if (ec) return pids;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // A process may end during the scan; its failed read gives an empty path, which differs from
    // ns and skips it.
    if (fs::read_symlink(e.path() / "ns/pid", ignored) != ns) continue;
    // "NSpid: <host pid> <pid inside>": the listener is the namespace's 1.
    const std::string status = readFile(e.path().string() + "/status");
    const auto at = status.find("NSpid:");
    if (at == std::string::npos) continue;
    const auto ids = text::fields(std::string_view(status).substr(at, status.find('\n', at) - at));
    // "NSpid: 4711 1" ends in 1 and is the listener; "NSpid: 4730 12" is kept and yields 4730, the
    // number valid outside, which kill() needs.
    if (ids.empty() || ids.back() == "1") continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

void SshServer::writeConfig() const {
  std::ofstream out(scratch_ + "/sshd/config");
  const auto yesNo = [](bool b) { return b ? "yes" : "no"; };
  out << "Port " << port_ << "\n"
      << "ListenAddress " << options_.address << "\n"
      << "HostKey " << scratch_ << "/sshd/host_key\n"
      << (options_.ecdsaKey ? "HostKey " + scratch_ + "/sshd/host_key_ecdsa\n" : "")
      << "PidFile none\n"
      << "UsePAM yes\n"
      << "PasswordAuthentication " << yesNo(options_.passwordAuth) << "\n"
      << "KbdInteractiveAuthentication " << yesNo(options_.keyboardInteractive) << "\n"
      << "PubkeyAuthentication no\n"
      << "PermitRootLogin no\n"
      << "AllowUsers " << options_.user;
  // Continues the AllowUsers line begun above: the accounts copied along from the host are not on
  // it and cannot log in.
  for (const auto& other : options_.others) out << " " << other.user;
  out << "\n"
      << "PrintMotd no\n"
      << "LogLevel VERBOSE\n";
  if (!out) throw std::runtime_error("cannot write sshd config");
}

void SshServer::start() {
  // Inside: the private /etc, a private /run (sshd's privilege-separation
  // folder, sudo's time stamps), the shadowed folders, then sshd as the
  // namespace's first process, so that its end takes every session along.
  std::string script = "mount --bind " + shellQuote(etc()) +
                       " /etc && mount -t tmpfs -o mode=0755 orvane-sshd-run /run && "
                       "mkdir -m 0755 /run/sshd && ";
  for (const auto& [target, source] : options_.shadow) {
    // The && chain ends the script at the first mount that fails, so sshd never runs without a
    // requested folder; the wait loop below then sees the child exit.
    script += "mount --bind " + shellQuote(source) + " " + shellQuote(target) + " && ";
  }
  // -D keeps sshd in the foreground, as the namespace would end with its first process; -e sends
  // its log to stderr, which is the log file.
  script += "exec /usr/sbin/sshd -D -e -f " + shellQuote(scratch_ + "/sshd/config");

  std::vector<std::string> args;
  if (!options_.netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", options_.netns};
  // --fork makes the shell process 1 of the new PID namespace, --kill-child lets it die with
  // unshare, and private propagation keeps the bind mounts off the host.
  args.insert(args.end(),
              {"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid", "--fork",
               "--kill-child", "--mount-proc", "--", "/bin/sh", "-c", script});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string logPath = scratch_ + "/sshd/log";
  // A restart appends to the log: only what this start writes counts.
  const std::size_t logStart = log().size();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors 1 and 2 are opened separately; O_APPEND keeps them from overwriting each other and
  // the log of an earlier start.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified, and stop() would send SIGKILL to it.
    pid_ = -1;
    throw std::runtime_error("cannot start sshd");
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find("Server listening on", logStart) != std::string::npos) return;
    int st = 0;
    // The child ended early and is reaped here, so pid_ is cleared lest stop() signal a number
    // that has been reused.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a timeout pid_ is still set; the constructor's catch block or the destructor ends that
  // process.
  throw std::runtime_error("sshd did not start:\n" + log());
}

void SshServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

// The config needs no rewriting: the new keys take the old file names, and the port and accounts
// stay.
void SshServer::changeHostKey() {
  stop();
  newHostKey();
  start();
}

std::string SshServer::log() const {
  return readFile(scratch_ + "/sshd/log");
}

}  // namespace orvane::testing
