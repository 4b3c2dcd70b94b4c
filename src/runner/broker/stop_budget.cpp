#include "runner/broker/stop_budget.h"

#include <chrono>

namespace runner::broker {

StopBudget::StopBudget(const base::Context& serve, base::Duration budget, std::shared_ptr<const base::TimeSource> time)
    : budget_length_(budget),
      time_(std::move(time)),
      budget_(base::Context::withCancel(base::Context::background())),
      finished_(base::Context::withCancel(base::Context::background())) {
  // A clock that keeps its own time ends the spent budget as it moves, and
  // the callback passes that on at once; a real deadline is waited for.
  task_ = std::thread([this] {
    std::optional<base::Context> spent;
    {
      std::unique_lock lock(mu_);
      started_.wait(lock, [&] { return spent_.has_value() || finished_.done(); });
      spent = spent_;
    }
    if (!spent) return;
    while (spent->sleep(std::chrono::hours(1))) {
    }
    if (!finished_.done()) budget_.expire();
  });
  // Timed from the cancel itself, on the cancelling thread.
  onStop_.emplace(serve.onCancel([this] { start(); }));
}

void StopBudget::start() {
  std::lock_guard lock(mu_);
  if (spent_ || finished_.done()) return;
  spent_ = time_->withTimeout(finished_, budget_length_);
  onSpent_.emplace(spent_->onCancel([this] {
    if (!finished_.done()) budget_.expire();
  }));
  started_.notify_all();
}

StopBudget::~StopBudget() {
  onStop_.reset();
  {
    std::lock_guard lock(mu_);
    finished_.cancel();
    started_.notify_all();
  }
  task_.join();
  onSpent_.reset();
}

}  // namespace runner::broker
