/*
 * Checks arithmetic on signed 64-bit nanosecond counts that must stop at the ends of the range
 * where plain arithmetic would overflow. The tests run tables of inputs against exact results,
 * with rows on both sides of each limit. The first four cover seconds turned into durations,
 * products and sums, a count with a default, and time points. The last covers a bounds check on
 * unsigned 64-bit values, where the danger is a sum that wraps to a small number.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using base::Duration;

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

TEST(SaturatingSeconds, WholeCountsClampAtTheNanosecondRange) {
  struct Case {
    int64_t seconds;
    int64_t nanoseconds;
  };
  // The largest count is 9'223'372'036'854'775'807 ns, so 9'223'372'036 s still fits with
  // 854'775'807 ns to spare, and one second more does not.
  const Case cases[] = {
      {0, 0},
      {1, 1'000'000'000},
      {-1, -1'000'000'000},
      {9'223'372'036, 9'223'372'036'000'000'000},    // the last whole second that fits
      {9'223'372'037, kMaxInt},
      {-9'223'372'036, -9'223'372'036'000'000'000},
      {-9'223'372'037, kMinInt},
      {kMaxInt, kMaxInt},
      {kMinInt, kMinInt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::saturatingSeconds(c.seconds).count(), c.nanoseconds) << c.seconds;
  }
  // Unsigned counts above the int64 range clamp instead of wrapping negative.
  EXPECT_EQ(base::saturatingSeconds(std::numeric_limits<uint64_t>::max()), Duration::max());
  // This is 2^63, one above the int64 maximum: the smallest unsigned count that a cast to int64
  // would turn negative.
  EXPECT_EQ(base::saturatingSeconds(uint64_t{9'223'372'036'854'775'808u}), Duration::max());
  EXPECT_EQ(base::saturatingSeconds(30), Duration(30'000'000'000));
}

TEST(SaturatingArithmetic, MultiplyAndAddClampInTheDirectionOfTheExactResult) {
  struct Case {
    const char* what;
    Duration got;
    int64_t want;
  };
  // Clamping depends on the exact result, not on an extreme operand. -1 * min is 2^63, one too
  // many, so it clamps to the maximum, while max * -1 is min + 1 and max + min is -1; both fit and
  // must come back exact.
  const Case cases[] = {
      {"1s*3", base::saturatingMultiply(Duration(1'000'000'000), 3), 3'000'000'000},
      {"1s*-3", base::saturatingMultiply(Duration(1'000'000'000), -3), -3'000'000'000},
      {"1s*max", base::saturatingMultiply(Duration(1'000'000'000), kMaxInt), kMaxInt},
      {"-1s*max", base::saturatingMultiply(Duration(-1'000'000'000), kMaxInt), kMinInt},
      {"1s*min", base::saturatingMultiply(Duration(1'000'000'000), kMinInt), kMinInt},
      {"-1ns*min", base::saturatingMultiply(Duration(-1), kMinInt), kMaxInt},
      {"min*-1", base::saturatingMultiply(Duration::min(), -1), kMaxInt},
      {"max*-1", base::saturatingMultiply(Duration::max(), -1), kMinInt + 1},
      {"max*0", base::saturatingMultiply(Duration::max(), 0), 0},
      {"60s*2 doubling", base::saturatingMultiply(Duration(60'000'000'000), 2), 120'000'000'000},
      {"1s+2s", base::saturatingAdd(Duration(1'000'000'000), Duration(2'000'000'000)), 3'000'000'000},
      {"max+1ns", base::saturatingAdd(Duration::max(), Duration(1)), kMaxInt},
      {"min-1ns", base::saturatingAdd(Duration::min(), Duration(-1)), kMinInt},
      {"max+min", base::saturatingAdd(Duration::max(), Duration::min()), -1},
      {"max+max", base::saturatingAdd(Duration::max(), Duration::max()), kMaxInt},
      {"min+min", base::saturatingAdd(Duration::min(), Duration::min()), kMinInt},
  };
  // The results were computed while the table was built, so the label is what ties a failure to
  // its operands.
  for (const auto& c : cases) EXPECT_EQ(c.got.count(), c.want) << c.what;
}

// A peer's count of seconds where zero or less asks for the default.
TEST(SaturatingSeconds, APeersCountOrTheDefault) {
  // No other row expects 30 s, so a fallback can't pass for a converted count.
  const Duration fallback = std::chrono::seconds(30);
  struct Case {
    int64_t seconds;
    Duration want;
  };
  const Case cases[] = {
      {0, fallback},
      {-1, fallback},
      {kMinInt, fallback},
      {1, std::chrono::seconds(1)},
      {900, std::chrono::seconds(900)},
      {901, std::chrono::seconds(901)},
      {9'223'372'036, std::chrono::seconds(9'223'372'036)},
      {9'223'372'037, Duration::max()},  // was a negative interval when multiplied as is
      {10'000'000'000, Duration::max()},
      {kMaxInt, Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(base::saturatingSecondsOr(c.seconds, fallback), c.want) << c.seconds;
}

TEST(SaturatingTimePoint, WholeSecondsSinceTheEpochClampToTheRange) {
  using SysSeconds = std::chrono::sys_seconds;
  using SysNanos = std::chrono::time_point<std::chrono::system_clock, Duration>;
  struct Case {
    int64_t seconds;
    SysNanos want;
  };
  // A time point in whole seconds can hold counts far beyond what nanoseconds can, so the
  // multiplication by 1'000'000'000 is where these rows would overflow. The nanosecond range ends
  // in the year 2262.
  const Case cases[] = {
      {0, SysNanos{}},
      {-1, SysNanos(Duration(-1'000'000'000))},
      {9'223'372'036, SysNanos(Duration(9'223'372'036'000'000'000))},
      {9'223'372'037, SysNanos::max()},
      {32'503'680'000, SysNanos::max()},  // 3000-01-01
      {-9'223'372'037, SysNanos::min()},
      {kMaxInt, SysNanos::max()},
      {kMinInt, SysNanos::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::saturatingTimePoint(SysSeconds(std::chrono::seconds(c.seconds))), c.want) << c.seconds;
  }
}

// An offset and length read from a file, checked against its size without
// forming their sum.
TEST(SpanWithin, NeverFormsTheSum) {
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  constexpr auto kMaxI = static_cast<uint64_t>(kMaxInt);
  struct Case {
    uint64_t offset, length, size;
    bool want;
  };
  // An empty span may start at the very end (56 of 56) but not past it. With kMaxU and 1 the sum
  // would wrap to 0 and seem to fit in 1000; with kMaxU twice it would wrap to kMaxU - 1 and seem
  // to fit in kMaxU. kMaxI - 55 plus 56 is one above kMaxI, and kMaxI - 56 plus 56 meets it
  // exactly.
  const Case cases[] = {
      {0, 0, 0, true},
      {0, 56, 56, true},
      {1, 56, 56, false},
      {56, 0, 56, true},
      {57, 0, 56, false},
      {0, 57, 56, false},
      {kMaxI, 56, 1000, false},
      {kMaxI - 55, 56, kMaxI, false},
      {kMaxI - 56, 56, kMaxI, true},
      {kMaxU, 1, 1000, false},
      {1, kMaxU, 1000, false},
      {kMaxU, kMaxU, kMaxU, false},
      {0, kMaxU, kMaxU, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::spanWithin(c.offset, c.length, c.size), c.want) << c.offset << "+" << c.length << " in " << c.size;
  }
}

}  // namespace
