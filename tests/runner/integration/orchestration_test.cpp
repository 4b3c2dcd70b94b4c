// Required integration tests against a scripted control plane, a recording
// snapshotter and a clock that moves only when the wait sleeps: dispatch,
// polling with heartbeats, deadlines, failures and what happens to the
// snapshots after each outcome.
#include "runner/integration/orchestration.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/manual_clock.h"
#include "testkit/records.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace rp = runnerprotocol;
using namespace std::chrono_literals;
using runner::integration::runRequiredIntegrationTests;
using testkit::errorText;

// The artifact, the worktree snapshot and the scripted answers all carry this head, so a test
// makes a mismatch by changing just one of them.
const std::string kHead = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kToken = "control-token-0123456789abcdef-0001";

// Seconds since the start of the run.
int64_t elapsedSeconds(const testkit::ManualClock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count();
}

// Builds an answer whose identifiers match the fixture's artifact and run, so only the outcome and
// the failure code decide what happens next.
rp::IntegrationTestDispatchOutput attempt(const std::string& outcome, const std::string& failureCode = "") {
  return {.runner_instance_uuid = "instance-1",
          .runner_execution_uuid = "execution-1",
          .workspace_lease_uuid = "lease-1",
          .integration_test_attempt_uuid = "attempt-1",
          .coding_artifact_uuid = "artifact-1",
          .test_id = "api-smoke",
          .head_oid = kHead,
          .outcome = outcome,
          .failure_code = failureCode};
}

// Scripted answers (dispatch: "requested"; status: "running" once the
// script is out) and the requests with the time they came at.
class FakeIntegrationControl : public runner::controlplane::IntegrationTestControlPlane {
 public:
  // clock is read at each status query; the test may replace it.
  explicit FakeIntegrationControl(const std::shared_ptr<testkit::ManualClock>& clock) : clock_(clock) {}
  // Replies are used up from the front, one per call, and may be errors. Leftover entries would
  // reach the next run in the same test, which is why loops clear or reassign them.
  std::deque<base::Result<rp::IntegrationTestDispatchOutput>> dispatchReplies;
  std::deque<base::Result<rp::IntegrationTestDispatchOutput>> statusReplies;
  std::vector<rp::IntegrationTestDispatchInput> dispatches;
  std::vector<rp::IntegrationTestStatusInput> statuses;
  std::vector<int64_t> statusTimes;

  base::Result<rp::IntegrationTestDispatchOutput> DispatchIntegrationTest(
      const base::Context&, const rp::IntegrationTestDispatchInput& input) override {
    // The request is recorded before the answer is chosen, so calls answered with an error are
    // counted too.
    dispatches.push_back(input);
    return next(dispatchReplies, attempt("requested"));
  }
  base::Result<rp::IntegrationTestDispatchOutput> IntegrationTestStatus(
      const base::Context&, const rp::IntegrationTestStatusInput& input) override {
    statuses.push_back(input);
    statusTimes.push_back(elapsedSeconds(*clock_));
    return next(statusReplies, attempt("running"));
  }
  base::Result<rp::IntegrationTestCompleteOutput> CompleteIntegrationTest(
      const base::Context&, const rp::IntegrationTestCompleteInput&) override {
    // The code under test dispatches and polls but does not report completion; a call here would
    // surface as a failed run.
    return base::fail("unexpected completion");
  }

 private:
  // An exhausted script falls back to a non-final state. For status queries that is "running", so
  // a test without scripted replies waits until its deadline, a cancellation or another failure
  // ends it.
  static base::Result<rp::IntegrationTestDispatchOutput> next(
      std::deque<base::Result<rp::IntegrationTestDispatchOutput>>& script, rp::IntegrationTestDispatchOutput fallback) {
    if (script.empty()) return fallback;
    // The reply is moved out first because pop_front destroys the element.
    auto answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
  // A reference to the fixture's pointer, not a copy of it. Tests put a fresh clock into that
  // pointer between cases, and a copy would go on timing queries by the old one.
  const std::shared_ptr<testkit::ManualClock>& clock_;
};

// Records its calls in order: "prepare <test>", "cleanup <execution>
// <test>", "cleanup-execution <execution>".
class RecordingSnapshotter : public runner::interfaces::IntegrationSnapshotStore {
 public:
  std::vector<std::string> calls;
  // Once set, an error is returned by every matching call until the test resets it.
  std::optional<base::Error> prepareError;
  std::optional<base::Error> cleanupError;

