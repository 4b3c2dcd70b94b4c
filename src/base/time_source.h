// TimeSource: the one clock that code reads and waits on. Wall time stamps
// what is stored and reported; monotonic time measures ages and deadlines;
// every wait ends early when its context does. realTime() is the process's
// own clock; a test passes a clock it moves by hand at construction instead.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace base {

// Implementations are safe from any number of threads.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Now on the calendar.
  virtual SystemTime wall() const = 0;
  // Now on the monotonic clock.
  virtual Clock::time_point now() const = 0;
  // Waits for d, or less when ctx ends first; then ctx's error.
  [[nodiscard]] virtual Result<> sleep(const Context& ctx, Duration d) const = 0;
  // Waits on cv, whose mutex lock holds, until ready() holds or deadline
  // passes on this clock; returns ready(). ready is called with lock held.
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                         const std::function<bool()>& ready) const = 0;
  // A child of parent that ends with "context deadline exceeded" once
  // timeout has passed on this clock.
  virtual Context withTimeout(const Context& parent, Duration timeout) const = 0;
};

// The process's clock: system and steady time, real waits. Never null.
std::shared_ptr<const TimeSource> realTime();

// Waits for d on time, or less when ctx is cancelled first; then ctx's
// error. Unlike sleep it never moves a clock a test moves by hand, so a
// ticker beside the thread that waits with sleep (a keep-alive) runs at the
// times that thread reaches. A deadline of ctx's own is seen once d is over.
[[nodiscard]] Result<> waitFor(const TimeSource& time, const Context& ctx, Duration d);

}  // namespace base
