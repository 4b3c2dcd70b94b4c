// `runner serve` whose state store fails between an outcome's two writes
// (the phase and the report that tells the control plane): a trigger on the
// report's insert stands in for a full disk or a failing file. No row is
// left terminal without its report, and once the fault clears each
// execution is reported exactly once, with or without a restart between:
// an outcome held at a stop is kept for the next start, which stores it
// without running the agent again. While held, its run is reported as
// verified, not running.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

constexpr const char* kTerminalWithoutReport =
    "SELECT COUNT(*) FROM assignments a WHERE local_phase IN ('completed', 'failed', 'blocked') AND NOT EXISTS "
    "(SELECT 1 FROM outbox o WHERE o.runner_execution_uuid = a.runner_execution_uuid AND "
    "o.kind = 'execution_completion');";

struct Case {
  std::string name;
  std::string outcome;
  std::string agent;       // the agent's script; empty for the probe agent
  std::string repository;  // the assignment's repository
  enum Stop { Kept, Kill, Term } stop;  // during the fault, started again after it
};

TEST(RunnerServeStoreFault, AnOutcomeIsReportedOnceWhateverFailsBetweenItsWrites) {
  const std::vector<Case> cases = {
      {"completed", "completed", "", "repo-1", Case::Kept},
      {"failed", "failed", "exit 3\n", "repo-1", Case::Kept},
      {"blocked after a restart", "blocked", "", "repo-2", Case::Kill},
      {"failed after a restart", "failed", "exit 3\n", "repo-1", Case::Kill},
      {"completed after a stop", "completed", "", "repo-1", Case::Term},
      {"failed after a stop", "failed", "exit 3\n", "repo-1", Case::Term},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRun run;
    ASSERT_TRUE(run.addRepository());
    auto offered = run.assignments(1);
    offered.front()["repository_uuid"] = c.repository;
    LoopbackControlPlane control(offered);
    run.runtimeScript =
        c.agent.empty() ? e2e::probeAgent(run.dir.str()) : "echo $$ >> '" + run.dir.str() + "/agent-pids'\n" + c.agent;
    run.write(
        "CREATE TRIGGER fault BEFORE INSERT ON outbox WHEN NEW.kind = 'execution_completion' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return run.log(1).find("database or disk is full") != std::string::npos; }))
        << run.log(1);
    // A few more claim ticks under the fault, whose execution heartbeats
    // say the run is over.
    const size_t running = control.startsInPhase("runner.execution-heartbeat", "running");
    const size_t beats = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(1);
    EXPECT_EQ(control.startsInPhase("runner.execution-heartbeat", "running"), running);
    EXPECT_EQ(run.sql(kTerminalWithoutReport), "0\n") << run.log(1);
    EXPECT_TRUE(control.completions().empty()) << run.log(1);

    int last = 1;
    if (c.stop != Case::Kept) {
      if (c.stop == Case::Kill) run.kill9();
      if (c.stop == Case::Term) run.term(1);
      run.write("DROP TRIGGER fault;");
      run.startServe(control.api.url(), ++last);
    } else {
      run.write("DROP TRIGGER fault;");
    }
    ASSERT_TRUE(run.waitForDelivered(control)) << run.log(last);
    // Ticks and heartbeats after the report, where a second one would go.
    const size_t after = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= after + 2; })) << run.log(last);
    run.term(last);

    const auto sent = control.completions();
    ASSERT_TRUE(sent.contains("execution-1")) << run.log(last);
    ASSERT_EQ(sent.at("execution-1").size(), 1u) << run.log(last);
    EXPECT_EQ(sent.at("execution-1").front().value("outcome", ""), c.outcome) << run.log(last);
    EXPECT_EQ(run.sql("SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion';"), "1\n");
    EXPECT_EQ(run.sql(kTerminalWithoutReport), "0\n");
    EXPECT_LE(run.agentPids().size(), 1u) << run.log(last);
    if (c.stop == Case::Term) {
      EXPECT_NE(run.log(1).find("runner keeps the held " + c.outcome +
                                " outcome of execution execution-1 for the "
                                "next start"),
                std::string::npos)
          << run.log(1);
      EXPECT_NE(run.log(2).find("runner takes up the held " + c.outcome + " outcome of execution execution-1"),
                std::string::npos)
          << run.log(2);
      EXPECT_FALSE(std::filesystem::exists(run.dbPath() + ".held-outcomes"));
    }
  }
}

// A store error where a finished run's validation evidence is recorded is
// no verdict on the run: it is retried like the rest of finalisation, and
// the run is reported completed once the store takes it.
TEST(RunnerServeStoreFault, AStoreErrorRecordingEvidenceIsRetried) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  run.write(
      "CREATE TRIGGER fault BEFORE UPDATE OF validation_evidence_json ON assignments "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find("runner finalize deferred, retrying in 5s (execution=execution-1)") != std::string::npos;
  })) << run.log(1);
  EXPECT_TRUE(control.completions().empty());
  run.write("DROP TRIGGER fault;");
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  const auto sent = control.completions().at("execution-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().value("outcome", ""), "completed") << sent.front().dump();
  EXPECT_EQ(run.agentPids().size(), 1u);
}

}  // namespace
