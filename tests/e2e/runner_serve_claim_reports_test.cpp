// `runner serve` against a control plane that offers work this runner
// already took, and with a store that refuses a claim's row: each execution
// gets one report, and a claim the runner holds but cannot keep is handed
// back.
#include <gtest/gtest.h>

#include <string>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

size_t claimCalls(const LoopbackControlPlane& control) {
  return control.api.starts("runner.execution-claim-next").size();
}

// Three completed executions, each offered again under the new claim's
// worktree UUID and under its first one: the one "completed" report stands.
TEST(RunnerServeClaimReports, AnExecutionOfferedAgainKeepsItsOneReport) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(3);
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return control.completedWorks().size() == 3 &&
           run.sql("SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion' AND acknowledged_at IS NULL;") ==
               "0\n";
  })) << run.log(1);

  const std::vector<std::string> executions = {"execution-1", "execution-2", "execution-3"};
  for (const auto& execution : executions) {
    control.offerAgain(execution, LoopbackControlPlane::Worktree::OfTheNewClaim);
    control.offerAgain(execution, LoopbackControlPlane::Worktree::AsFirstClaimed);
  }
  ASSERT_TRUE(run.waitFor([&] { return control.offeredAgainWaiting() == 0; })) << run.log(1);
  // The claim after the last offer starts once the runner is done with it.
  const size_t calls = claimCalls(control);
  ASSERT_TRUE(run.waitFor([&] { return claimCalls(control) > calls; })) << run.log(1);
  run.term(1);

  const auto sent = control.completions();
  for (const auto& execution : executions) {
    ASSERT_TRUE(sent.contains(execution)) << execution;
    ASSERT_EQ(sent.at(execution).size(), 1u) << execution << "\n" << run.log(1);
    EXPECT_EQ(sent.at(execution).front().value("outcome", ""), "completed") << execution;
  }
  EXPECT_EQ(run.sql("SELECT local_phase, COUNT(*) FROM assignments GROUP BY local_phase;"), "completed|3\n");
  const std::string log = run.log(1);
  EXPECT_NE(log.find("runner ignores claimed execution execution-2, which it already holds in phase completed: "
                     "claim_not_stored: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("runner claim deferred: claim_ownership_mismatch"), std::string::npos) << log;
  EXPECT_EQ(log.find("runner cannot take claimed execution"), std::string::npos) << log;
}

// A claim of this runner's whose row the store refuses (a full disk, here a
// trigger) is not reported as not taken: a failed commit may still have
// stored it. A serve stopped while the store refuses it keeps it beside the
// store, and the next start stores it and runs it once.
TEST(RunnerServeClaimReports, AClaimTheStoreRefusesIsKeptForTheNextStart) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  run.write(
      "CREATE TRIGGER refuse_claims BEFORE INSERT ON assignments "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find("runner keeps claimed execution execution-1 until the state store takes it") !=
           std::string::npos;
  })) << run.log(1);
  run.term(1);
  EXPECT_TRUE(control.completions().empty()) << run.log(1);
  EXPECT_NE(run.log(1).find("runner keeps claimed execution execution-1: the state store did not take it: persist "
                            "claimed assignment: database or disk is full"),
            std::string::npos)
      << run.log(1);
  EXPECT_NE(run.log(1).find("runner keeps claimed execution execution-1 for the next start, which stores it"),
            std::string::npos)
      << run.log(1);
  EXPECT_EQ(run.sql("SELECT COUNT(*) FROM assignments;"), "0\n");
  EXPECT_TRUE(run.agentPids().empty());

  run.write("DROP TRIGGER refuse_claims;");
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
  run.term(2);
  EXPECT_NE(run.log(2).find("runner takes up claimed execution execution-1, kept unsaved by its last serve"),
            std::string::npos)
      << run.log(2);
  ASSERT_EQ(control.completions().size(), 1u);
  EXPECT_EQ(control.completions().at("execution-1").size(), 1u);
  EXPECT_EQ(run.agentPids().size(), 1u);
}

// A claim answer made out to another runner is neither run nor reported by
// this one: it is not this runner's to end, and the claim error says why.
TEST(RunnerServeClaimReports, AClaimMadeOutToAnotherRunnerIsNotReported) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  auto offered = run.assignments(1);
  offered.front()["runner_group_uuid"] = "group-2";
  LoopbackControlPlane control(offered);
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find(
               "runner claim deferred: claim_ownership_mismatch: claimed assignment ownership does not "
               "match this runner") != std::string::npos;
  })) << run.log(1);
  // The claim after it starts once the runner is done with the answer.
  const size_t calls = claimCalls(control);
  ASSERT_TRUE(run.waitFor([&] { return claimCalls(control) > calls; })) << run.log(1);
  run.term(1);
  EXPECT_TRUE(control.completions().empty()) << run.log(1);
  EXPECT_EQ(run.sql("SELECT COUNT(*) FROM assignments;"), "0\n");
  EXPECT_TRUE(run.agentPids().empty());
}

}  // namespace
