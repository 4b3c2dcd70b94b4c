// The agent runtime run on a thread of its own, for the supervision loops
// that send heartbeats while it runs (the broker's and the sandbox
// runtime's). Its single outcome comes back once; on every way out the run
// context is cancelled and the thread joined, so no run outlives its owner.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"
#include "runner/interfaces/collaborators.h"

namespace runner::interfaces {

class RuntimeTask {
 public:
  // Starts launcher.Run(runCtx, request) at once. REQUIRES: launcher
  // outlives the task.
  RuntimeTask(RuntimeLauncher& launcher, base::Context runCtx, RuntimeLaunchRequest request);
  ~RuntimeTask();
  RuntimeTask(const RuntimeTask&) = delete;
  RuntimeTask& operator=(const RuntimeTask&) = delete;

  const base::Context& runContext() const { return runCtx_; }
  // Ends with the run context or the outcome; a sleep on it is a tick wait.
  const base::Context& wake() const { return wake_; }
  bool finished();
  // Cancels the run; outcome() then waits for the launcher to give up.
  void stop() { runCtx_.cancel(); }
  // Waits for the run to end.
  RuntimeLaunchOutcome outcome();

 private:
  base::Context runCtx_;
  base::Context wake_;
  std::mutex mu_;
  std::optional<RuntimeLaunchOutcome> outcome_;
  std::thread thread_;
};

// How a supervised run ended. Finished and RunEnded (the run context ended
// first: a time limit or a stop) leave the outcome to the caller; LeaseLost
// and HeartbeatsFailed stopped the run and waited for the launcher, and
// carry the heartbeat error.
struct SupervisionEnd {
  enum class Reason { Finished, RunEnded, LeaseLost, HeartbeatsFailed };
  Reason reason = Reason::Finished;
  std::optional<base::Error> heartbeatError;
};

// What the one supervision loop of an agent run (the broker's and the
// sandbox runtime's) asks of its owner.
struct SupervisionHooks {
  base::Duration interval{0};  // between heartbeats
  base::Duration grace{0};     // of failing heartbeats before the run stops
  // Times the grace and waits the ticks (on the task's wake context).
  const base::TimeSource& time;
  std::function<base::Result<>()> heartbeat;
  std::function<bool(const base::Error&)> leaseLost;
  std::function<void(const base::Error&)> deferred;  // a failure within grace
};

// Sends a heartbeat every interval while the run goes on.
SupervisionEnd supervise(RuntimeTask& task, const SupervisionHooks& hooks);

// Whether a failure clock (the first heartbeat failure since the last
// success) shows failures for longer than grace; an empty clock starts now
// and answers no.
bool heartbeatFailedTooLong(std::optional<base::Clock::time_point>& failingSince, base::Clock::time_point now,
                            base::Duration grace);

// ---- implementation details ----

inline RuntimeTask::RuntimeTask(RuntimeLauncher& launcher, base::Context runCtx, RuntimeLaunchRequest request)
    : runCtx_(std::move(runCtx)), wake_(base::Context::withCancel(runCtx_)) {
  thread_ = std::thread([this, &launcher, request = std::move(request)] {
    auto outcome = launcher.Run(runCtx_, request);
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
    }
    wake_.cancel();
  });
}

inline RuntimeTask::~RuntimeTask() {
  runCtx_.cancel();
  if (thread_.joinable()) thread_.join();
}

inline bool RuntimeTask::finished() {
  std::lock_guard lock(mu_);
  return outcome_.has_value();
}

inline RuntimeLaunchOutcome RuntimeTask::outcome() {
  if (thread_.joinable()) thread_.join();
  return *outcome_;
}

}  // namespace runner::interfaces
