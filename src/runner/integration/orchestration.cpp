/*
 * Runs the integration tests an assignment requires, one after another, and succeeds only when all
 * of them passed. Each test goes through the same path: a source snapshot is prepared, the control
 * plane is asked to run the test on it, its status is polled with heartbeats in between, and the
 * snapshot is removed. The first failure ends the sequence. What then happens to the snapshots
 * depends on that failure: an unreachable control plane or an ended context keeps them for a later
 * attempt, while other failures of the tests lead to a sweep of the whole execution's snapshots.
 */
#include "runner/integration/orchestration.h"

#include <algorithm>

#include "base/saturating.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/text.h"

namespace runner::integration {

namespace {

namespace rp = runnerprotocol;

// A missing profile, a missing list and an empty list all mean that nothing is required. runTests
// dereferences the profile and the list without a check and relies on this having returned true.
bool requiresTests(const rp::Assignment& assignment) {
  const auto& profile = assignment.execution_profile;
  return profile && profile->integration_tests && !profile->integration_tests->empty();
}

// The durable artifact of exactly this work and head.
bool exactArtifact(const std::optional<rp::CodingArtifact>& artifact, const rp::Assignment& assignment,
                   const runner::interfaces::WorktreeSnapshot& snapshot) {
  // The identifier is sent with every dispatch, so an artifact without one is unusable. A true
  // result also guarantees that the optional holds a value, which runTests needs before it
  // dereferences it.
  if (!artifact || artifact->artifact_uuid.empty()) return false;
  return artifact->execution_uuid == assignment.runner_execution_uuid &&
         artifact->workspace_lease_uuid == assignment.workspace_lease_uuid &&
         artifact->repository_uuid == assignment.repository_uuid &&
         artifact->work_uuid == assignment.ticket_git_work_uuid &&
         base::equalFoldASCII(artifact->head_oid, snapshot.HeadOID) &&
         (artifact->state == "available" || artifact->state == "verified");
}

// Failures that leave the assignment as it is for a later attempt, which
// reuses the snapshot.
bool retriedLater(const base::Context& ctx, const base::Error& err) {
  // The context is looked at as well as the code, because a call cut short by cancellation can
  // surface under another code, such as integration_test_snapshot_failed from runTest.
  return diagnosticCode(err) == "control_plane_unavailable" || ctx.done();
}

// Takes one test from snapshot to verdict. On an early return the snapshot is left where it is;
// runRequiredIntegrationTests decides whether it is kept or swept.
base::Result<> runTest(const base::Context& ctx, const runner::interfaces::IntegrationTestRun& run,
                       const rp::CodingArtifact& artifact, const rp::Assignment& assignment,
                       const runner::interfaces::WorktreeSnapshot& snapshot, const rp::IntegrationTestSpec& test) {
  // Has to precede the dispatch, whose request names the prepared snapshot's subpath.
  auto prepared = run.Snapshotter->Prepare(ctx, assignment, snapshot, test);
  if (!prepared) {
    return base::fail(newDiagnostic("integration_test_snapshot_failed",
                                    "exact integration test source snapshot could not be prepared", prepared.error()));
  }
  auto receipt = run.Control->DispatchIntegrationTest(ctx, {.runner_instance_uuid = run.RunnerInstanceUUID,
                                                            .runner_execution_uuid = assignment.runner_execution_uuid,
                                                            .workspace_lease_uuid = assignment.workspace_lease_uuid,
                                                            .test_id = test.test_id,
                                                            .head_oid = snapshot.HeadOID,
                                                            .coding_artifact_uuid = artifact.artifact_uuid,
                                                            .snapshot_subpath = prepared->Subpath,
                                                            .control_token = run.ControlToken});
  if (!receipt) {
    // Passed on unwrapped, so that retriedLater sees this code and keeps the snapshots. Under
    // integration_test_dispatch_failed an outage would count as the end of the tests.
    if (diagnosticCode(receipt.error()) == "control_plane_unavailable") return base::fail(receipt.error());
    return base::fail(newDiagnostic("integration_test_dispatch_failed",
                                    "isolated integration test could not be dispatched", receipt.error()));
  }
  TRY(waitForIntegrationTest(ctx, run, assignment, snapshot, test, *receipt));
  // Reached only after the test passed. A failure here fails the test step, so the tests after it
  // are not started.
  if (auto removed = run.Snapshotter->Cleanup(assignment.runner_execution_uuid, test.test_id); !removed) {
    return base::fail(newDiagnostic("integration_test_snapshot_cleanup_failed",
                                    "terminal integration test snapshot could not be cleaned", removed.error()));
  }
  return {};
}

base::Result<> runTests(const base::Context& ctx, const runner::interfaces::IntegrationTestRun& run,
                        const std::optional<rp::CodingArtifact>& artifact, const rp::Assignment& assignment,
                        const runner::interfaces::WorktreeSnapshot& snapshot) {
  // Checked once, before any snapshot is prepared, since all tests share the same artifact and
  // head.
  if (!exactArtifact(artifact, assignment, snapshot)) {
    return base::fail(newDiagnostic("integration_test_artifact_unavailable",
                                    "required integration test has no exact durable source artifact"));
  }
  for (const auto& test : *assignment.execution_profile->integration_tests) {
    // TRY leaves the loop at the first failure: if the second of three tests fails, the third is
    // neither prepared nor dispatched.
    TRY(runTest(ctx, run, *artifact, assignment, snapshot, test));
  }
  return {};
}

// nullopt while the attempt runs; success when it passed.
std::optional<base::Result<>> judge(const rp::IntegrationTestDispatchOutput& state) {
  if (state.outcome == "passed") return base::Result<>{};
  if (state.outcome == "failed" || state.outcome == "expired") {
    // The code given by the control plane becomes the diagnostic's own code; the general one only
    // fills in when it is empty.
    const std::string code = state.failure_code.empty() ? "integration_test_failed" : state.failure_code;
    return base::fail(newDiagnostic(code, "a required isolated integration test failed"));
  }
  // Only these two outcomes keep the wait going. An unknown one falls through to a mismatch error
  // at once instead of being polled until the deadline.
  if (state.outcome == "requested" || state.outcome == "running") return std::nullopt;
  return base::fail(
      newDiagnostic("integration_test_contract_mismatch", "integration test returned an unsupported state"));
}

base::Duration testTimeout(const rp::IntegrationTestSpec& test) {
  return base::saturatingSecondsOr(test.timeout_seconds, kDefaultTestTimeout);
}

base::Duration heartbeatInterval(const rp::Assignment& assignment) {
  return base::saturatingSecondsOr(assignment.timings.heartbeat_interval_seconds, kDefaultHeartbeatInterval);
}

}  // namespace

base::Result<> runRequiredIntegrationTests(const base::Context& ctx, const runner::interfaces::IntegrationTestRun& run,
                                           const std::optional<rp::CodingArtifact>& artifact,
                                           const rp::Assignment& assignment,
                                           const runner::interfaces::WorktreeSnapshot& snapshot) {
  // Decided before the collaborators are checked, so an assignment without tests succeeds even
  // when Snapshotter or Control is null.
  if (!requiresTests(assignment)) return {};
  if (run.Snapshotter == nullptr) {
    return base::fail(newDiagnostic("integration_test_worker_unavailable",
                                    "required integration test snapshot handoff is unavailable"));
  }
  if (run.Control == nullptr) {
    return base::fail(
        newDiagnostic("integration_test_worker_unavailable", "required integration test control plane is unavailable"));
  }
  auto ran = runTests(ctx, run, artifact, assignment, snapshot);
  // Must return before the sweep below, which would remove the snapshots that the later attempt
  // reuses.
  if (!ran && retriedLater(ctx, ran.error())) return ran;
  // The tests are over, passed or not; none of their snapshots is needed.
  const std::string& execution = assignment.runner_execution_uuid;
  // Covers the whole execution, including the snapshot of a failed test, which runTest does not
  // remove itself.
  auto removed = run.Snapshotter->CleanupExecution(execution);
  if (!ran) {
    if (!removed) {
      // The test failure matters more to the caller than the failed removal, so the latter is only
      // logged and ran is returned unchanged.
      logging::logf(logging::Level::Warn, "integration test snapshots of a failed run kept (execution=%s): %s",
                    execution, DiagnosticDetail(removed.error()));
    }
    return ran;
  }
  // With all tests passed there is no other error to report, so a failed sweep becomes the result.
  if (!removed) {
    return base::fail(newDiagnostic("integration_test_snapshot_cleanup_failed",
                                    "terminal integration test snapshot could not be cleaned", removed.error()));
  }
  return {};
}

// Polls one attempt until it has a verdict, the deadline passes, or a sleep, heartbeat or query
// fails. Control, Time and Heartbeat are used unchecked and must be set.
base::Result<> waitForIntegrationTest(const base::Context& ctx, const runner::interfaces::IntegrationTestRun& run,
                                      const rp::Assignment& assignment,
                                      const runner::interfaces::WorktreeSnapshot& snapshot,
                                      const rp::IntegrationTestSpec& test,
                                      const rp::IntegrationTestDispatchOutput& receipt) {
  const auto start = run.Time->now();
  // The sums saturate, so a very long timeout gives a distant deadline instead of wrapping round
  // into the past.
  const auto deadline = base::saturatingAdd(start, base::saturatingAdd(testTimeout(test), kWaitGrace));
  const auto interval = heartbeatInterval(assignment);
  // Ticks stay on a grid counted from start. With a 5 s poll interval, a tick due at 10 s but
  // handled at 23 s moves on to 25 s: one query is made, not three.
  auto nextTick = start + kStatusPollInterval;
  auto heartbeatDue = base::saturatingAdd(start, interval);
  rp::IntegrationTestDispatchOutput current = receipt;
  while (true) {
    // The receipt is judged first, so a test already finished at dispatch returns without a sleep
    // or a query.
    if (auto verdict = judge(current)) return *verdict;
    // Wakes at the deadline if that comes before the next tick. The difference is zero or negative
    // when the last query ran past the tick.
    TRY(run.Time->sleep(ctx, std::min(nextTick, deadline) - run.Time->now()));
    const auto now = run.Time->now();
    // No query starts at or after the deadline, but the answer to one begun before it is still
    // judged at the top of the loop, however late it arrives.
    if (now >= deadline) {
      return base::fail(newDiagnostic("integration_test_wait_timeout",
                                      "a required isolated integration test did not finish within its deadline"));
    }
    // A sleep that ends early goes round again: the unchanged state gives no verdict, and only the
    // remaining time is slept.
    if (now < nextTick) continue;
    // Like a ticker, ticks missed during a slow query are dropped.
    while (nextTick <= now) nextTick += kStatusPollInterval;
    // Heartbeats go out only on ticks, so one can be late. With 5 s ticks and a 12 s interval the
    // first is sent at 15 s, the next is due at 27 s and goes out at 30 s.
    if (now >= heartbeatDue) {
      TRY(run.Heartbeat(ctx, assignment, snapshot.HeadOID));
      // Counted from this tick rather than from the missed due time, so late heartbeats do not
      // pile up.
      heartbeatDue = base::saturatingAdd(now, interval);
    }
    // The attempt identifier comes from the previous answer, so each status reply has to carry it
    // for the next query to ask about the same attempt.
    current = TRY(
        run.Control->IntegrationTestStatus(ctx, {.runner_instance_uuid = run.RunnerInstanceUUID,
                                                 .runner_execution_uuid = assignment.runner_execution_uuid,
                                                 .workspace_lease_uuid = assignment.workspace_lease_uuid,
                                                 .integration_test_attempt_uuid = current.integration_test_attempt_uuid,
                                                 .control_token = run.ControlToken}));
  }
}

}  // namespace runner::integration
