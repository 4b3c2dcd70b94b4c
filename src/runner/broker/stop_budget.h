// One bound for a whole stop. It starts when the serve's context ends and
// covers every step after it: a claim's request, a delivery already in
// flight with its acknowledgement, the shutdown publish and the drain. The
// steps share it, so they cannot add their bounds up.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/time_source.h"

namespace runner::broker {

class StopBudget {
 public:
  // The budget is timed on time's clock from the moment serve ends.
  StopBudget(const base::Context& serve, base::Duration budget, std::shared_ptr<const base::TimeSource> time);
  StopBudget(const StopBudget&) = delete;
  StopBudget& operator=(const StopBudget&) = delete;
  ~StopBudget();

  // Live while the serve runs, and after its stop until the budget is spent
  // ("context deadline exceeded"); the serve's own cancel does not reach it.
  const base::Context& context() const { return budget_; }

 private:
  void start();

  const base::Duration budget_length_;
  const std::shared_ptr<const base::TimeSource> time_;
  base::Context budget_;
  base::Context finished_;
  std::mutex mu_;
  std::condition_variable started_;
  std::optional<base::Context> spent_;  // set once, under mu_, at the stop
  std::optional<base::Context::Registration> onSpent_;
  std::optional<base::Context::Registration> onStop_;
  std::thread task_;
};

}  // namespace runner::broker
