// One `runner serve` per state database: a second serve started beside a
// running one (same database and worktree root) is refused before it
// recovers, registers or ends anything, while the state commands keep
// working; and a serve on a copy of the database, which no lock can see,
// never ends the live runner's agent during its start-up recovery.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/process.h"
#include "e2e/loopback_control_plane.h"
#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

// The first serve with its agent running execution-1 (the agent waits until
// it is ended).
struct Running {
  RecoveryRun run;
  LoopbackControlPlane control;
  std::unique_ptr<testkit::BackgroundProcess> first;
  int agent = 0;

  Running() : control(offer(run)) {
    run.startServe(control.api.url(), 1);
    EXPECT_TRUE(run.waitFor([&] { return run.agentPids().size() == 1 && run.row().Phase == "running"; })) << run.log(1);
    if (!run.agentPids().empty()) agent = run.agentPids().front();
    first = std::move(run.serve);
  }
  ~Running() {
    for (auto* serve : {run.serve.get(), first.get()}) {
      if (serve == nullptr) continue;
      serve->signal(SIGTERM);
      (void)serve->wait(30s);
    }
    for (int pid : run.agentPids()) {
      if (run.aliveHere(pid)) ::kill(pid, SIGKILL);
    }
  }
  static LoopbackControlPlane offer(RecoveryRun& run) {
    EXPECT_TRUE(run.addRepository());
    run.runtimeScript = "echo $$ >> '" + run.dir.str() + "/agent-pids'\nexec sleep 600\n";
    return LoopbackControlPlane(run.assignments(1));
  }
  testkit::BinaryRun command(const std::vector<std::string>& args) const {
    return testkit::runBinary(args, {.env = {{"XDG_CONFIG_HOME", run.configHome()}}});
  }
};

TEST(RunnerServeOwnership, ASecondServeOnTheSameDatabaseIsRefusedAndChangesNothing) {
  Running r;
  ASSERT_GT(r.agent, 0) << r.run.log(1);
  const size_t registrations =
      r.control.api.starts("runner.instance-register").size() + r.control.api.starts("runner.instance-resume").size();
  const std::string rows = r.run.sql("SELECT runner_execution_uuid, local_phase, worktree_path FROM assignments;");

  r.run.startServe(r.control.api.url(), 2);
  const auto exited = r.run.serve->wait(60s);
  ASSERT_TRUE(exited.has_value()) << "the second serve kept running:\n" << r.run.log(2);
  EXPECT_EQ(*exited, 10) << r.run.log(2);
  const std::string refused = r.run.log(2);
  EXPECT_NE(refused.find("is already served by process " + std::to_string(r.first->pid())), std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("runner ends"), std::string::npos) << refused;
  r.run.serve.reset();

  // Nothing changed: the agent runs, no registration, the row as it was.
  EXPECT_TRUE(r.run.aliveHere(r.agent));
  EXPECT_EQ(
      r.control.api.starts("runner.instance-register").size() + r.control.api.starts("runner.instance-resume").size(),
      registrations);
  EXPECT_EQ(r.run.sql("SELECT runner_execution_uuid, local_phase, worktree_path FROM assignments;"), rows);
  EXPECT_EQ(r.control.executions(), 1u);

  // The state commands work beside the serve.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runner", "status"}, {"runner", "repositories", "list"}}) {
    const auto ran = r.command(args);
    EXPECT_EQ(ran.exitCode, 0) << args.back() << ": " << ran.err;
  }

  // The first serve still owns its work: stopped, it drains and ends its agent.
  r.first->signal(SIGTERM);
  EXPECT_EQ(r.first->wait(30s), 0) << r.run.log(1);
  r.first.reset();
  EXPECT_TRUE(r.run.waitFor([&] { return !r.run.aliveHere(r.agent); }, 30s));

  // Once it is gone, the database is free again.
  const size_t beats = r.control.heartbeats();
  r.run.startServe(r.control.api.url(), 3);
  EXPECT_TRUE(r.run.waitFor([&] { return r.control.heartbeats() > beats; })) << r.run.log(3);
}

// A serve on a copy of the database finds the live runner's row in flight;
// its recovery must not take the live runner's agent for one a killed run
// left behind.
TEST(RunnerServeOwnership, RecoveryNeverEndsTheAgentOfAnotherLiveServe) {
  Running r;
  ASSERT_GT(r.agent, 0) << r.run.log(1);
  const std::string copy = r.run.dir.join("copy/runner.db");
  std::filesystem::create_directories(r.run.dir.join("copy"));
  base::ProcessOptions backup;
  backup.argv = {"sqlite3", r.run.dbPath(), ".backup '" + copy + "'"};
  auto copied = base::runProcess(base::Context::background(), backup);
  ASSERT_TRUE(copied && copied->exitCode == 0);

  r.run.serveFlags = {"--state-db", copy};
  r.run.startServe(r.control.api.url(), 2);
  // Its recovery has passed the row once it decided on the live agent (or
  // ended it) and went on to run the execution itself.
  ASSERT_TRUE(r.run.waitFor([&] {
    const std::string log = r.run.log(2);
    return r.run.agentPids().size() >= 2 || !r.run.aliveHere(r.agent) || log.find("runner ends") != std::string::npos;
  })) << r.run.log(2);
  const std::string log = r.run.log(2);
  EXPECT_TRUE(r.run.aliveHere(r.agent)) << log;
  EXPECT_EQ(log.find("runner ends"), std::string::npos) << log;
  EXPECT_NE(log.find("belongs to the live runner serve " + std::to_string(r.first->pid())), std::string::npos) << log;
}

}  // namespace
