// One bounded retry for the steps that must outlast a passing refusal (a
// store held by another process's lock, a disk that fails a write and then
// recovers): the step is tried again after a doubling delay while its
// failures may pass and the budget lasts.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"

namespace runner::state {

// Whether a store failure may pass if tried again: anything but a missing
// row, a constraint, damage, or a context that ended.
bool transientStoreError(const base::Error& err);

struct RetryPolicy {
  base::Duration delay;     // before the second try
  base::Duration maxDelay;  // the doubling stops here
  // From the first try: no wait is begun that would end after it.
  base::Duration budget;
};

struct RetryHooks {
  // Whether a failure is tried again; transientStoreError when unset.
  std::function<bool(const base::Error&)> retryable;
  // Told of each failure about to be waited out, with the wait (a log line).
  std::function<void(const base::Error&, base::Duration)> deferred;
  // Started before each wait and stopped after it (a keep-alive).
  std::function<std::function<void()>()> whileWaiting;
};

struct RetryEnd {
  base::Result<> result;
  // The last failure was retryable but the budget could not hold another
  // wait.
  bool exhausted = false;
};

// Runs step until it succeeds, fails in a way hooks.retryable refuses, ctx
// ends, or the budget is spent; waits on time, so a test's clock drives it.
[[nodiscard]] RetryEnd retryWithin(const base::Context& ctx, const base::TimeSource& time, const RetryPolicy& policy,
                                   const std::function<base::Result<>()>& step, const RetryHooks& hooks = {});

}  // namespace runner::state
