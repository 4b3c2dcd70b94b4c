/*
 * Passes clock reads, sleeps and timeouts straight to the base clocks, the context and the
 * condition variable, and builds on any TimeSource a pause that cancelling the context cuts short.
 */
#include "base/time_source.h"

#include "base/saturating.h"

namespace base {

namespace {

class RealTime final : public TimeSource {
 public:
  SystemTime wall() const override { return base::now(); }
  Clock::time_point now() const override { return Clock::now(); }
  Result<> sleep(const Context& ctx, Duration d) const override { return ctx.sleep(d); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                 const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }
  Context withTimeout(const Context& parent, Duration timeout) const override {
    return Context::withTimeout(parent, timeout);
  }
};

}  // namespace

std::shared_ptr<const TimeSource> realTime() {
  // Built once, on the first call, even when threads race; callers share it.
  static const auto clock = std::make_shared<const RealTime>();
  return clock;
}

Result<> waitFor(const TimeSource& time, const Context& ctx, Duration d) {
  // A zero or negative d never blocks, yet still reports a context that has ended.
  if (d <= Duration::zero() || ctx.done()) return ctx.check();
  std::mutex mu;
  std::condition_variable cv;
  // Destroyed after the lock below is released: it waits for a running
  // call, which takes mu.
  const auto woken = ctx.onCancel([&] {
    // Taking mu keeps the notify from falling between the waiter's check of ctx.done() and its
    // going to sleep, where it would be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  (void)time.waitUntil(cv, lock, saturatingAdd(time.now(), d), [&] { return ctx.done(); });
  lock.unlock();
  return ctx.check();
}

}  // namespace base
