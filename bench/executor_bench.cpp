// Cost of the executor per command against a bare posix_spawn of
// "bash -c true" (1,000 sequential, then 1,000 over 16 parallel callers),
// and the peak resident memory while a command prints 200 MiB.
//   bench-executor            the spawn comparison
//   bench-executor peak       the memory figure (run in a fresh process)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "manager/executor/executor.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orvane;

// The same environment as the executor's, so that bash starts the same way.
std::vector<char*> bareEnv() {
  static std::vector<std::string> env = executor::restrictedEnv();
  std::vector<char*> out;
  for (auto& e : env) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

void bareSpawn() {
  static std::vector<char*> env = bareEnv();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "bash", arg1[] = "-c", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, env.data()) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
}

// Mean milliseconds per call of f, n calls spread over `callers` threads.
template <class F>
double perCall(int n, int callers, F f) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n) f();
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int devnull = ::open("/dev/null", O_WRONLY);
  log::redirect(devnull);
  const std::string dir =
      std::filesystem::temp_directory_path() / ("orvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto validator = *security::NewValidator();
  auto exec = executor::New(validator, std::chrono::minutes(5), dir + "/audit.log");

  if (argc > 1 && std::string(argv[1]) == "peak") {
    const long before = statusKiB("VmRSS:");
    const auto r = exec->RunUnsafe(Context(), "head -c 209715200 /dev/zero");
    const long peak = statusKiB("VmHWM:");
    const double out = static_cast<double>(r.Stdout.size()) / 1024.0;
    std::printf(
        "200 MiB output: captured %.0f MiB, resident before %.1f MiB, peak %.1f MiB, peak/output "
        "%.2f\n",
        out / 1024, before / 1024.0, peak / 1024.0, peak / out);
    std::filesystem::remove_all(dir);
    return 0;
  }

  const int n = 1000;
  for (int callers : {1, 16}) {
    perCall(50, callers, bareSpawn);  // warm up
    const double bare = perCall(n, callers, bareSpawn);
    const double ours = perCall(n, callers, [&] { exec->RunUnsafe(Context(), "true"); });
    std::printf(
        "%4d commands, %2d caller(s): bare posix_spawn %.3f ms, executor %.3f ms, ratio %.2f\n", n,
        callers, bare, ours, ours / bare);
  }
  std::filesystem::remove_all(dir);
}
