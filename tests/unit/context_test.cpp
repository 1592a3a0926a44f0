/*
 * Checks how contexts end: a CancelSource hands out a context, and a source built on another
 * context takes over its cancellation, its earlier deadline and its values. Callbacks belong to
 * the registration that onCancel returns, so a test keeps that object alive while the callback may
 * still run and destroys it to withdraw the callback. The timed cases use real sleeps.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context c;
  EXPECT_FALSE(c.done());
  EXPECT_FALSE(c.err());
  EXPECT_FALSE(c.deadline());
}

TEST(Context, CancellationReachesDescendantsAndCallbacks) {
  CancelSource root;
  CancelSource child(root.context(), 1h);
  int calls = 0;
  // The registration has to stay in scope: once destroyed it withdraws the callback, and the count
  // below would stay 0.
  auto reg = child.context().onCancel([&] { ++calls; });
  EXPECT_FALSE(child.context().done());
  root.cancel();
  EXPECT_TRUE(child.context().done());
  EXPECT_EQ(child.context().err(), "context canceled");
  EXPECT_EQ(calls, 1);
  root.cancel();
  EXPECT_EQ(calls, 1);
  // Registering on a cancelled context runs the callback at once.
  auto late = child.context().onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, AHugeTimeLimitNeverExpires) {
  // Added to the clock, it would overflow into the past.
  CancelSource forever(Context(), Duration::max());
  EXPECT_FALSE(forever.context().done());
  ASSERT_TRUE(forever.context().deadline());
  // 100 years are 876000 hours, about 3.15e18 ns, which a signed 64-bit count of nanoseconds still
  // holds, so the comparison does not overflow itself.
  EXPECT_GT(*forever.context().deadline(), Context::Clock::now() + 24h * 365 * 100);
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  CancelSource outer(Context(), 50ms);
  CancelSource inner(outer.context(), 1h);
  ASSERT_TRUE(inner.context().deadline());
  EXPECT_EQ(*inner.context().deadline(), *outer.context().deadline());
  // 60 ms is past the outer 50 ms and far from the inner hour, so only the inherited deadline can
  // explain the expiry.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(inner.context().done());
  EXPECT_EQ(inner.context().err(), "context deadline exceeded");
}

TEST(Context, WithdrawnCallbackNeverRuns) {
  CancelSource s;
  bool ran = false;
  {
    auto reg = s.context().onCancel([&] { ran = true; });
  }
  s.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, WithdrawalWaitsForARunningCallback) {
  CancelSource s;
  std::atomic<bool> inside{false}, finished{false};
  // Held by pointer so that reset() can withdraw it at a chosen moment, while the other thread is
  // still inside the callback.
  auto reg = std::make_unique<Context::Registration>(s.context().onCancel([&] {
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread t([&] { s.cancel(); });
  while (!inside) std::this_thread::yield();
  reg.reset();  // must not return while the callback runs
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, DestroyingTheSourceCancels) {
  Context c;
  {
    CancelSource s;
    c = s.context();
  }
  EXPECT_TRUE(c.done());
}

const ContextKey<std::string> kWho;
const ContextKey<int> kCount;

TEST(Context, ValuesReachDerivedContextsAndShareCancellation) {
  CancelSource root;
  const Context plain = root.context();
  const Context tagged = plain.withValue(kWho, std::string("alice")).withValue(kCount, 3);
  EXPECT_EQ(plain.value(kWho), nullptr);
  ASSERT_NE(tagged.value(kWho), nullptr);
  EXPECT_EQ(*tagged.value(kWho), "alice");
  EXPECT_EQ(*tagged.value(kCount), 3);
  // A later value of the same key hides the earlier one, for its own line only.
  const Context retagged = tagged.withValue(kWho, std::string("bob"));
  EXPECT_EQ(*retagged.value(kWho), "bob");
  EXPECT_EQ(*tagged.value(kWho), "alice");

  CancelSource bounded(tagged, 1h);
  ASSERT_NE(bounded.context().value(kWho), nullptr);
  EXPECT_EQ(*bounded.context().value(kWho), "alice");
  root.cancel();
  EXPECT_TRUE(tagged.done());
  EXPECT_TRUE(bounded.context().done());
}

}  // namespace
}  // namespace orvane
