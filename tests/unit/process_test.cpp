/*
 * Checks that run starts nothing when the deadline has passed or the caller's context has already
 * ended, and that the error tells the two apart; the command would create a marker file, so its
 * absence proves that no process ran.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/log_capture.h"

namespace orvane::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Process, NothingStartsOnceTheTimeIsUpOrTheCallerHasLeft) {
  testing::TempDir dir;
  const std::string marker = dir.path() + "/marker";
  const Spec spec{"bash", {"-c", "touch " + marker}, {"PATH=/usr/bin:/bin"}, std::nullopt};
  CancelSource cancelled;
  cancelled.cancel();
  // A zero duration ends this context through its own time limit, not through a cancel call.
  CancelSource expired(Context(), Duration(0));
  struct Case {
    std::string name;
    Context ctx;
    std::optional<Clock::time_point> deadline;
    std::string error;
  } cases[] = {
      {"deadline passed", Context(), Clock::now() - 1ms, "context deadline exceeded"},
      {"caller cancelled", cancelled.context(), std::nullopt, "context canceled"},
      {"caller's deadline passed", expired.context(), Clock::now() + 1h,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    const Outcome out = run(spec, c.ctx, c.deadline);
    EXPECT_FALSE(out.started) << c.name;
    EXPECT_FALSE(out.exited) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
  }
  // One check is enough, since the three cases share this path.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace orvane::process
