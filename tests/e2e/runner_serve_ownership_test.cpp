// One `runner serve` per state database: a second serve started beside a
// running one (same database and worktree root), whatever path it reaches
// the database by, is refused before it recovers, registers or ends
// anything, while the state commands keep working; a serve whose path no
// longer leads to its database claims nothing; and a serve on a copy of the
// database, which no lock can see, never ends the live runner's agent during
// its start-up recovery.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/process.h"
#include "e2e/loopback_control_plane.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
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
    return testkit::runBinary(args, {.env = testkit::commandEnvironment(run.configHome(), control.api.url())});
  }
};

TEST(RunnerServeOwnership, ASecondServeOnTheSameDatabaseIsRefusedAndChangesNothing) {
  Running r;
  ASSERT_GT(r.agent, 0) << r.run.log(1);
  const size_t registrations =
      r.control.api.starts("runner.instance-register").size() + r.control.api.starts("runner.instance-resume").size();
  const std::string rows = r.run.sql("SELECT runner_execution_uuid, local_phase, worktree_path FROM assignments;");

  // Each way to the database, tried in turn beside the first serve: the
  // database path given to the second serve (empty: the default one).
  const std::string db = r.run.dbPath();
  struct Way {
    std::string name;
    std::function<std::string()> reach;
  };
  const Way ways[] = {
      {"the same path", [] { return std::string(); }},
      {"a symbolic link to the database",
       [&] {
         std::filesystem::create_symlink(db, r.run.dir.join("link.db"));
         return r.run.dir.join("link.db");
       }},
      {"a hard link to the database",
       [&] {
         std::filesystem::create_hard_link(db, r.run.dir.join("hard.db"));
         return r.run.dir.join("hard.db");
       }},
      {"the lock file deleted",
       [&] {
         std::filesystem::remove(db + ".lock");
         return std::string();
       }},
      {"the lock file replaced",
       [&] {
         std::filesystem::remove(db + ".lock");
         testkit::writeFile(db + ".lock", "", 0600);
         return std::string();
       }},
  };
  int run = 2;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string path = way.reach();
    r.run.serveFlags = path.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--state-db", path};
    r.run.startServe(r.control.api.url(), run);
    const auto exited = r.run.serve->wait(60s);
    ASSERT_TRUE(exited.has_value()) << "the second serve kept running:\n" << r.run.log(run);
    EXPECT_EQ(*exited, 10) << r.run.log(run);
    const std::string refused = r.run.log(run);
    EXPECT_NE(refused.find("is already served by process " + std::to_string(r.first->pid())), std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("runner ends"), std::string::npos) << refused;
    r.run.serve.reset();
    ++run;
  }
  r.run.serveFlags.clear();

  // Nothing changed: the agent runs, no registration, the row as it was.
  EXPECT_TRUE(r.run.aliveHere(r.agent));
  EXPECT_EQ(
      r.control.api.starts("runner.instance-register").size() + r.control.api.starts("runner.instance-resume").size(),
      registrations);
  EXPECT_EQ(r.run.sql("SELECT runner_execution_uuid, local_phase, worktree_path FROM assignments;"), rows);
  EXPECT_EQ(r.control.executions(), 1u);

  // The state commands, the writing ones too, work beside the serve.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runner", "status"},
        {"runner", "repositories", "list"},
        {"runner", "repositories", "add", "repo-1", r.run.dir.join("src/app"), "--allowed-root", r.run.dir.str()},
        {"runner", "drain"}}) {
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
  r.run.startServe(r.control.api.url(), run);
  EXPECT_TRUE(r.run.waitFor([&] { return r.control.heartbeats() > beats; })) << r.run.log(run);
}

// A hard link is another name of the same file, and SQLite keeps its
// write-ahead log by name: a serve through it beside the first would write a
// second log into the same file, whose checkpoint drops what the first
// committed. It is refused, and every completed assignment and outbox event
// is still there after both, for a later serve through either name.
TEST(RunnerServeOwnership, AServeThroughAHardLinkIsRefusedAndNothingIsLost) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(3);
  run.startServe(control.api.url(), 1);
  const std::string unacknowledged = "SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;";
  ASSERT_TRUE(run.waitFor([&] { return control.completedWorks().size() == 3 && run.sql(unacknowledged) == "0\n"; }))
      << run.log(1);
  const std::string stored =
      "SELECT runner_execution_uuid, local_phase, terminal_acknowledged FROM assignments ORDER BY 1;"
      "SELECT runner_execution_uuid, kind, acknowledged_at IS NOT NULL FROM outbox ORDER BY id;";
  const std::string before = run.sql(stored);
  auto first = std::move(run.serve);

  const std::string link = run.dir.join("hard.db");
  std::filesystem::create_hard_link(run.dbPath(), link);
  run.serveFlags = {"--state-db", link};
  run.startServe(control.api.url(), 2);
  const auto exited = run.serve->wait(60s);
  ASSERT_TRUE(exited.has_value()) << "the serve through the link kept running:\n" << run.log(2);
  EXPECT_EQ(*exited, 10) << run.log(2);
  EXPECT_NE(run.log(2).find("is already served by process " + std::to_string(first->pid())), std::string::npos)
      << run.log(2);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(30s), 0) << run.log(1);
  first.reset();
  EXPECT_EQ(run.sql(stored), before);
  EXPECT_EQ(run.sql("PRAGMA integrity_check;"), "ok\n");

  // The link alone now: the same rows, nothing run or reported again.
  const size_t beats = control.heartbeats();
  run.startServe(control.api.url(), 3);
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() > beats + 1; })) << run.log(3);
  run.term(3);
  EXPECT_EQ(run.sql(stored), before);
  EXPECT_EQ(control.executions(), 3u);
  for (const auto& [execution, sent] : control.completions()) EXPECT_EQ(sent.size(), 1u) << execution;
}

// A serve whose state directory is moved away while it serves holds a
// database the path no longer leads to, and a serve started at the path
// would claim for the same machine beside it: it claims nothing until the
// path leads back to its database, and says so.
TEST(RunnerServeOwnership, AServeWhoseDatabasePathLeadsElsewhereStopsClaimingUntilItLeadsBack) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-claim-next", 1, 60s)) << run.log(1);

  const std::string state = run.dir.join("config/quarnel-sabrel");
  const std::string moved = run.dir.join("config/moved");
  std::filesystem::rename(state, moved);
  const std::string held = "the state database path no longer leads to the served database";
  ASSERT_TRUE(run.waitFor([&] { return control.lastClaimError().find(held) != std::string::npos; })) << run.log(1);
  control.lift("runner.execution-claim-next");
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(1);
  EXPECT_EQ(control.executions(), 0u) << run.log(1);
  // The host's path stays off the platform.
  EXPECT_NE(control.lastClaimError().find("runner claim: " + held +
                                          ": runner state database [redacted] no longer leads to the served file: "
                                          "no such file or directory"),
            std::string::npos)
      << control.lastClaimError();
  EXPECT_NE(run.log(1).find("runner is not claiming coding work: " + held), std::string::npos) << run.log(1);

  std::filesystem::rename(moved, state);
  ASSERT_TRUE(run.waitFor([&] { return control.completedWorks().size() == 1; })) << run.log(1);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  EXPECT_EQ(control.executions(), 1u);
  EXPECT_NE(run.log(1).find("runner is claiming coding work again"), std::string::npos);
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
