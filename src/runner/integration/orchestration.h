// The broker's share of required integration tests: before an assignment
// completes, each test its execution profile lists is run, one after
// another, against an exact snapshot of the captured head. A test is
// dispatched through the control plane (the platform runs it in an isolated
// worker), and its attempt is polled while the execution is kept alive with
// heartbeats, until it ends or its deadline passes.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "runner/interfaces/collaborators.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/coding_artifact.h"
#include "runnerprotocol/integration_test.h"

namespace runner::integration {

// The state poll interval.
inline constexpr base::Duration kStatusPollInterval = std::chrono::seconds(2);
// The test's time limit when its spec gives none (0 or less).
inline constexpr base::Duration kDefaultTestTimeout = std::chrono::seconds(1800);
// Added to the test's time limit for the whole wait.
inline constexpr base::Duration kWaitGrace = std::chrono::seconds(600);
// The execution heartbeat interval when the assignment gives none.
inline constexpr base::Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);

// Runs the profile's integration tests in their order; success at once when
// the assignment has no profile or the profile lists none. The first failure
// ends the run, and later tests are not dispatched. Coded errors (summaries
// redacted):
//   integration_test_worker_unavailable   no snapshotter, or no
//                                         integration-test control plane
//   integration_test_artifact_unavailable the artifact is missing, not of
//                                         this execution, lease, repository,
//                                         work and head, or not "available"
//                                         or "verified"
//   integration_test_snapshot_failed      Prepare failed (its error the cause)
//   integration_test_dispatch_failed      dispatch failed with any code but
//                                         control_plane_unavailable (cause)
//   integration_test_snapshot_cleanup_failed  a passed test's snapshot
//                                         could not be removed (cause)
// and waitForIntegrationTest's errors. A dispatch, heartbeat or status error
// coded control_plane_unavailable, and the context's error, return
// unchanged: the caller tries again later and Prepare then reuses the
// snapshot. After any other outcome, passed or failed, the execution's
// snapshots are removed (a failed removal after a failure is only logged).
[[nodiscard]] base::Result<> runRequiredIntegrationTests(const base::Context& ctx,
                                                         const runner::interfaces::IntegrationTestRun& run,
                                                         const std::optional<runnerprotocol::CodingArtifact>& artifact,
                                                         const runnerprotocol::Assignment& assignment,
                                                         const runner::interfaces::WorktreeSnapshot& snapshot);

// Waits for one dispatched attempt, beginning with the receipt: polls its
// state every kStatusPollInterval and sends a heartbeat once an interval has
// passed since the start or the last one, until the outcome is terminal or
// the deadline (the test's timeout plus kWaitGrace) passes. A receipt that
// is already terminal asks nothing. Errors: the attempt's failure_code
// ("integration_test_failed" when empty) for "failed" and "expired",
// "integration_test_wait_timeout", "integration_test_contract_mismatch" for
// an unknown outcome, the heartbeat's and the status query's errors
// unchanged, and the context's error.
[[nodiscard]] base::Result<> waitForIntegrationTest(const base::Context& ctx,
                                                    const runner::interfaces::IntegrationTestRun& run,
                                                    const runnerprotocol::Assignment& assignment,
                                                    const runner::interfaces::WorktreeSnapshot& snapshot,
                                                    const runnerprotocol::IntegrationTestSpec& test,
                                                    const runnerprotocol::IntegrationTestDispatchOutput& receipt);

}  // namespace runner::integration
