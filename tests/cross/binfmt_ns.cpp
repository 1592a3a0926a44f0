// orvane-binfmt-ns PROGRAM [ARGS...]
//
// Runs PROGRAM where arm64 programs start through qemu-aarch64-static, without
// registering anything on the host: in a user and mount namespace of its own
// (every user and group id mapped to itself, so root stays root for files and
// accounts), with a binfmt_misc instance of that namespace (Linux 6.7 and
// later). The registration vanishes with the namespace's last process.
// Exits with PROGRAM's status (128 + signal when it was killed).
//
// Under qemu-user a program that forks while other threads run can leave a
// child stuck before it runs anything; once its parent is gone it would stay
// forever. This process adopts every orphan below it (a child subreaper) and,
// when PROGRAM has ended, kills whatever of its descendants is left.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

pid_t gChild = -1;

void forward(int sig) {
  if (gChild > 0) ::kill(gChild, sig);
}

// The interpreter is opened at registration (flag F), so later mount changes
// of the tests cannot hide it; P keeps argv[0] as the program gave it.
constexpr const char* kRegister =
    ":qemu-aarch64:M::\\x7f\\x45\\x4c\\x46\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
    "\\x00\\x00\\x02\\x00\\xb7\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff"
    "\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:/usr/libexec/qemu-binfmt/aarch64-binfmt-P:FP";

// Kills the processes whose parent is this one, and reaps them, until none
// is left (an orphan adopted meanwhile is caught by the next round); gives up
// after a few seconds on one that cannot die.
void killAdopted() {
  const std::string self = std::to_string(::getpid());
  for (int round = 0; round < 500; ++round) {
    bool found = false;
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (std::to_string(ppid) != self) continue;
        found = true;
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      }
      ::closedir(d);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!found) return;
    ::usleep(10'000);
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "orvane-binfmt-ns: %s: %s\n", what, std::strerror(errno));
  _exit(125);
}

bool writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

[[noreturn]] void child(int ready, int mapped, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) fail("signal parent");
  if (::read(mapped, &byte, 1) != 1) _exit(125);  // the parent could not map the ids
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
  if (::mount("binfmt_misc", "/proc/sys/fs/binfmt_misc", "binfmt_misc", MS_NOSUID | MS_NODEV,
              nullptr) != 0) {
    fail("mount binfmt_misc (needs Linux 6.7 or later)");
  }
  if (!writeFile("/proc/sys/fs/binfmt_misc/register", kRegister)) fail("register qemu-aarch64");
  ::execvp(argv[0], argv);
  fail(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvane-binfmt-ns PROGRAM [ARGS...]\n");
    return 2;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int ready[2], mapped[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) child(ready[1], mapped[0], argv + 1);
  ::close(ready[1]);
  ::close(mapped[0]);

  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 125;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string all = "0 0 4294967295\n";
  if (!writeFile(proc + "/uid_map", all) || !writeFile(proc + "/gid_map", all)) {
    std::fprintf(stderr, "orvane-binfmt-ns: map ids: %s\n", std::strerror(errno));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 125;
  }
  if (::write(mapped[1], &byte, 1) != 1) fail("signal child");

  // A stop request goes to the program, which decides how to end.
  gChild = pid;
  std::signal(SIGINT, forward);
  std::signal(SIGTERM, forward);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("wait");
  }
  killAdopted();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
