// `runner serve` stopped (SIGSTOP, as a suspended machine or a debugger
// stops it) while its agents run, and continued only after their time
// bound: agents that ended inside the bound are reported as they ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

constexpr auto kRuntimeBound = 2s;

TEST(RunnerServePause, AgentsThatEndedInsideTheBoundKeepTheirOutcomeAfterAPauseBeyondIt) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(2));
  const std::string go = run.dir.join("go");
  // Both agents wait for the test; the first then succeeds, the second fails.
  run.runtimeScript = "echo $$ >> '" + run.dir.join("agent-pids") + "'\n" + "until [ -e '" + go +
                      "' ]; do sleep 0.01; done\n" +
                      "[ \"$QUARNEL_RUNNER_EXECUTION_UUID\" = execution-2 ] && exit 3\n" + testkit::kPrintProbe;
  run.serveFlags = {"--max-concurrency", "2", "--runtime-timeout", "2s"};
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.agentPids().size() == 2; })) << run.log(1);
  // Both runs' bounds started before their agents did.
  const auto bothStarted = std::chrono::steady_clock::now();

  run.serve->signal(SIGSTOP);
  std::ofstream(go).close();
  const auto pids = run.agentPids();
  ASSERT_TRUE(run.waitFor([&] { return !RecoveryRun::alive(pids[0]) && !RecoveryRun::alive(pids[1]); }));
  // Well inside the bound, whose start was a little before bothStarted.
  ASSERT_LT(std::chrono::steady_clock::now(), bothStarted + kRuntimeBound / 2) << "the agents ended too late";
  std::this_thread::sleep_until(bothStarted + kRuntimeBound + 500ms);
  run.serve->signal(SIGCONT);

  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 2; })) << run.log(1);
  run.term(1);
  const auto sent = control.completions();
  EXPECT_EQ(sent.at("execution-1").front().value("outcome", ""), "completed") << run.log(1);
  EXPECT_EQ(sent.at("execution-2").front().value("outcome", ""), "failed");
  EXPECT_EQ(sent.at("execution-2").front().value("failure_code", ""), "runtime_exit_failed") << run.log(1);
}

}  // namespace
