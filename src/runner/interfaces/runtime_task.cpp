#include "runner/interfaces/runtime_task.h"

#include <optional>

namespace runner::interfaces {

// Out of line: inlined into the supervision loop, GCC 12 at -O2 takes the
// read behind the engaged check for a read of an uninitialised value.
[[gnu::noinline]] bool heartbeatFailedTooLong(std::optional<base::Clock::time_point>& failingSince,
                                              base::Clock::time_point now, base::Duration grace) {
  if (!failingSince) {
    failingSince = now;
    return false;
  }
  return now - *failingSince > grace;
}

SupervisionEnd supervise(RuntimeTask& task, const SupervisionHooks& hooks) {
  std::optional<base::Clock::time_point> failingSince;
  while (true) {
    if (task.finished()) return {};
    if (task.runContext().done()) return {.reason = SupervisionEnd::Reason::RunEnded};
    (void)hooks.time.sleep(task.wake(), hooks.interval);
    if (task.finished() || task.runContext().done()) continue;
    auto beat = hooks.heartbeat();
    if (beat) {
      failingSince.reset();
      continue;
    }
    const bool lost = hooks.leaseLost(beat.error());
    if (lost || heartbeatFailedTooLong(failingSince, hooks.time.now(), hooks.grace)) {
      task.stop();
      (void)task.outcome();
      return {.reason = lost ? SupervisionEnd::Reason::LeaseLost : SupervisionEnd::Reason::HeartbeatsFailed,
              .heartbeatError = beat.error()};
    }
    hooks.deferred(beat.error());
  }
}

}  // namespace runner::interfaces
