// The state database's check beside `runner serve`, against the built
// program, on a file large enough that the paced check reads for seconds: a
// stop and a failed start each end the check midway instead of waiting for
// the whole file, and the log says how far it got.
#include <gtest/gtest.h>

#include <string>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

TEST(RunnerStateCheck, AStopOrAFailedStartEndsTheCheckMidway) {
  struct Case {
    const char* name;
    bool failedStart;  // the stored identity is another executor's, instead of a SIGTERM
  };
  for (const Case& c : {Case{"SIGTERM", false}, Case{"executor_key_mismatch", true}}) {
    RecoveryRun run;
    LoopbackControlPlane control = run.offerProbes(1);
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] {
      return control.completions().size() == 1 &&
             run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n";
    })) << run.log(1);
    run.term(1);
    // About 60 MB of delivered reports: at its share of a core the check
    // reads them for seconds.
    run.write(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) INSERT INTO outbox "
        "(runner_execution_uuid, kind, idempotency_key, payload_json, acknowledged_at, created_at) "
        "SELECT 'execution-1', 'execution_completion', 'delivered-' || i, hex(randomblob(600)), "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n; PRAGMA wal_checkpoint(TRUNCATE);");
    if (c.failedStart) run.write("UPDATE runner_meta SET executor_key = 'another-executor';");

    LoopbackControlPlane later(run.assignments(0));
    run.startServe(later.api.url(), 2);
    if (!c.failedStart) {
      ASSERT_TRUE(run.waitFor([&] { return run.log(2).find("Sabrel runner serving group") != std::string::npos; }))
          << run.log(2);
      run.serve->signal(SIGTERM);
    }
    // The bound only keeps a broken build from hanging; the log shows the
    // check was stopped, not waited out.
    const auto exited = run.serve->wait(60s);
    ASSERT_TRUE(exited.has_value()) << c.name << ": " << run.log(2);
    EXPECT_EQ(*exited == 0, !c.failedStart) << c.name << ": " << run.log(2);
    const std::string log = run.log(2);
    EXPECT_NE(log.find("runner state database check stopped after reading "), std::string::npos)
        << c.name << ": " << log;
    EXPECT_EQ(log.find("runner state database check passed"), std::string::npos) << c.name << ": " << log;
    if (c.failedStart) {
      EXPECT_NE(log.find("executor_key_mismatch"), std::string::npos) << log;
    }
  }
}

}  // namespace
