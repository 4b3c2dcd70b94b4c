/*
 * Implements cancellation as a tree of shared states: a parent holds weak pointers to its
 * children, while a Context handle keeps its own state alive. Cancelling records the first reason
 * under the state's mutex, wakes sleepers, runs the registered callbacks and then descends into
 * the children. Deadlines use no timer; a passed one is noticed when err, check or sleep looks,
 * and is then stored as the state's error.
 */
#include "base/context.h"

#include "base/saturating.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because 0 in running means that no callback is being run.
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the callback being run by cancel, or 0
};

namespace {

void cancelState(const std::shared_ptr<ContextState>& s, const Error& reason) {
  std::vector<std::weak_ptr<ContextState>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = reason;
    children.swap(s->children);
  }
  s->cv.notify_all();
  // Callbacks run one at a time, outside the lock; a registration being
  // destroyed meanwhile waits for its own callback to finish.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (s->callbacks.empty()) break;
      auto it = s->callbacks.begin();
      // Set under the same lock that removes the entry, so a registration's destructor finds the
      // callback still in the map, marked as running, or finished.
      s->running = it->first;
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard lock(s->mu);
      s->running = 0;
    }
    s->cv.notify_all();
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child, reason);
  }
}

// REQUIRES: s->mu held. Marks the state done once its deadline has passed.
bool expiredLocked(ContextState& s) {
  if (s.err) return true;
  if (s.deadline && Clock::now() >= *s.deadline) {
    s.err = deadlineExceeded();
    return true;
  }
  return false;
}

}  // namespace

const Error& canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& deadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::withCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  std::optional<Error> parentErr;
  {
    // Checking err and adding the child under one lock leaves no gap: a concurrent cancel either
    // finds the child in the list or has already set the error copied below.
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      parentErr = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      // Long-lived parents spawn many short children: forget the dead ones.
      std::erase_if(kids, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parentErr) child->err = parentErr;
  return Context(child);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  std::lock_guard lock(c.state_->mu);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return withDeadline(parent, saturatingAdd(Clock::now(), timeout));
}

void Context::cancel() const { cancelState(state_, canceled()); }

void Context::expire() const { cancelState(state_, deadlineExceeded()); }

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  expiredLocked(*state_);
  return state_->err;
}

Result<> Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Result<> Context::sleep(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  auto until = saturatingAdd(Clock::now(), d);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate looks only at err, so reaching until ends the wait by time; expiredLocked then
  // tells a passed deadline from a sleep that ran its full length.
  state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  expiredLocked(*state_);
  if (state_->err) return fail(*state_->err);
  return {};
}

std::chrono::nanoseconds Context::remaining(std::chrono::nanoseconds cap) const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return std::chrono::nanoseconds(0);
  if (!state_->deadline) return cap;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*state_->deadline - Clock::now());
  // A deadline 2s past gives left = -2s and so 0. cap must not be negative, as std::clamp needs
  // its bounds in order.
  return std::clamp(left, std::chrono::nanoseconds(0), cap);
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Called with the lock released, so fn may use this context; reg stays empty and its destructor
  // has nothing to undo.
  fn();
  return reg;
}

Context::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // Once this returns the callback is not running, so what it captured may be freed. A callback
    // must not destroy its own registration, or it would wait for itself.
    s->cv.wait(lock, [&] { return s->running != id_; });
  }
}

}  // namespace base
