#include "testkit/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testkit {

namespace {

// A test that ends early (a failed assertion) can leave a thread waiting
// for a time that never comes; past this much real time the wait gives up.
constexpr std::chrono::seconds kWatchdog{60};

}  // namespace

ManualClock::ManualClock(base::SystemTime wallStart) : wall_(wallStart) {}

base::SystemTime ManualClock::wall() const {
  std::lock_guard lock(mu_);
  return wall_;
}

base::Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return base::Clock::time_point{} + elapsed_;
}

base::Duration ManualClock::elapsed() const {
  std::lock_guard lock(mu_);
  return elapsed_;
}

std::vector<base::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void ManualClock::setWall(base::SystemTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

base::Result<> ManualClock::sleep(const base::Context& ctx, base::Duration d) const {
  if (sleepHook_) sleepHook_(ctx, d);
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  if (d > base::Duration::zero() && !ctx.done()) advance(d);
  return ctx.check();
}

bool ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            base::Clock::time_point deadline, const std::function<bool()>& ready) const {
  auto waiter = std::make_shared<Waiter>(Waiter{.cv = &cv, .mutex = lock.mutex(), .ready = ready});
  {
    std::lock_guard own(mu_);
    waiters_.push_back(waiter);
    changed();
  }
  while (!ready()) {
    {
      std::lock_guard own(mu_);
      if (base::Clock::time_point{} + elapsed_ >= deadline) break;
      waiter->seenEpoch = epoch_;
      // Told before blocking; idle() then takes the waiter's mutex, which
      // it gets only once cv.wait below has released it.
      changed();
    }
    waiter->blocked = true;
    const bool woken = cv.wait_for(lock, kWatchdog) == std::cv_status::no_timeout;
    waiter->blocked = false;
    if (!woken && !ready()) {
      ADD_FAILURE() << "waited " << kWatchdog.count() << "s of real time on a clock that did not move";
      break;
    }
  }
  waiter->active = false;
  {
    std::lock_guard own(mu_);
    std::erase(waiters_, waiter);
    changed();
  }
  return ready();
}

base::Context ManualClock::withTimeout(const base::Context& parent, base::Duration timeout) const {
  auto ctx = base::Context::withCancel(parent);
  bool due = false;
  {
    std::lock_guard lock(mu_);
    if (timeout <= base::Duration::zero()) {
      due = true;
    } else {
      timers_.emplace_back(base::Clock::time_point{} + elapsed_ + timeout, ctx);
    }
  }
  if (due) ctx.expire();
  return ctx;
}

void ManualClock::advance(base::Duration d) const {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<base::Context> due;
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    wall_ += d;
    ++epoch_;
    waiters = waiters_;
    const auto at = base::Clock::time_point{} + elapsed_;
    std::erase_if(timers_, [&](const auto& timer) {
      if (timer.first > at) return false;
      due.push_back(timer.second);
      return true;
    });
  }
  for (const auto& ctx : due) ctx.expire();
  // Under the waiter's mutex, so the wake-up cannot fall between its look
  // at the time and its blocking.
  for (const auto& waiter : waiters) {
    std::lock_guard lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

bool ManualClock::waitForIdle(size_t n) const {
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t seen = changes_;
    lock.unlock();
    if (idle(n)) return true;
    lock.lock();
    // A waiter that could make idle() true changes something first.
    if (!changed_.wait_for(lock, kWatchdog, [&] { return changes_ != seen; })) return false;
  }
}

void ManualClock::changed() const {
  ++changes_;
  changed_.notify_all();
}

bool ManualClock::idle(size_t n) const {
  std::vector<std::shared_ptr<Waiter>> waiters;
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    waiters = waiters_;
    epoch = epoch_;
  }
  if (waiters.size() != n) return false;
  for (const auto& waiter : waiters) {
    std::lock_guard lock(*waiter->mutex);
    if (!waiter->active || !waiter->blocked || waiter->seenEpoch != epoch || waiter->ready()) return false;
  }
  return true;
}

}  // namespace testkit
