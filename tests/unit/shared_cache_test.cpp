/*
 * Exercises how callers of one cache share a fetch, and when its result is kept for later callers.
 * Where callers overlap, a fetch is held open on one thread while another caller, an invalidation
 * or a cancel arrives, and is then released. The threads are lined up through the fetch's started
 * flag and the cache's waiting count, not by fixed delays. The number of runs then shows whether a
 * value was reused.
 */
#include "common/shared_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A fetch that holds until released (or until its context ends), counting
// its runs and telling whether its context had ended by then.
class HeldFetch {
 public:
  // The context is looked at again after the loop, so an ended context gives "cut" even if release
  // came as well. Once released, later calls return without waiting, because released_ is not
  // reset.
  std::string operator()(const Context& ctx) {
    ++runs;
    std::unique_lock lock(mu_);
    started_ = true;
    changed_.notify_all();
    // The context's end is seen by polling: it wakes nobody.
    while (!released_ && !ctx.done()) changed_.wait_for(lock, 5ms);
    return ctx.done() ? "cut" : "whole";
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // The predicate also covers a fetch that started before this call, so its notification cannot be
  // missed.
  bool waitStarted() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [this] { return started_; });
  }

  // Atomic because it is raised before mu_ is taken and tests read it without the lock.
  std::atomic<int> runs = 0;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// Polls for the exact count, giving up after 2000 * 5 ms, about 10 s.
bool waitFor(const SharedCache<std::string>& cache, int waiting) {
  for (int i = 0; i < 2000; ++i) {
    if (cache.waiting() == waiting) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(SharedCache, CallersThatArriveTogetherShareOneFetch) {
  SharedCache<std::string> cache(1h);
  HeldFetch fetch;
  std::vector<std::shared_ptr<const std::string>> got(20);
  std::vector<std::jthread> callers;
  for (auto& g : got) {
    // std::ref lets the callers use the one HeldFetch, whose mutex cannot be copied. Each thread
    // writes its own slot of a vector that no longer grows.
    callers.emplace_back([&] { g = cache.get(Context(), std::ref(fetch)); });
  }
  // Asserted only after the release: leaving the test here would make the jthread destructors wait
  // for callers that are still held.
  const bool together = waitFor(cache, 20);
  fetch.release();
  callers.clear();
  ASSERT_TRUE(together);
  EXPECT_EQ(fetch.runs, 1);
  // This compares pointers, so the callers must share one object, not just equal text.
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  EXPECT_EQ(*got.front(), "whole");
  // Kept: the next caller fetches nothing.
  EXPECT_EQ(cache.get(Context(), std::ref(fetch)), got.front());
  EXPECT_EQ(fetch.runs, 1);
}

TEST(SharedCache, AFetchUnderWayAtAnInvalidationIsNotKept) {
  SharedCache<std::string> cache(1h);
  HeldFetch before;
  std::shared_ptr<const std::string> old;
  std::jthread caller([&] { old = cache.get(Context(), std::ref(before)); });
  ASSERT_TRUE(before.waitStarted());
  cache.invalidate();
  // A caller after the invalidation does not join the earlier fetch.
  int afterRuns = 0;
  auto after = [&](const Context&) {
    ++afterRuns;
    return std::string("after");
  };
  // This returns while the earlier fetch is still held, so it must have run its own.
  EXPECT_EQ(*cache.get(Context(), after), "after");
  before.release();
  caller.join();
  EXPECT_EQ(*old, "whole");
  // What the earlier fetch saw did not replace the later one.
  EXPECT_EQ(*cache.get(Context(), after), "after");
  EXPECT_EQ(afterRuns, 1);
  // Nor is it kept when it ends after an invalidation with no other fetch.
  cache.invalidate();
  HeldFetch again;
  std::jthread second([&] { cache.get(Context(), std::ref(again)); });
  ASSERT_TRUE(again.waitStarted());
  cache.invalidate();
  again.release();
  second.join();
  EXPECT_EQ(*cache.get(Context(), after), "after");
  EXPECT_EQ(afterRuns, 2);
}

TEST(SharedCache, OnlyTheLastCallerToLeaveStopsTheFetch) {
  struct Case {
    const char* name;
    bool fetcherLeaves, otherLeaves;
    std::string fetcherGets, otherGets;
    bool kept;
  };
  for (const Case& c : {Case{"the one fetching leaves", true, false, "whole", "whole", true},
                        Case{"the other leaves", false, true, "whole", "", true},
                        Case{"both leave", true, true, "cut", "", false}}) {
    SCOPED_TRACE(c.name);
    SharedCache<std::string> cache(1h);
    HeldFetch fetch;
    CancelSource fetcherClient, otherClient;
    std::shared_ptr<const std::string> fetcherGot, otherGot;
    std::jthread fetcher([&] { fetcherGot = cache.get(fetcherClient.context(), std::ref(fetch)); });
    ASSERT_TRUE(fetch.waitStarted());
    std::jthread other([&] { otherGot = cache.get(otherClient.context(), std::ref(fetch)); });
    if (!waitFor(cache, 2)) {
      fetch.release();
      FAIL() << "the second caller did not join the fetch";
    }
    if (c.otherLeaves) {
      otherClient.cancel();
      other.join();  // at once, without waiting for the fetch
    }
    if (c.fetcherLeaves) fetcherClient.cancel();
    // When both leave, there is no release, so only the end of the context can finish the fetch.
    if (!c.otherLeaves || !c.fetcherLeaves) fetch.release();
    fetcher.join();
    // Assigning an empty jthread joins the old one if it has not been joined yet.
    other = {};
    EXPECT_EQ(*fetcherGot, c.fetcherGets);
    EXPECT_EQ(*otherGot, c.otherGets);
    EXPECT_EQ(fetch.runs, 1);
    // After both have left, the fetch is still unreleased and the next get would run it and wait.
    // A kept value leaves the count at 1, a dropped one raises it to 2.
    fetch.release();
    cache.get(Context(), std::ref(fetch));
    EXPECT_EQ(fetch.runs, c.kept ? 1 : 2);
  }
}

TEST(SharedCache, AnEmptyValueIsKeptLikeAnother) {
  SharedCache<std::string> cache(1h);
  int runs = 0;
  auto empty = [&](const Context&) {
    ++runs;
    return std::string();
  };
  EXPECT_EQ(*cache.get(Context(), empty), "");
  EXPECT_EQ(*cache.get(Context(), empty), "");
  EXPECT_EQ(runs, 1);
  SharedCache<std::string> stale(0s);  // nothing is fresh
  stale.get(Context(), empty);
  stale.get(Context(), empty);
  // One run for the first cache, which kept its value, and two for the stale one.
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace orvane
