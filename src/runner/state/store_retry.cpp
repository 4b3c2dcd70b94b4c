/*
 * Tells passing store failures from final ones and repeats a step with growing waits. retryWithin
 * puts each failure to hooks.retryable or, when unset, to transientStoreError, and returns the
 * last attempt's own result, so an interrupted wait reports the step's failure.
 */
#include "runner/state/store_retry.h"

#include <sqlite3.h>

#include <algorithm>

#include "runner/state/sqlite.h"

namespace runner::state {

bool transientStoreError(const base::Error& err) {
  if (base::is(err, base::canceled()) || base::is(err, base::deadlineExceeded())) return false;
  if (base::is(err, sqlite::noRows())) return false;
  if (const auto* found = base::find<sqlite::SqliteError>(err)) {
    // A trigger's refusal is another party's rule, which may be lifted.
    if (found->code == SQLITE_CONSTRAINT_TRIGGER) return true;
    // The low byte of an extended code is its primary code: 2067 (a unique constraint) gives 19,
    // SQLITE_CONSTRAINT. A trigger's code masks to 19 too, hence the test before this.
    switch (found->code & 0xff) {
      case SQLITE_CONSTRAINT:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_MISMATCH:
      case SQLITE_MISUSE: return false;
      default: return true;
    }
  }
  return true;
}

RetryEnd retryWithin(const base::Context& ctx, const base::TimeSource& time, const RetryPolicy& policy,
                     const std::function<base::Result<>()>& step, const RetryHooks& hooks) {
  const auto deadline = time.now() + policy.budget;
  base::Duration delay = policy.delay;
  while (true) {
    auto attempt = step();
    if (attempt || ctx.done()) return {std::move(attempt)};
    const bool retryable = hooks.retryable ? hooks.retryable(attempt.error()) : transientStoreError(attempt.error());
    if (!retryable) return {std::move(attempt)};
    // With delay 1 s, maxDelay 3 s, budget 6 s and instant steps, the waits are 1, 2 and 3 s; the
    // fourth failure, at 6 s, returns exhausted.
    if (time.now() + delay > deadline) return {std::move(attempt), true};
    if (hooks.deferred) hooks.deferred(attempt.error(), delay);
    std::function<void()> stop = hooks.whileWaiting ? hooks.whileWaiting() : std::function<void()>([] {});
    const bool slept = time.sleep(ctx, delay).has_value();
    stop();
    if (!slept) return {std::move(attempt)};
    delay = std::min(delay * 2, policy.maxDelay);
  }
}

}  // namespace runner::state