  base::Result<runner::interfaces::IntegrationSnapshot> Prepare(const base::Context&, const rp::Assignment& assignment,
                                                                const runner::interfaces::WorktreeSnapshot& snapshot,
                                                                const rp::IntegrationTestSpec& test) override {
    calls.push_back("prepare " + test.test_id);
    // The call is already recorded here, so a failed preparation still appears in the list.
    if (prepareError) return base::fail(*prepareError);
    // For the fixture's assignment this gives "integration-snapshots/execution-1/api-smoke", the
    // value the dispatch request must carry.
    const std::string subpath = "integration-snapshots/" + assignment.runner_execution_uuid + "/" + test.test_id;
    return runner::interfaces::IntegrationSnapshot{
        .Path = "/root/" + subpath, .Subpath = subpath, .HeadOID = snapshot.HeadOID};
  }
  base::Result<> Cleanup(std::string_view execution, std::string_view test) override {
    calls.push_back("cleanup " + std::string(execution) + " " + std::string(test));
    if (cleanupError) return base::fail(*cleanupError);
    return {};
  }
  // Cannot be made to fail, so its entry in the list only shows whether the run cleaned up the
  // whole execution.
  base::Result<> CleanupExecution(std::string_view execution) override {
    calls.push_back("cleanup-execution " + std::string(execution));
    return {};
  }
};

rp::IntegrationTestSpec test(const std::string& id, int64_t timeoutSeconds = 600) {
  auto spec = fixtures::smokeSpec();
  spec.test_id = id;
  spec.timeout_seconds = timeoutSeconds;
  return spec;
}

class OrchestrationTest : public ::testing::Test {
 public:
  // The artifact is built to match the assignment in execution, lease, repository, work and head.
  // A run with an unchanged fixture therefore gets past the artifact check.
  OrchestrationTest() : control(clock) {
    assignment = fixtures::codingAssignment();
    assignment.execution_profile->integration_tests = std::vector<rp::IntegrationTestSpec>{test("api-smoke")};
    artifact = rp::CodingArtifact{.artifact_uuid = "artifact-1",
                                  .repository_uuid = "repo-1",
                                  .work_uuid = "work-1",
                                  .state = "available",
                                  .head_oid = kHead,
                                  .execution_uuid = "execution-1",
                                  .workspace_lease_uuid = "lease-1"};
  }

  // Returns pointers to fixture members and a copy of the current clock pointer. It has to be
  // called again after a test replaces the clock, which runTests does by building a new value each
  // time.
  runner::interfaces::IntegrationTestRun run() {
    return {
        .Snapshotter = &snapshots,
        .Control = &control,
        .RunnerInstanceUUID = "instance-1",
        .ControlToken = kToken,
        .Heartbeat = [this](const base::Context&, const rp::Assignment& a, const std::string& head) -> base::Result<> {
          // The time is noted before a scripted error is returned, so a failing heartbeat is
          // recorded as well.
          heartbeats.push_back(elapsedSeconds(*clock));
          EXPECT_EQ(a.runner_execution_uuid, "execution-1");
          EXPECT_EQ(head, kHead);
          if (heartbeatError) return base::fail(*heartbeatError);
          return {};
        },
        .Time = clock};
  }
  base::Result<> runTests(const base::Context& ctx = testkit::ctx()) {
    return runRequiredIntegrationTests(ctx, run(), artifact, assignment, {.Path = "/worktree", .HeadOID = kHead});
  }
  void setTests(std::vector<rp::IntegrationTestSpec> tests) {
    assignment.execution_profile->integration_tests = std::move(tests);
  }

