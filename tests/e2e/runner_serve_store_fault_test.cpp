// `runner serve` whose state store fails between an outcome's two writes
// (the phase and the report that tells the control plane): a trigger on the
// report's insert stands in for a full disk or a failing file. No row is
// left terminal without its report, and once the fault clears each
// execution is reported exactly once, with or without a restart between.
#include <gtest/gtest.h>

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
  bool restart;            // killed during the fault, started again after it
};

TEST(RunnerServeStoreFault, AnOutcomeIsReportedOnceWhateverFailsBetweenItsWrites) {
  const std::vector<Case> cases = {
      {"completed", "completed", "", "repo-1", false},
      {"failed", "failed", "exit 3\n", "repo-1", false},
      {"blocked after a restart", "blocked", "", "repo-2", true},
      {"failed after a restart", "failed", "exit 3\n", "repo-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRun run;
    ASSERT_TRUE(run.addRepository());
    auto offered = run.assignments(1);
    offered.front()["repository_uuid"] = c.repository;
    LoopbackControlPlane control(offered);
    run.runtimeScript = c.agent.empty() ? e2e::probeAgent(run.dir.str()) : c.agent;
    run.write(
        "CREATE TRIGGER fault BEFORE INSERT ON outbox WHEN NEW.kind = 'execution_completion' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return run.log(1).find("database or disk is full") != std::string::npos; }))
        << run.log(1);
    // A few more claim ticks under the fault.
    const size_t beats = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 1; })) << run.log(1);
    EXPECT_EQ(run.sql(kTerminalWithoutReport), "0\n") << run.log(1);
    EXPECT_TRUE(control.completions().empty()) << run.log(1);

    int last = 1;
    if (c.restart) {
      run.kill9();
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
  }
}

}  // namespace
