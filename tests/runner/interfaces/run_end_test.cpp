/*
 * Checks how reportRunEnd turns three inputs, namely why supervision ended, what the launcher
 * returned and the state of the run's contexts, into one end value with an action, a row code and
 * an error. A table feeds it combinations in which several causes hold at once, so the rows fix
 * which cause wins. Processes that may still be running come before the other causes and decide
 * the row code even when the lease is lost. A second test looks inside the error and finds the
 * original cause beneath the code reported on top.
 */
#include "runner/interfaces/run_end.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "runner/diagnostics.h"

namespace {

using runner::newDiagnostic;
using runner::interfaces::RunContexts;
using runner::interfaces::RunEnd;
using runner::interfaces::RunEndAction;
using runner::interfaces::RuntimeLaunchOutcome;
using runner::interfaces::SupervisionEnd;
using Reason = SupervisionEnd::Reason;

// Every way a run ends, from the broker's and the sandbox runtime's
// inputs alike, to its one value and its report: the action, the code the
// row keeps, and the error's text.
TEST(RunEnd, EachEndHasOneValueAndOneReport) {
  // Its own code is control_plane_rejected, but the row is expected to keep
  // workspace_lease_terminal: for a lost lease the row code follows the end, while the text stays
  // that of this error.
  const base::Error lost = newDiagnostic("control_plane_rejected", "workspace lease is already terminal");
  // Arrives under the same reason as a failed heartbeat and is told apart by its code, which gives
  // it an end and a text of its own.
  const base::Error unwritable = newDiagnostic("runner_state_unwritable", "the runner state store refuses writes");
  const base::Error down = newDiagnostic("control_plane_unavailable", "down");
  const base::Error exitFailed = newDiagnostic("runtime_exit_failed", "agent runtime exited unsuccessfully");
  // Also the expected text in rows where the launcher reported something else or nothing, because
  // reportRunEnd uses these same words for a session that has not stopped.
  const base::Error serverStuck = newDiagnostic("runner_local_server_shutdown_failed",
                                                "runner-local server did not stop before runtime completion");
  const base::Error restoreFailed = newDiagnostic("runtime_git_metadata_restore_failed", "restore failed");
  const RuntimeLaunchOutcome completed{.Result = {.Status = "completed"}, .ChildEnded = true};
  // Differs from failedByItself only in ChildEnded. With the time limit reached, this one becomes
  // TimedOut, while a child that ended by itself remains RuntimeFailed and keeps its own error.
  const RuntimeLaunchOutcome cutShort{.Error = exitFailed};
  const RuntimeLaunchOutcome failedByItself{.Error = exitFailed, .ChildEnded = true};
  const RuntimeLaunchOutcome stillRunning{.Error = exitFailed, .SessionStopped = false};
  // A completed status does not help while the session runs: the run is reported as failed.
  const RuntimeLaunchOutcome completedStillRunning{.Result = {.Status = "completed"}, .SessionStopped = false};
  const RuntimeLaunchOutcome serverDidNotStop{.Error = serverStuck, .SessionStopped = false};
  // Has no error from the launcher, so the report must supply a code and words itself;
  // linkNotPutBack brings its own, and those are kept.
  const RuntimeLaunchOutcome linkGone{.Result = {.Status = "completed"}, .GitLinkRestored = false};
  const RuntimeLaunchOutcome linkNotPutBack{.Error = restoreFailed, .GitLinkRestored = false};
  const RuntimeLaunchOutcome notCompleted{.Result = {.Status = "stopped"}, .ChildEnded = true};
  // A deadline turns a run that was cut short into a timeout. The cancelled contexts below do not:
  // with the same outcome the launcher's own error is reported.
  const RunContexts limit{base::deadlineExceeded(), false};
  const RunContexts shutdown{base::canceled(), true};

  const struct {
    const char* name;
    SupervisionEnd end;
    RuntimeLaunchOutcome outcome;
    RunContexts contexts;
    RunEnd want;
    RunEndAction action;
    // The code for the row, compared apart from the error since the two may disagree: with the
    // lease lost and a session running, the row keeps runner_local_server_shutdown_failed while
    // the error still speaks of the lease.
    std::string code;
    // Empty for a completed run, the one end in the table that comes without an error.
    std::string text;
  } cases[] = {
      {"completed", {}, completed, {}, RunEnd::Completed, RunEndAction::Complete, "", ""},
      {"lease lost, all stopped",
       {Reason::LeaseLost, lost},
       cutShort,
       {},
       RunEnd::LeaseLost,
       RunEndAction::Drop,
       "workspace_lease_terminal",
       lost.text()},
      // The clean-up guard: the row keeps the code that keeps clean-ups away.
      {"lease lost, tool session running",
       {Reason::LeaseLost, lost},
       stillRunning,
       {},
       RunEnd::LeaseLostProcessesLive,
       RunEndAction::Drop,
       "runner_local_server_shutdown_failed",
       lost.text()},
      {"session running after a completed result",
       {},
       completedStillRunning,
       {},
       RunEnd::ProcessesMayLive,
       RunEndAction::Fail,
       "runner_local_server_shutdown_failed",
       serverStuck.text()},
      {"the launcher's own words on a server that did not stop",
       {},
       serverDidNotStop,
       {},
       RunEnd::ProcessesMayLive,
       RunEndAction::Fail,
       "runner_local_server_shutdown_failed",
       serverStuck.text()},
      {"heartbeats failed while the session runs",
       {Reason::HeartbeatsFailed, down},
       stillRunning,
       {},
       RunEnd::ProcessesMayLive,
       RunEndAction::Fail,
       "runner_local_server_shutdown_failed",
       serverStuck.text()},
      {"link not restored, no words",
       {},
       linkGone,
       {},
       RunEnd::GitLinkNotRestored,
       RunEndAction::Fail,
       "runtime_private_metadata_unavailable",
       "runtime_private_metadata_unavailable: private Git metadata was not restored after runtime completion"},
      {"link not restored, the launcher's words",
       {},
       linkNotPutBack,
       {},
       RunEnd::GitLinkNotRestored,
       RunEndAction::Fail,
       "runtime_git_metadata_restore_failed",
       restoreFailed.text()},
      {"store refuses writes",
       {Reason::HeartbeatsFailed, unwritable},
       cutShort,
       {},
       RunEnd::StoreUnwritable,
       RunEndAction::Fail,
       "runner_state_unwritable",
       "runner_state_unwritable: the runner state store refuses writes; the agent run was ended"},
      {"heartbeats failed",
       {Reason::HeartbeatsFailed, down},
       cutShort,
       {},
       RunEnd::HeartbeatsFailed,
       RunEndAction::Fail,
       "control_plane_unavailable",
       down.text()},
      {"time limit",
       {Reason::RunEnded},
       cutShort,
       limit,
       RunEnd::TimedOut,
       RunEndAction::Fail,
       "runtime_timeout",
       "runtime_timeout: agent runtime exceeded its bounded execution time"},
      {"child failed before the limit was seen",
       {Reason::RunEnded},
       failedByItself,
       limit,
       RunEnd::RuntimeFailed,
       RunEndAction::Fail,
       "runtime_exit_failed",
       exitFailed.text()},
      {"the runner stops",
       {Reason::RunEnded},
       cutShort,
       shutdown,
       RunEnd::RuntimeFailed,
       RunEndAction::Fail,
       "runtime_exit_failed",
       exitFailed.text()},
      {"child failed",
       {},
       failedByItself,
       {},
       RunEnd::RuntimeFailed,
       RunEndAction::Fail,
       "runtime_exit_failed",
       exitFailed.text()},
      {"not completed",
       {},
       notCompleted,
       {},
       RunEnd::ResultInvalid,
       RunEndAction::Fail,
       "runtime_result_invalid",
       "runtime_result_invalid: agent runtime returned a non-completed result"},
  };
  for (const auto& c : cases) {
    const auto report = runner::interfaces::reportRunEnd(c.end, c.outcome, c.contexts);
    EXPECT_EQ(report.end, c.want) << c.name;
    EXPECT_EQ(report.action, c.action) << c.name;
    EXPECT_EQ(report.rowCode, c.code) << c.name;
    // A missing error is compared as empty text, so the completed row can share this check with
    // the failures.
    EXPECT_EQ(report.error ? report.error->text() : "", c.text) << c.name;
  }
}

// What the failure under a run whose processes may live says: the cause
// that ended it is kept beneath the code that keeps clean-ups away.
TEST(RunEnd, ProcessesThatMayLiveKeepTheCauseBeneath) {
  // Three things hold at once: the launcher's error, the passed deadline and a session that has
  // not stopped. With the session stopped this would be a timeout, as in the table's row for the
  // time limit.
  const auto report = runner::interfaces::reportRunEnd(
      {Reason::RunEnded}, {.Error = newDiagnostic("runtime_exit_failed", "x"), .SessionStopped = false},
      {base::deadlineExceeded(), false});
  // Ends the test here if there is no error, because the checks below dereference it.
  ASSERT_TRUE(report.error);
  EXPECT_EQ(runner::diagnosticCode(*report.error), "runner_local_server_shutdown_failed");
  // The deadline must still be found by looking through the error's causes, so code that asks
  // whether a run timed out gets its answer although the code on top names the server.
  EXPECT_TRUE(base::is(*report.error, base::deadlineExceeded())) << report.error->text();
}

}  // namespace
