// A clock that moves only when a test moves it, for any code that takes a
// base::TimeSource. advance() moves it on by hand; a sleep moves it on by
// its own length at once, as though the sleeper had waited. Deadlines on
// it (withTimeout, waitUntil) fall due only as it moves. waitForIdle lets
// a test learn that the threads waiting on it have nothing left to do, so
// it can check what they did before time moves on.
// A sleep moves the time by its whole length even when a deadline on this
// clock ends it sooner. Moving the time takes the mutex of every waitUntil
// in progress: do not sleep or advance while holding one, and keep a
// waiter's mutex and condition variable alive until its wait returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/time_source.h"

namespace testkit {

class ManualClock final : public base::TimeSource {
 public:
  // The wall time starts at wallStart; the monotonic time at its zero.
  explicit ManualClock(base::SystemTime wallStart = base::now());

  base::SystemTime wall() const override;
  base::Clock::time_point now() const override;
  // Runs the sleep hook, moves the time on by d (when positive) and
  // returns ctx's error. Each d is recorded.
  base::Result<> sleep(const base::Context& ctx, base::Duration d) const override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, base::Clock::time_point deadline,
                 const std::function<bool()>& ready) const override;
  base::Context withTimeout(const base::Context& parent, base::Duration timeout) const override;

  // Moves both times on by d: ends the contexts whose time is up and wakes
  // every waiter to look at the new time.
  void advance(base::Duration d) const;
  // Sets the wall time alone.
  void setWall(base::SystemTime t);
  // Called at the start of every sleep, outside the clock's lock: a test
  // gives other threads a moment of real time there, or acts at a sleep.
  // Set it before the clock is shared.
  void onSleep(std::function<void(const base::Context&, base::Duration)> hook) { sleepHook_ = std::move(hook); }
  // The lengths of the sleeps so far, in order.
  std::vector<base::Duration> sleeps() const;
  // The monotonic time passed since the start.
  base::Duration elapsed() const;

  // Waits until exactly n threads wait on this clock (waitUntil) with
  // nothing to do: each has looked at the current time, found its
  // condition false and blocked. False when that does not happen within
  // a minute of real time.
  [[nodiscard]] bool waitForIdle(size_t n) const;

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

  bool idle(size_t n) const;
  // REQUIRES: mu_ held.
  void changed() const;

  std::function<void(const base::Context&, base::Duration)> sleepHook_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a waiter came, blocked or left
  mutable uint64_t changes_ = 0;
  mutable base::Duration elapsed_{0};
  mutable base::SystemTime wall_;
  mutable uint64_t epoch_ = 0;  // counts the advances
  mutable std::vector<base::Duration> sleeps_;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
  mutable std::vector<std::pair<base::Clock::time_point, base::Context>> timers_;
};

}  // namespace testkit
