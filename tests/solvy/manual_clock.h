// A clock for the sink's tests that moves only when the test advances it.
// The test learns when the threads waiting on it have nothing left to do
// (waitForIdle), so it can check what was sent before time moves on, then
// move it past a tick, a request's timeout or Close's bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "solvy/sink.h"

namespace solvytest {

class ManualClock : public solvy::Clock {
 public:
  base::Clock::time_point now() override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, base::Clock::time_point deadline,
                 const std::function<bool()>& ready) override;
  // The child is cancelled (not timed out) once advance reaches its end.
  base::Context withTimeout(const base::Context& parent, base::Duration timeout) override;

  // Moves the time on by d: ends the contexts whose time is up and wakes
  // every waiter to look at the new time.
  void advance(base::Duration d);

  // Waits until exactly n threads wait on this clock with nothing to do:
  // each has looked at the current time, found its condition false and
  // blocked. False when that does not happen within a minute.
  [[nodiscard]] bool waitForIdle(size_t n);

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
    std::function<bool()> ready;
    // Written and read under *mutex.
    bool blocked = false;
    bool active = true;
    uint64_t seenEpoch = 0;
  };

  bool idle(size_t n);
  // REQUIRES: mu_ held.
  void changed();

  std::mutex mu_;
  std::condition_variable changed_;  // a waiter came, blocked or left
  uint64_t changes_ = 0;
  base::Clock::time_point now_{};
  uint64_t epoch_ = 0;  // counts the advances
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::pair<base::Clock::time_point, base::Context>> timers_;
};

// ---- implementation details ----

// A test that ends early (a failed assertion) leaves Close waiting for a
// time that never comes; past this much real time the wait gives up.
inline constexpr std::chrono::seconds kWatchdog{60};

inline base::Clock::time_point ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

inline bool ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                   base::Clock::time_point deadline, const std::function<bool()>& ready) {
  auto waiter = std::make_shared<Waiter>(Waiter{.cv = &cv, .mutex = lock.mutex(), .ready = ready});
  {
    std::lock_guard own(mu_);
    waiters_.push_back(waiter);
    changed();
  }
  while (!ready()) {
    {
      std::lock_guard own(mu_);
      if (now_ >= deadline) break;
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

inline base::Context ManualClock::withTimeout(const base::Context& parent, base::Duration timeout) {
  auto ctx = base::Context::withCancel(parent);
  std::lock_guard lock(mu_);
  timers_.emplace_back(now_ + timeout, ctx);
  return ctx;
}

inline void ManualClock::advance(base::Duration d) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<base::Context> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    ++epoch_;
    waiters = waiters_;
    std::erase_if(timers_, [&](const auto& timer) {
      if (timer.first > now_) return false;
      due.push_back(timer.second);
      return true;
    });
  }
  for (const auto& ctx : due) ctx.cancel();
  // Under the waiter's mutex, so the wake-up cannot fall between its look
  // at the time and its blocking.
  for (const auto& waiter : waiters) {
    std::lock_guard lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

inline bool ManualClock::waitForIdle(size_t n) {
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

inline void ManualClock::changed() {
  ++changes_;
  changed_.notify_all();
}

inline bool ManualClock::idle(size_t n) {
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

}  // namespace solvytest
