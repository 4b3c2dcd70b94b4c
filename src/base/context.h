// Context: cancellation and a deadline carried through every blocking call.
// A child is cancelled with its parent and never outlives its parent's
// deadline. Error texts are exactly "context canceled" and
// "context deadline exceeded" (the sentinels canceled()/deadlineExceeded()).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/result.h"

namespace base {

using Clock = std::chrono::steady_clock;

// The sentinel errors; compare with is().
const Error& canceled();
const Error& deadlineExceeded();

class Context {
 public:
  // A root context: never cancelled, no deadline.
  static Context background();

  // A child that the returned handle (or the parent) cancels.
  static Context withCancel(const Context& parent);
  // A child whose deadline is min(parent's, now + timeout).
  static Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);

  // Cancels this context and its children with "context canceled"; no effect
  // once it is done. Safe from any thread and from a signal-watching thread.
  void cancel() const;
  // Ends this context and its children as a passed deadline would, with
  // "context deadline exceeded", running the cancel callbacks. For clocks
  // that keep their own time.
  void expire() const;

  // The reason the context is done, or nullopt while it is live. Reaching the
  // deadline counts as done even when nobody polled before.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  Result<> check() const;

  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d, or less when the context ends first; then returns err().
  Result<> sleep(std::chrono::nanoseconds d) const;

  // Time until the deadline (clamped at zero), capped at `cap`. Blocking
  // calls use it to bound a single wait.
  std::chrono::nanoseconds remaining(std::chrono::nanoseconds cap) const;

  // Runs fn once when the context is cancelled (not on a mere deadline,
  // which callers observe by bounding their waits with remaining()). The
  // returned registration unregisters on destruction; fn runs at once when
  // the context is already cancelled.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    // Not assignable: assigning over a live registration would leave its
    // callback registered with nobody to remove it.
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<struct ContextState> state_;
};

}  // namespace base
