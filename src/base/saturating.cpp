/*
 * Does duration arithmetic on int64 counts with overflow-checking builtins; on overflow, the
 * operands' signs alone pick the clamp.
 */
#include "base/saturating.h"

namespace base {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// The clamp for a result whose exact value has the given sign.
Duration clampTo(bool negative) { return negative ? Duration::min() : Duration::max(); }

}  // namespace

namespace detail {

Duration saturatingWholeSeconds(int64_t seconds) {
  int64_t nanoseconds = 0;
  if (__builtin_mul_overflow(seconds, kNanosecondsPerSecond, &nanoseconds)) return clampTo(seconds < 0);
  return Duration(nanoseconds);
}

}  // namespace detail

Duration saturatingSecondsOr(int64_t seconds, Duration fallback) {
  return seconds > 0 ? detail::saturatingWholeSeconds(seconds) : fallback;
}

// Testing offset first keeps size - offset from wrapping: offset 5 with size 3 stops there.
bool spanWithin(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

Duration saturatingMultiply(Duration d, int64_t factor) {
  int64_t product = 0;
  // A zero count or factor cannot overflow, so differing signs here mean a negative product.
  if (__builtin_mul_overflow(d.count(), factor, &product)) return clampTo((d.count() < 0) != (factor < 0));
  return Duration(product);
}

Duration saturatingAdd(Duration a, Duration b) {
  int64_t sum = 0;
  // Only operands of the same sign can overflow, so a's sign is the exact sum's.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return clampTo(a.count() < 0);
  return Duration(sum);
}

}  // namespace base
