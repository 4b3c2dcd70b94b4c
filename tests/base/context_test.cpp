#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/timefmt.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  auto root = base::Context::background();
  auto parent = base::Context::withCancel(root);
  auto child = base::Context::withCancel(parent);
  auto grandchild = base::Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild.done());
  parent.cancel();
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(base::is(*child.err(), base::canceled()));
  EXPECT_FALSE(root.done());
  // A child of a done context is born done.
  EXPECT_TRUE(base::Context::withCancel(parent).done());
}

TEST(Context, DeadlineIsInheritedAndReportedWithoutPolling) {
  auto parent = base::Context::withTimeout(base::Context::background(), 20ms);
  auto child = base::Context::withTimeout(parent, 1h);
  EXPECT_LE(*child.deadline(), *parent.deadline());
  auto slept = child.sleep(5s);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().text(), "context deadline exceeded");
  EXPECT_TRUE(base::is(*parent.err(), base::deadlineExceeded()));
  EXPECT_EQ(child.remaining(1s), 0ns);
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto ctx = base::Context::withCancel(base::Context::background());
  // Only the cancel can end an hour's sleep.
  std::thread t([&] { ctx.cancel(); });
  auto r = ctx.sleep(1h);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::canceled()));
}

TEST(Context, CancelCallbacksRunOnceAndUnregister) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::atomic<int> fired = 0, dropped = 0;
  auto keep = ctx.onCancel([&] { ++fired; });
  { auto gone = ctx.onCancel([&] { ++dropped; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.onCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(Time, RFC3339MatchesReference) {
  for (const auto& row : testkit::vectors()["time_utc"]) {
    base::SystemTime t{std::chrono::seconds(row["unix"].get<int64_t>()) +
                       std::chrono::nanoseconds(row["nanos"].get<int64_t>())};
    EXPECT_EQ(base::formatRFC3339Nano(t), row["rfc3339nano"].get<std::string>());
    EXPECT_EQ(base::formatRFC3339(t), row["rfc3339"].get<std::string>());
    auto back = base::parseRFC3339(row["rfc3339nano"].get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(Time, ParseOffsetsAndRefusals) {
  auto t = base::parseRFC3339("2025-12-14T12:00:00.25+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::formatRFC3339Nano(*t), "2025-12-14T11:00:00.25Z");
  // Far years clamp instead of wrapping round, so they still compare right.
  auto far = base::parseRFC3339("3000-01-01T00:00:00Z");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, *t);
  auto early = base::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, *t);
  for (const char* bad : {"2025-12-14 11:00:00Z", "2025-02-30T00:00:00Z", "2025-12-14T11:00:00", "x"}) {
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
  }
}

}  // namespace
