#include "runner/interfaces/run_end.h"

#include "base/context.h"
#include "runner/diagnostics.h"

namespace runner::interfaces {
namespace {

using Reason = SupervisionEnd::Reason;

// The report of a failure: the error and the code the row keeps.
RunEndReport failure(RunEnd end, base::Error error) {
  std::string code = diagnosticCode(error);
  return RunEndReport{end, RunEndAction::Fail, std::move(error), std::move(code)};
}

// The error the run would end with if its processes were gone and its
// link back: the cause under the error that takes precedence.
std::optional<base::Error> underlyingError(const SupervisionEnd& end, const RuntimeLaunchOutcome& outcome,
                                           const RunContexts& contexts) {
  RuntimeLaunchOutcome settled = outcome;
  settled.SessionStopped = true;
  settled.GitLinkRestored = true;
  return reportRunEnd(end, settled, contexts).error;
}

}  // namespace

RunEndInputs runEndInputs(const SupervisionEnd& end, const RuntimeLaunchOutcome& outcome, const RunContexts& contexts) {
  return RunEndInputs{
      .supervision = end.reason,
      .storeRefusesWrites = end.heartbeatError && diagnosticCode(*end.heartbeatError) == kStateUnwritableCode,
      .processesMayLive = !outcome.SessionStopped,
      .gitLinkRestored = outcome.GitLinkRestored,
      .childEnded = outcome.ChildEnded,
      .ownerEnded = contexts.ownerEnded,
      .launcherFailed = outcome.Error.has_value(),
      .resultCompleted = outcome.Result.Status == "completed",
  };
}

RunEnd classifyRunEnd(const RunEndInputs& in) {
  if (in.supervision == Reason::LeaseLost) {
    return in.processesMayLive ? RunEnd::LeaseLostProcessesLive : RunEnd::LeaseLost;
  }
  if (in.processesMayLive) return RunEnd::ProcessesMayLive;
  if (!in.gitLinkRestored) return RunEnd::GitLinkNotRestored;
  if (in.supervision == Reason::HeartbeatsFailed) {
    return in.storeRefusesWrites ? RunEnd::StoreUnwritable : RunEnd::HeartbeatsFailed;
  }
  // A child that ended by itself keeps its own outcome, even where its end
  // was seen after the run's (the runner paused past the bound); a runner
  // that stops ends the run on no time limit.
  if (in.supervision == Reason::RunEnded && !in.childEnded && !in.ownerEnded) return RunEnd::TimedOut;
  if (in.launcherFailed) return RunEnd::RuntimeFailed;
  if (!in.resultCompleted) return RunEnd::ResultInvalid;
  return RunEnd::Completed;
}

RunEndReport reportRunEnd(const SupervisionEnd& end, const RuntimeLaunchOutcome& outcome, const RunContexts& contexts) {
  const RunEnd kind = classifyRunEnd(runEndInputs(end, outcome, contexts));
  switch (kind) {
    case RunEnd::Completed: return RunEndReport{};
    case RunEnd::LeaseLost:
      return RunEndReport{kind, RunEndAction::Drop, end.heartbeatError, std::string(kLeaseTerminalCode)};
    case RunEnd::LeaseLostProcessesLive:
      // The code keeps the clean-ups away from a worktree still in use.
      return RunEndReport{kind, RunEndAction::Drop, end.heartbeatError, std::string(kLocalServerShutdownFailed)};
    case RunEnd::ProcessesMayLive:
      if (outcome.Error && diagnosticCode(*outcome.Error) == kLocalServerShutdownFailed) {
        return failure(kind, *outcome.Error);
      }
      return failure(
          kind, newDiagnostic(kLocalServerShutdownFailed, "runner-local server did not stop before runtime completion",
                              underlyingError(end, outcome, contexts)));
    case RunEnd::GitLinkNotRestored:
      // The launcher's words say which.
      return failure(kind, outcome.Error.value_or(
                               underlyingError(end, outcome, contexts)
                                   .value_or(newDiagnostic("runtime_private_metadata_unavailable",
                                                           "private Git metadata was not restored after runtime "
                                                           "completion"))));
    case RunEnd::StoreUnwritable:
      return failure(
          kind, newDiagnostic(kStateUnwritableCode, "the runner state store refuses writes; the agent run was ended",
                              *end.heartbeatError));
    case RunEnd::HeartbeatsFailed: return failure(kind, *end.heartbeatError);
    case RunEnd::TimedOut:
      return failure(kind, newDiagnostic("runtime_timeout", "agent runtime exceeded its bounded execution time",
                                         contexts.runEnded.value_or(base::deadlineExceeded())));
    case RunEnd::RuntimeFailed: return failure(kind, *outcome.Error);
    case RunEnd::ResultInvalid:
      return failure(kind, newDiagnostic("runtime_result_invalid", "agent runtime returned a non-completed result"));
  }
  return RunEndReport{};
}

}  // namespace runner::interfaces
