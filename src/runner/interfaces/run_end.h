// How an agent run ended, as one value, and the one report of each value:
// the broker's and the sandbox runtime's supervision both end a run here,
// so a case they meet (a lease lost while commands may still run, a store
// that refuses writes, the time limit) reads the same in both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/interfaces/collaborators.h"
#include "runner/interfaces/runtime_task.h"

namespace runner::interfaces {

// The row's code of an assignment dropped because its lease is gone.
inline constexpr std::string_view kLeaseTerminalCode = "workspace_lease_terminal";
// The code of a run ended because the runner's state store refuses writes.
inline constexpr std::string_view kStateUnwritableCode = "runner_state_unwritable";

enum class RunEnd {
  Completed,               // the agent completed its run
  LeaseLost,               // the lease is gone and nothing of the run is left
  LeaseLostProcessesLive,  // the lease is gone while processes of the run may still run
  ProcessesMayLive,        // the tool session did not stop, or the runtime's own processes were not confirmed ended
  GitLinkNotRestored,      // the worktree's ".git" is set aside still, or what came back is forged
  StoreUnwritable,         // heartbeats failed past their grace: the state store refuses writes
  HeartbeatsFailed,        // heartbeats failed past their grace otherwise
  TimedOut,                // the run's time limit ended it before the child ended by itself
  RuntimeFailed,           // the launcher's or the child's own failure
  ResultInvalid,           // the child ended without a completed result
};

// What a run's end is decided from.
struct RunEndInputs {
  SupervisionEnd::Reason supervision = SupervisionEnd::Reason::Finished;
  bool storeRefusesWrites = false;  // the heartbeat error is the store's refusal
  bool processesMayLive = false;    // RuntimeLaunchOutcome::SessionStopped false
  bool gitLinkRestored = true;
  bool childEnded = false;  // the outcome is the child's own
  bool ownerEnded = false;  // the owner's context ended too (the runner stops): no time limit
  bool launcherFailed = false;
  bool resultCompleted = false;
};

// How the run's contexts stood when it ended: the run context's error (the
// cause of a time limit), and whether its owner's had ended too.
struct RunContexts {
  std::optional<base::Error> runEnded;
  bool ownerEnded = false;
};

RunEndInputs runEndInputs(const SupervisionEnd& end, const RuntimeLaunchOutcome& outcome, const RunContexts& contexts);

// The one classifier. A lease lost comes first (the assignment is no
// longer ours), then processes that may live (nothing of the worktree is
// taken while they might), then the rest.
RunEnd classifyRunEnd(const RunEndInputs& inputs);

// What the owner of the run does with its end.
enum class RunEndAction {
  Complete,  // the run completed
  Fail,      // report error as the run's failure
  Drop,      // abandon the assignment, its row keeping rowCode, and return error
};

struct RunEndReport {
  RunEnd end = RunEnd::Completed;
  RunEndAction action = RunEndAction::Complete;
  std::optional<base::Error> error;  // set unless Complete
  std::string rowCode;               // the code the row keeps: error's, or (Drop) the drop's
};

// The report of a run's end. REQUIRES: end carries its heartbeat error for
// LeaseLost and HeartbeatsFailed.
RunEndReport reportRunEnd(const SupervisionEnd& end, const RuntimeLaunchOutcome& outcome, const RunContexts& contexts);

}  // namespace runner::interfaces
