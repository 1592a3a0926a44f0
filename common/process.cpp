#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "common/error.h"
#include "common/fd.h"

namespace orvane::process {

namespace {

using Clock = std::chrono::steady_clock;

// Holds one output without ever keeping it twice: small outputs grow in one
// string; past a threshold the bytes go into separately mapped chunks, which
// are copied into the final text and unmapped one at a time. The peak is
// about the size of the output, not twice it.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer() {
    for (const Chunk& c : chunks_) ::munmap(c.data, kChunk);
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // One read from fd: the byte count, 0 at the end, -1 when nothing is ready,
  // -2 on an error (treated as the end).
  ssize_t readFrom(int fd) {
    ssize_t n;
    if (total_ < kSmallLimit) {
      char buf[65536];
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) small_.append(buf, static_cast<std::size_t>(n));
    } else {
      if (chunks_.empty() || chunks_.back().used == kChunk) {
        void* p =
            ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return -2;
        chunks_.push_back({static_cast<char*>(p), 0});
      }
      Chunk& c = chunks_.back();
      n = ::read(fd, c.data + c.used, kChunk - c.used);
      if (n > 0) c.used += static_cast<std::size_t>(n);
    }
    if (n > 0) {
      total_ += static_cast<std::size_t>(n);
      return n;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
  }

  std::string take() {
    if (chunks_.empty()) return std::move(small_);
    std::string out;
    out.reserve(total_);  // mapped lazily: only the bytes copied below become resident
    out.append(small_);
    std::string().swap(small_);
    for (const Chunk& c : chunks_) {
      out.append(c.data, c.used);
      ::munmap(c.data, kChunk);
    }
    chunks_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kSmallLimit = 256 * 1024;
  static constexpr std::size_t kChunk = 4 * 1024 * 1024;
  struct Chunk {
    char* data;
    std::size_t used;
  };
  std::string small_;
  std::vector<Chunk> chunks_;
  std::size_t total_ = 0;
};

// Children that run() waits for itself; the orphan reaper leaves them alone.
// Spawning holds the lock shared, reaping holds it exclusively, so a child
// cannot be reaped between its start and its registration. A pid stays in
// gOwned until it is reaped, under gOwnedMu, so its process group number
// cannot have gone to another group while it is listed.
std::shared_mutex gSpawnLock;
std::mutex gOwnedMu;
std::unordered_set<pid_t> gOwned;
bool gStopped = false;  // under gOwnedMu: stopAll has run, nothing starts any more

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child's end with the given waitid flags (WNOHANG, WNOWAIT).
bool waitChild(int pidfd, pid_t pid, int flags, siginfo_t* info) {
  std::memset(info, 0, sizeof *info);
  flags |= WEXITED;
  int rc;
  do {
    rc = pidfd >= 0
             ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), info, flags)
             : ::waitid(P_PID, static_cast<id_t>(pid), info, flags);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 && info->si_pid != 0;
}

}  // namespace

