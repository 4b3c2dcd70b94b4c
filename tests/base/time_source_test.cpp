/*
 * Checks how contexts, sleeps and waits end, on the real clock and on a manual one whose time
 * moves only when told to. On the real clock, a second thread cancels an hour-long wait after 20
 * ms, and the test checks that it ended early and with which error. On the manual clock, the test
 * first waits until the other thread is waiting, then advances the time in steps. Results written
 * by a thread are read only after it is joined, which is why they need no lock.
 */
#include "base/time_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "testkit/manual_clock.h"

using namespace std::chrono_literals;

TEST(Context, ExpireEndsTheTreeAsAPassedDeadline) {
  auto parent = base::Context::withCancel(base::Context::background());
  auto child = base::Context::withCancel(parent);
  bool called = false;
  // The flag is read right after expire() on this same thread, so the callback must have run by
  // the time expire() returns.
  auto reg = parent.onCancel([&] { called = true; });
  parent.expire();
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(base::is(*child.err(), base::deadlineExceeded()));
  EXPECT_TRUE(called);
  parent.cancel();  // no effect once done
  EXPECT_TRUE(base::is(*parent.err(), base::deadlineExceeded()));
}

TEST(RealTime, SleepEndsWithItsContext) {
  auto clock = base::realTime();
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  const auto start = clock->now();
  auto slept = clock->sleep(ctx, 1h);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(base::is(slept.error(), base::canceled()));
  // The hour was cut short; a minute leaves ample room for a slow machine.
  EXPECT_LT(clock->now() - start, 1min);
  const auto before = base::now();
  const auto wall = clock->wall();
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, base::now());
}

// The real clock's bound is a real deadline from now, on a child of the
// parent.
TEST(RealTime, WithTimeoutBoundsAChildOfItsParent) {
  auto clock = base::realTime();
  auto parent = base::Context::withCancel(base::Context::background());
  const auto before = base::Clock::now();
  auto bounded = clock->withTimeout(parent, 1h);
  // The deadline is set somewhere between the two readings, so it must lie between before + 1h and
  // after + 1h.
  const auto after = base::Clock::now();
  ASSERT_TRUE(bounded.deadline());
  EXPECT_GE(*bounded.deadline(), before + 1h);
  EXPECT_LE(*bounded.deadline(), after + 1h);
  EXPECT_FALSE(bounded.done());
  parent.cancel();
  ASSERT_TRUE(bounded.err());
  EXPECT_TRUE(base::is(*bounded.err(), base::canceled()));

  // A bound of zero has already passed when the context is returned, so its error is there without
  // any waiting.
  auto spent = clock->withTimeout(base::Context::background(), base::Duration::zero());
  ASSERT_TRUE(spent.err());
  EXPECT_TRUE(base::is(*spent.err(), base::deadlineExceeded()));
}

TEST(WaitFor, EndsWithItsContextOnTheRealClock) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto waited = base::waitFor(*base::realTime(), ctx, 1h);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::is(waited.error(), base::canceled()));
  EXPECT_TRUE(base::waitFor(*base::realTime(), base::Context::background(), 1ms));
}

// A ticker beside the thread that moves a manual clock: it wakes when that
// thread reaches its time, and never moves the time itself.
TEST(WaitFor, NeverMovesAManualClock) {
  testkit::ManualClock clock;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::optional<base::Result<>> waited;
  std::thread ticker([&] { waited = base::waitFor(clock, ctx, 5s); });
  // The ticker must be waiting before time moves. Had it started its 5 s after the first advance,
  // its end would be at 9 s, the two advances would stop at 5 s, and the join would hang.
  ASSERT_TRUE(clock.waitForIdle(1));
  clock.advance(4s);
  ASSERT_TRUE(clock.waitForIdle(1));  // not yet its time
  clock.advance(1s);
  ticker.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  EXPECT_EQ(clock.elapsed(), 5s);
  // A wait is not recorded as a sleep; only the two advances account for the 5 s.
  EXPECT_TRUE(clock.sleeps().empty());

  // Cleared so that the first run's result can't stand in for the second's.
  waited.reset();
  std::thread stopped([&] { waited = base::waitFor(clock, ctx, 5s); });
  ASSERT_TRUE(clock.waitForIdle(1));
  ctx.cancel();
  stopped.join();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(base::is(waited->error(), base::canceled()));
  EXPECT_EQ(clock.elapsed(), 5s);
}

TEST(ManualClock, SleepsAndAdvancesMoveTimeAndEndDeadlinesOnIt) {
  const base::SystemTime start(std::chrono::seconds(1'700'000'000));
  testkit::ManualClock clock(start);
  auto bounded = clock.withTimeout(base::Context::background(), 10s);
  ASSERT_TRUE(clock.sleep(base::Context::background(), 4s));
  EXPECT_FALSE(bounded.done());
  // 4 s slept plus 6 s advanced reaches the 10 s deadline exactly, and that is enough to end the
  // context.
  clock.advance(6s);
  ASSERT_TRUE(bounded.err());
  EXPECT_TRUE(base::is(*bounded.err(), base::deadlineExceeded()));
  EXPECT_EQ(clock.elapsed(), 10s);
  EXPECT_EQ(clock.wall(), start + 10s);
  EXPECT_EQ(clock.sleeps(), std::vector<base::Duration>{4s});
  EXPECT_FALSE(clock.sleep(bounded, 1s));  // an ended context stops time
  EXPECT_EQ(clock.elapsed(), 10s);
}

TEST(ManualClock, AWaiterWakesOnlyWhenTheTimeComes) {
  testkit::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool timedOut = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    // The predicate never holds, so a false return can only mean that the time came.
    timedOut = !clock.waitUntil(cv, lock, clock.now() + 5s, [] { return false; });
  });
  ASSERT_TRUE(clock.waitForIdle(1));
  clock.advance(4s);
  ASSERT_TRUE(clock.waitForIdle(1));
  clock.advance(1s);
  waiter.join();
  EXPECT_TRUE(timedOut);
}