  // Declared before control, which is constructed with a reference to it.
  std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
  FakeIntegrationControl control;
  RecordingSnapshotter snapshots;
  std::vector<int64_t> heartbeats;
  std::optional<base::Error> heartbeatError;
  rp::Assignment assignment;
  std::optional<rp::CodingArtifact> artifact;
};

// The cause is attached directly, so a test can tell an error passed through unchanged from one
// wrapped again: wrapping would put this diagnostic in the place of "connection refused".
base::Error planeUnavailable() {
  return runner::newDiagnostic("control_plane_unavailable", "control-plane workflow is unavailable",
                               base::Error("connection refused"));
}

TEST_F(OrchestrationTest, AProfileWithoutTestsNeedsNoPartOfTheMachinery) {
  const std::vector<std::pair<std::string, std::function<void(rp::Assignment&)>>> cases = {
      {"no profile", [](rp::Assignment& a) { a.execution_profile.reset(); }},
      {"no list", [](rp::Assignment& a) { a.execution_profile->integration_tests.reset(); }},
      {"empty list", [](rp::Assignment& a) { a.execution_profile->integration_tests->clear(); }},
  };
  // The run has no snapshotter, no control plane and no artifact, each of which is refused once a
  // test is required. Success shows that the empty list is noticed before those checks.
  for (const auto& [name, change] : cases) {
    auto a = assignment;
    change(a);
    EXPECT_TRUE(
        runRequiredIntegrationTests(testkit::ctx(), runner::interfaces::IntegrationTestRun{}, std::nullopt, a, {}))
        << name;
  }
}

TEST_F(OrchestrationTest, MissingPartsAndArtifactsThatAreNotExactRefuseBeforeAnySnapshot) {
  const std::string noArtifact =
      "integration_test_artifact_unavailable: required integration test has no exact durable source artifact";
  struct Case {
    std::string name;
    std::function<void(runner::interfaces::IntegrationTestRun&, std::optional<rp::CodingArtifact>&)> change;
    std::string want;
  };
  // Each row spoils one part of an otherwise valid run. The artifact must agree with the
  // assignment in execution, lease, repository and work, carry the worktree's head and be in a
  // finished state; "verifying" and "uploading" are too early.
  const std::vector<Case> cases = {
      {"no snapshotter", [](auto& r, auto&) { r.Snapshotter = nullptr; },
       "integration_test_worker_unavailable: required integration test snapshot handoff is unavailable"},
      {"no control plane", [](auto& r, auto&) { r.Control = nullptr; },
       "integration_test_worker_unavailable: required integration test control plane is unavailable"},
      {"no artifact", [](auto&, auto& a) { a.reset(); }, noArtifact},
      {"no artifact UUID", [](auto&, auto& a) { a->artifact_uuid.clear(); }, noArtifact},
      {"another execution", [](auto&, auto& a) { a->execution_uuid = "execution-2"; }, noArtifact},
      {"another lease", [](auto&, auto& a) { a->workspace_lease_uuid = "lease-2"; }, noArtifact},
      {"another repository", [](auto&, auto& a) { a->repository_uuid = "repo-2"; }, noArtifact},
      {"another work", [](auto&, auto& a) { a->work_uuid = "work-2"; }, noArtifact},
      {"another head", [](auto&, auto& a) { a->head_oid = std::string(40, 'f'); }, noArtifact},
      {"still verifying", [](auto&, auto& a) { a->state = "verifying"; }, noArtifact},
      {"uploading", [](auto&, auto& a) { a->state = "uploading"; }, noArtifact},
  };
  for (const auto& c : cases) {
    snapshots.calls.clear();
    // Both values are copies, so one row's change does not leak into the next.
    auto r = run();
    auto a = artifact;
    c.change(r, a);
    auto ran = runRequiredIntegrationTests(testkit::ctx(), r, a, assignment, {.Path = "/worktree", .HeadOID = kHead});
    EXPECT_EQ(errorText(ran), c.want) << c.name;
    // Only preparation is ruled out; the check leaves other snapshot calls open.
    EXPECT_EQ(std::count(snapshots.calls.begin(), snapshots.calls.end(), "prepare api-smoke"), 0) << c.name;
  }
  EXPECT_TRUE(control.dispatches.empty());
}

TEST_F(OrchestrationTest, AnArtifactInTheVerifiedStateOrWithTheHeadInOtherCaseIsExact) {
  // One reply for each of the two runs, so neither needs to poll.
  control.dispatchReplies = {attempt("passed"), attempt("passed")};
  artifact->state = "verified";
  EXPECT_TRUE(runTests());
  artifact->state = "available";
  // The same digits as kHead in upper case: object names are compared without regard to case.
  artifact->head_oid = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  EXPECT_TRUE(runTests());
  EXPECT_EQ(control.dispatches.size(), 2u);
}

TEST_F(OrchestrationTest, AReceiptAlreadyPassedNeedsNoPollingAndItsSnapshotGoes) {
  control.dispatchReplies = {attempt("passed")};
  ASSERT_TRUE(runTests());
  ASSERT_EQ(control.dispatches.size(), 1u);
  const auto& d = control.dispatches[0];
  EXPECT_EQ(d.runner_instance_uuid, "instance-1");
  EXPECT_EQ(d.runner_execution_uuid, "execution-1");
  EXPECT_EQ(d.workspace_lease_uuid, "lease-1");
  EXPECT_EQ(d.test_id, "api-smoke");
  EXPECT_EQ(d.head_oid, kHead);
  EXPECT_EQ(d.coding_artifact_uuid, "artifact-1");
  EXPECT_EQ(d.snapshot_subpath, "integration-snapshots/execution-1/api-smoke");
  EXPECT_EQ(d.control_token, kToken);
  // No query, no heartbeat and no time passed: the receipt alone settles the test.
  EXPECT_TRUE(control.statuses.empty());
  EXPECT_TRUE(heartbeats.empty());
  EXPECT_EQ(elapsedSeconds(*clock), 0);
  // A passed test has its own snapshot removed first; the cleanup of the whole execution follows
  // once the run is over.
  EXPECT_EQ(snapshots.calls, (std::vector<std::string>{"prepare api-smoke", "cleanup execution-1 api-smoke",
                                                       "cleanup-execution execution-1"}));
}

TEST_F(OrchestrationTest, WaitingPollsEveryTwoSecondsAndSendsHeartbeatsAtTheInterval) {
  struct Case {
    int64_t interval;
    std::vector<int64_t> heartbeats;
  };
  // The attempt passes at the status query of second 30.
  // Intervals past the nanosecond range are longer than the wait: none is due.
  const std::vector<Case> cases = {{10, {10, 20, 30}},
                                   {0, {30}},
                                   {-5, {30}},
                                   {7, {8, 16, 24}},
                                   {9'223'372'037, {}},
                                   {10'000'000'000, {}},
                                   {std::numeric_limits<int64_t>::max(), {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // A new clock starts again at zero, so the times of each case can be compared directly.
    clock = std::make_shared<testkit::ManualClock>();
    control.statuses.clear();
    control.statusTimes.clear();
    heartbeats.clear();
    assignment.timings.heartbeat_interval_seconds = c.interval;
    control.statusReplies.clear();
    // Fourteen unfinished answers and one pass make 15 queries two seconds apart, the last at
    // second 30. Both "requested" and "running" keep the wait going.
    for (int i = 0; i < 14; ++i) control.statusReplies.push_back(attempt(i < 3 ? "requested" : "running"));
    control.statusReplies.push_back(attempt("passed"));
    ASSERT_TRUE(runTests());
    EXPECT_EQ(heartbeats, c.heartbeats);
    ASSERT_EQ(control.statusTimes.size(), 15u);
    EXPECT_EQ(control.statusTimes.front(), 2);
    EXPECT_EQ(control.statusTimes.back(), 30);
    const auto& s = control.statuses.back();
    // The query uses the attempt identifier that came back in the dispatch receipt.
    EXPECT_EQ(s.integration_test_attempt_uuid, "attempt-1");
    EXPECT_EQ(s.runner_instance_uuid, "instance-1");
    EXPECT_EQ(s.workspace_lease_uuid, "lease-1");
    EXPECT_EQ(s.control_token, kToken);
  }
}

TEST_F(OrchestrationTest, AWaitEndsAtTheTestTimeoutPlusTenMinutes) {
  struct Case {
    int64_t timeoutSeconds;
    int64_t endsAt;
    size_t queries;
  };
  // A timeout of 60 gives 60 + 600 = 660 seconds. Zero and negative timeouts count as 1800, which
  // gives 2400. Queries run from second 2 to two seconds before the end, so 658 / 2 = 329 and 2398
  // / 2 = 1199; at the deadline itself the wait gives up without asking again.
  const std::vector<Case> cases = {{60, 660, 329}, {0, 2400, 1199}, {-1, 2400, 1199}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutSeconds);
    clock = std::make_shared<testkit::ManualClock>();
    control.statusTimes.clear();
    snapshots.calls.clear();
    setTests({test("api-smoke", c.timeoutSeconds)});
    EXPECT_EQ(errorText(runTests()),
              "integration_test_wait_timeout: a required isolated integration test did not finish within its deadline");
    EXPECT_EQ(elapsedSeconds(*clock), c.endsAt);
    EXPECT_EQ(control.statusTimes.size(), c.queries);
    EXPECT_EQ(control.statusTimes.back(), c.endsAt - 2);
    // A timed-out test gets no cleanup of its own; its snapshot is left to the cleanup of the
    // execution.
    EXPECT_EQ(snapshots.calls, (std::vector<std::string>{"prepare api-smoke", "cleanup-execution execution-1"}));
  }
}

TEST_F(OrchestrationTest, AnEndedAttemptThatDidNotPassFailsWithItsCode) {
  const std::string failed = "a required isolated integration test failed";
  // "failed" and "expired" are reported with the attempt's own failure code, or with
  // integration_test_failed if it has none. A state outside the known set, here "cancelled", is a
  // contract mismatch and not a test failure.
  const std::vector<std::pair<rp::IntegrationTestDispatchOutput, std::string>> cases = {
      {attempt("failed", "integration_test_command_failed"), "integration_test_command_failed: " + failed},
      {attempt("failed"), "integration_test_failed: " + failed},
      {attempt("expired"), "integration_test_failed: " + failed},
      {attempt("expired", "integration_test_worker_lost"), "integration_test_worker_lost: " + failed},
      {attempt("cancelled"), "integration_test_contract_mismatch: integration test returned an unsupported state"},
  };
  for (const auto& [state, want] : cases) {
    snapshots.calls.clear();
    // The first query still finds the attempt running, so the verdict comes from polling and not
    // from the receipt.
    control.statusReplies = {attempt("running"), state};
    EXPECT_EQ(errorText(runTests()), want) << state.outcome;
    EXPECT_EQ(snapshots.calls, (std::vector<std::string>{"prepare api-smoke", "cleanup-execution execution-1"}))
        << state.outcome;
  }
  // A receipt that already failed is judged without a query.
  control.statuses.clear();
  control.dispatchReplies = {attempt("failed", "integration_test_command_failed")};
  EXPECT_EQ(errorText(runTests()), "integration_test_command_failed: " + failed);
  EXPECT_TRUE(control.statuses.empty());
}

TEST_F(OrchestrationTest, AnUnavailableControlPlanePassesThroughAndKeepsTheSnapshotForTheRetry) {
  const std::string want = "control_plane_unavailable: control-plane workflow is unavailable";
  // The same error is raised at each of the three points where a run talks to the control plane.
  // The heartbeat row scripts no status replies, so the attempt stays "running" until the first
  // heartbeat falls due.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"dispatch", [&] { control.dispatchReplies = {base::fail(planeUnavailable())}; }},
      {"status",
       [&] {
         control.statusReplies = {attempt("running"), base::fail(planeUnavailable())};
       }},
      {"heartbeat", [&] { heartbeatError = planeUnavailable(); }},
  };
  for (const auto& [name, arrange] : cases) {
    snapshots.calls.clear();
    control.dispatchReplies.clear();
    control.statusReplies.clear();
    heartbeatError.reset();
    arrange();
    auto ran = runTests();
    EXPECT_EQ(errorText(ran), want) << name;
    ASSERT_FALSE(ran) << name;
    // The one cause is the original one, so the diagnostic was returned as it came and not wrapped
    // in a dispatch or wait error.
    ASSERT_EQ(ran.error().causes().size(), 1u) << name;
    EXPECT_EQ(ran.error().causes()[0].text(), "connection refused") << name;
    // No cleanup of either kind: the prepared snapshot must still be there when the run is tried
    // again.
    EXPECT_EQ(snapshots.calls, std::vector<std::string>{"prepare api-smoke"}) << name;
  }
}

TEST_F(OrchestrationTest, OtherDispatchAndSnapshotFailuresAreCodedWithTheirCause) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    std::vector<std::string> calls;
  };
  // Unlike an unavailable control plane, these failures get a code of their own and the
  // execution's snapshots are cleaned up, even if preparing one failed. The last row shows that a
  // passed test still fails the run when its snapshot cannot be removed.
  const std::vector<Case> cases = {
      {"dispatch refused",
       [&] {
         control.dispatchReplies = {
             base::fail(runner::newDiagnostic("control_plane_rejected", "test is not declared"))};
       },
       "integration_test_dispatch_failed: isolated integration test could not be dispatched",
       {"prepare api-smoke", "cleanup-execution execution-1"}},
      {"dispatch failed without a code",
       [&] { control.dispatchReplies = {base::fail("socket closed")}; },
       "integration_test_dispatch_failed: isolated integration test could not be dispatched",
       {"prepare api-smoke", "cleanup-execution execution-1"}},
      {"snapshot failed",
       [&] { snapshots.prepareError = base::Error("integration snapshot is not clean"); },
       "integration_test_snapshot_failed: exact integration test source snapshot could not be prepared",
       {"prepare api-smoke", "cleanup-execution execution-1"}},
      {"passed snapshot not removed",
       [&] {
         control.dispatchReplies = {attempt("passed")};
         snapshots.cleanupError = base::Error("remove /root/x: permission denied");
       },
       "integration_test_snapshot_cleanup_failed: terminal integration test snapshot could not be cleaned",
       {"prepare api-smoke", "cleanup execution-1 api-smoke", "cleanup-execution execution-1"}},
  };
  // Matched to the cases by position, so a row added or moved above needs the same change here.
  const std::vector<std::string> causes = {"control_plane_rejected: test is not declared", "socket closed",
                                           "integration snapshot is not clean", "remove /root/x: permission denied"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    snapshots.calls.clear();
    // Scripted errors stay in force until reset, so each case starts by clearing those of the one
    // before.
    snapshots.prepareError.reset();
    snapshots.cleanupError.reset();
    control.dispatchReplies.clear();
    c.arrange();
    auto ran = runTests();
    EXPECT_EQ(errorText(ran), c.want) << c.name;
    ASSERT_FALSE(ran) << c.name;
    ASSERT_EQ(ran.error().causes().size(), 1u) << c.name;
    EXPECT_EQ(ran.error().causes()[0].text(), causes[i]) << c.name;
    EXPECT_EQ(snapshots.calls, c.calls) << c.name;
  }
}

TEST_F(OrchestrationTest, TheFirstFailingTestEndsTheRun) {
  setTests({test("first"), test("second"), test("third")});
  // The first test passes on its receipt; the second is only requested, so it takes the single
  // status reply, which fails it.
  control.dispatchReplies = {attempt("passed"), attempt("requested")};
  control.statusReplies = {attempt("failed", "integration_test_command_failed")};
  EXPECT_EQ(errorText(runTests()), "integration_test_command_failed: a required isolated integration test failed");
  std::vector<std::string> dispatched;
  for (const auto& d : control.dispatches) dispatched.push_back(d.test_id);
  EXPECT_EQ(dispatched, (std::vector<std::string>{"first", "second"}));
  // "third" is never prepared. The failed "second" has no cleanup of its own and goes with the
  // execution.
  EXPECT_EQ(snapshots.calls, (std::vector<std::string>{"prepare first", "cleanup execution-1 first", "prepare second",
                                                       "cleanup-execution execution-1"}));
}

TEST_F(OrchestrationTest, ACancelledWaitReturnsTheContextErrorAndKeepsTheSnapshot) {
  const auto ctx = base::Context::withCancel(testkit::ctx());
  int sleeps = 0;
  // The cancellation comes during the third sleep. The first two sleeps were each followed by a
  // query, which gives the two counted below; after the third the wait must stop before asking
  // again.
  clock->onSleep([&](const base::Context&, base::Duration) {
    if (++sleeps == 3) ctx.cancel();
  });
  // The context's own error comes back without an integration test code, so a caller can tell a
  // cancellation from a failed test.
  EXPECT_EQ(errorText(runTests(ctx)), "context canceled");
  EXPECT_EQ(control.statuses.size(), 2u);
  EXPECT_EQ(snapshots.calls, std::vector<std::string>{"prepare api-smoke"});
}

}  // namespace