std::string lookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
  const std::string path = envValue(env, "PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir.assign(1, '.');
    const std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

namespace {

bool holdsNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// Why nothing may start now, if so.
std::optional<std::string> tooLate(const Context& ctx,
                                   const std::optional<Clock::time_point>& deadline) {
  if (auto e = ctx.err()) return e;
  if (deadline && Clock::now() >= *deadline) return "context deadline exceeded";
  return std::nullopt;
}

}  // namespace

Outcome run(const Spec& spec, const Context& ctx, std::optional<Clock::time_point> deadline) {
  // The context's own deadline (a caller's time budget) counts as well.
  if (auto d = ctx.deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  Outcome out;
  // The program would see each text only up to its first NUL: what runs
  // would differ from what the caller passed (and judged).
  if (holdsNul(spec.program) || std::any_of(spec.args.begin(), spec.args.end(), holdsNul) ||
      std::any_of(spec.env.begin(), spec.env.end(), holdsNul)) {
    out.error = "fork/exec " + spec.program + ": invalid argument";
    return out;
  }
  const std::string path = lookPath(spec.program, spec.env);
  if (path.empty()) {
    out.error = "exec: \"" + spec.program + "\": executable file not found in $PATH";
    return out;
  }

  UniqueFd outR, outW, errR, errW, inR, inW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW) || (spec.input && !makePipe(inR, inW))) {
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&actions, inR.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errW.get(), 2);
  // Whatever the caller has open (sockets, the audit file) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // the server blocks some signals in every thread
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  std::string arg0 = spec.program;
  argv.push_back(arg0.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = spec.env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    std::shared_lock spawning(gSpawnLock);
    bool stopped;
    {
      std::lock_guard owned(gOwnedMu);
      stopped = gStopped;
    }
    if (stopped) {
      out.error = "fork/exec " + path + ": the process is stopping";
    } else if (auto why = tooLate(ctx, deadline)) {
      // A limit that has passed starts nothing: a command killed at once
      // could still have taken effect.
      out.error = *why;
    } else {
      rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
      if (rc == 0) {
        std::lock_guard owned(gOwnedMu);
        gOwned.insert(pid);
        if (gStopped) ::kill(-pid, SIGKILL);  // stopAll ran while it started
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!out.error.empty()) return out;
  if (rc != 0) {
    out.error = "fork/exec " + path + ": " + errnoText(rc);
    return out;
  }
  out.started = true;
  outW.reset();
  errW.reset();
  inR.reset();

  const UniqueFd pidfd(pidfdOpen(pid));
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto registration = ctx.onCancel([fd = wake.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  std::string_view pendingInput;
  if (spec.input) {
    setNonBlocking(inW.get());
    pendingInput = *spec.input;
    if (pendingInput.empty()) inW.reset();
  }

  OutputBuffer stdoutBuf, stderrBuf;
  bool outOpen = true, errOpen = true, childEnded = false;
  siginfo_t info{};
  while (outOpen || errOpen || !childEnded) {
    if (ctx.done() || (deadline && Clock::now() >= *deadline)) {
      out.killed = true;
      break;
    }
    pollfd fds[5];
    int n = 0;
    const int outIdx = outOpen ? n : -1;
    if (outOpen) fds[n++] = {outR.get(), POLLIN, 0};
    const int errIdx = errOpen ? n : -1;
    if (errOpen) fds[n++] = {errR.get(), POLLIN, 0};
    const int inIdx = inW ? n : -1;
    if (inW) fds[n++] = {inW.get(), POLLOUT, 0};
    const int pidIdx = !childEnded && pidfd ? n : -1;
    if (pidIdx >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    fds[n++] = {wake.get(), POLLIN, 0};

    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
    } else if (!pidfd && !childEnded) {
      timeout = 50;  // without a process descriptor, look for the end regularly
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;

    // Reads what is ready; false once the pipe has ended.
    auto drain = [](OutputBuffer& buf, int fd) {
      ssize_t r;
      while ((r = buf.readFrom(fd)) > 0) {
      }
      return r == -1;
    };
    if (outIdx >= 0 && fds[outIdx].revents != 0) outOpen = drain(stdoutBuf, outR.get());
    if (errIdx >= 0 && fds[errIdx].revents != 0) errOpen = drain(stderrBuf, errR.get());
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t w = ::write(inW.get(), pendingInput.data(), pendingInput.size());
      if (w > 0) pendingInput.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) inW.reset();
    }
    if (!childEnded && (pidIdx < 0 || fds[pidIdx].revents != 0)) {
      childEnded = waitChild(pidfd.get(), pid, WNOHANG | WNOWAIT, &info);
    }
  }

  if (out.killed) {
    // The whole group: background children may hold the pipes. A leader
    // that had ended by itself keeps its own status.
    ::kill(-pid, SIGKILL);
  }
  // The leader's end, still unreaped: its process group number stays
  // reserved until it is reaped and unlisted together.
  if (!childEnded) waitChild(pidfd.get(), pid, WNOWAIT, &info);
  {
    std::lock_guard owned(gOwnedMu);
    siginfo_t reaped{};
    waitChild(pidfd.get(), pid, 0, &reaped);
    gOwned.erase(pid);
  }
  if (info.si_code == CLD_EXITED) {
    out.exited = true;
    out.status = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    out.signal = info.si_status;
  }
  out.stdoutText = stdoutBuf.take();
  out.stderrText = stderrBuf.take();
  return out;
}

namespace {

// The zombies among this process's children: pids whose /proc stat says
// state Z and parent us.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const char state = line[close + 2];
    const pid_t ppid = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    if (state == 'Z' && ppid == self)
      out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

void stopAll() {
  std::lock_guard owned(gOwnedMu);
  gStopped = true;
  for (pid_t pid : gOwned) ::kill(-pid, SIGKILL);
}

void reapOrphansIfInit() {
  if (::getpid() != 1) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      siginfo_t info;
      if (sigwaitinfo(&set, &info) < 0) continue;
      std::unique_lock reaping(gSpawnLock);
      for (pid_t pid : zombieChildren()) {
        bool owned;
        {
          std::lock_guard lock(gOwnedMu);
          owned = gOwned.contains(pid);
        }
        if (!owned) ::waitpid(pid, nullptr, WNOHANG);
      }
    }
  }).detach();
}

}  // namespace orvane::process
