#include "common/task_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace orvane {
namespace {

// Becomes a user that may start no more threads, submits a task and exits
// with 0 when it was refused whole: not run, and held by nothing.
[[noreturn]] void submitWithoutRoomForAThread() {
  ::alarm(30);  // a pool left waiting for a thread that never came ends here
  const rlimit none{0, 0};
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0)
    std::_Exit(2);
  std::atomic<bool> ran{false};
  auto owned = std::make_shared<int>(0);
  {
    TaskPool pool;
    if (pool.submit([&ran, owned] { ran = true; })) std::_Exit(3);
    if (owned.use_count() != 1) std::_Exit(4);
  }
  std::_Exit(ran ? 5 : 0);
}

// When the system refuses the pool a new thread, the task must be refused
// whole, never to run later on memory its caller has freed meanwhile.
TEST(TaskPoolDeathTest, ATaskWithoutAThreadIsRefusedWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without room for threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(submitWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
