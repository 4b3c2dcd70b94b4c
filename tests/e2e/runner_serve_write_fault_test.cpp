// `runner serve` whose state database refuses writes and syncs while its
// file system shows room (a preloaded shim fails them with EIO or ENOSPC,
// as a failing disk, a quota or a thin pool does). An I/O error at a
// claim's commit leaves the row's fate unknown: the claim is never reported
// as not taken, and each work ends with one report; a store that refuses
// every write stops claiming after the first claim it could not store, says
// why, and claims again once writes work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/io_fault.h"
#include "e2e/loopback_control_plane.h"
#include "testkit/background.h"

namespace {

using namespace std::chrono_literals;
using e2e::IoFault;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;
using e2e::FJson;

// What the control plane heard of each work: the executions reported, the
// reports of each, and whether they agree.
struct WorkTally {
  int completedOnce = 0;
  int duplicated = 0;  // an execution reported more than once
  int differing = 0;   // a work with two outcomes
  int lost = 0;        // a work never reported completed

  static WorkTally of(const LoopbackControlPlane& control, int works) {
    WorkTally t;
    std::map<std::string, std::vector<std::string>> outcomes;  // by work
    for (const auto& [execution, sent] : control.completions()) {
      if (sent.size() > 1) ++t.duplicated;
      const std::string work = execution.substr(0, execution.find("-execution"));
      for (const auto& c : sent) outcomes[work].push_back(c.value("outcome", ""));
    }
    for (int i = 1; i <= works; ++i) {
      // The first executions are "execution-N"; a re-offer is "work-N-execution-M".
      auto& mine = outcomes["work-" + std::to_string(i)];
      for (const auto& o : outcomes["execution-" + std::to_string(i)]) mine.push_back(o);
      if (mine.size() == 1 && mine.front() == "completed") ++t.completedOnce;
      if (mine.size() > 1) ++t.differing;
      if (std::ranges::find(mine, "completed") == mine.end()) ++t.lost;
    }
    return t;
  }
};

struct ClaimFault {
  std::string name;
  std::string ops;
  std::string error;
  enum Stop { None, Kill, Term } stop;
};

// The claim's commit fails once (its WAL sync or write): the claim is kept,
// not reported; stored again by the next tick, or, when the serve dies
// first, found by the next start or left to its lease. Either way the work
// is run once and reported once, and nothing says "not taken".
TEST(RunnerServeWriteFault, AClaimWhoseCommitFailedIsReportedOnce) {
  const std::vector<ClaimFault> cases = {
      {"sync EIO, kept running", "sync", "EIO", ClaimFault::None},
      {"sync EIO, kill -9", "sync", "EIO", ClaimFault::Kill},
      {"sync EIO, SIGTERM", "sync", "EIO", ClaimFault::Term},
      {"write ENOSPC, kill -9", "write", "ENOSPC", ClaimFault::Kill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRun run;
    IoFault fault(run);
    LoopbackControlPlane control = run.offerProbes(1);
    // An execution this runner lost is offered again as a new one.
    control.setLease(4s);
    std::atomic<bool> armed{false};
    control.afterClaim([&] {
      if (!armed.exchange(true)) fault.arm(c.ops, c.error, 0, 1, "runner.db-wal");
    });
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] {
      return run.log(1).find("runner keeps claimed execution execution-1 until the state store takes it") !=
             std::string::npos;
    })) << run.log(1);
    // Spent; a new process would read the control file afresh.
    fault.disarm();
    int last = 1;
    if (c.stop == ClaimFault::Kill) run.kill9();
    if (c.stop == ClaimFault::Term) run.term(1);
    if (c.stop != ClaimFault::None) run.startServe(control.api.url(), ++last);
    ASSERT_TRUE(run.waitFor([&] { return WorkTally::of(control, 1).completedOnce == 1; }, 60s)) << run.log(last);
    ASSERT_TRUE(run.waitForDelivered(control)) << run.log(last);
    const size_t beats = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(last);
    run.term(last);

    const auto failures = fault.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures.front().find("runner.db-wal"), std::string::npos) << failures.front();
    const WorkTally t = WorkTally::of(control, 1);
    std::cout << "[ tally    ] " << c.name << ": offered 1, completed once " << t.completedOnce << ", duplicated "
              << t.duplicated << ", differing " << t.differing << ", lost " << t.lost << "\n";
    EXPECT_EQ(t.completedOnce, 1);
    EXPECT_EQ(t.duplicated, 0);
    EXPECT_EQ(t.differing, 0);
    for (const auto& [execution, sent] : control.completions()) {
      for (const auto& s : sent) EXPECT_NE(s.value("failure_code", ""), "claim_not_stored") << execution;
    }
    EXPECT_EQ(run.agentPids().size(), 1u) << run.log(last);
    for (int i = 1; i <= last; ++i) {
      EXPECT_EQ(run.log(i).find("runner cannot take claimed execution"), std::string::npos) << run.log(i);
    }
  }
}

// Every write and sync of the database fails from the first claim on: that
// claim is kept, no other is made, and the heartbeat and the log say the
// store refuses writes and why. Once writes work the kept claim is stored
// and run, claiming goes on, and each work is reported once.
TEST(RunnerServeWriteFault, AStoreThatRefusesEveryWriteStopsClaimingUntilWritesWork) {
  for (const std::string error : {"EIO", "ENOSPC"}) {
    SCOPED_TRACE(error);
    RecoveryRun run;
    IoFault fault(run);
    LoopbackControlPlane control = run.offerProbes(3);
    std::atomic<bool> armed{false};
    control.afterClaim([&] {
      if (!armed.exchange(true)) fault.arm("all", error, 0, 0);
    });
    run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] {
      return control.lastClaimError().starts_with(
          "runner claim: the state store refuses writes: probe runner state writes: ");
    })) << run.log(1);
    const size_t beats = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 3; })) << run.log(1);
    EXPECT_EQ(control.api.starts("runner.execution-claim-next").size(), 1u) << run.log(1);
    EXPECT_TRUE(control.completions().empty()) << run.log(1);
    EXPECT_TRUE(run.agentPids().empty());
    EXPECT_NE(run.log(1).find("runner is not claiming coding work: the state store refuses writes"), std::string::npos)
        << run.log(1);
    EXPECT_FALSE(fault.failures().empty());

    fault.disarm();
    ASSERT_TRUE(run.waitFor([&] { return WorkTally::of(control, 3).completedOnce == 3; }, 60s)) << run.log(1);
    const size_t after = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= after + 2; })) << run.log(1);
    run.term(1);

    const WorkTally t = WorkTally::of(control, 3);
    std::cout << "[ tally    ] every write " << error << ": offered 3, completed once " << t.completedOnce
              << ", duplicated " << t.duplicated << ", differing " << t.differing << ", lost " << t.lost << "\n";
    EXPECT_EQ(t.duplicated, 0);
    EXPECT_EQ(t.differing, 0);
    EXPECT_EQ(control.completions().size(), 3u);
    EXPECT_EQ(run.agentPids().size(), 3u);
    const std::string log = run.log(1);
    EXPECT_NE(log.find("runner stored claimed execution execution-1, which it kept while the store refused it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("runner is claiming coding work again"), std::string::npos) << log;
    EXPECT_EQ(log.find("runner cannot take claimed execution"), std::string::npos) << log;
  }
}

// Every write fails while the agent runs: once the heartbeats' grace is
// over the run's heartbeat probe ends it, and its outcome is held. A
// SIGTERM then keeps the outcome beside the store, and the next start
// reports it without running the agent again.
TEST(RunnerServeWriteFault, AnOutcomeHeldAtAStopIsReportedByTheNextStartWithoutARerun) {
  RecoveryRun run;
  IoFault fault(run);
  run.leaseTimeoutSeconds = 2;
  LoopbackControlPlane control = run.offerProbes(1);
  run.runtimeScript = e2e::probeAgent(run.dir.str(), "sleep 30\n");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return !run.agentPids().empty(); })) << run.log(1);
  fault.arm("all", "EIO", 0, 0);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find("runner holds the failed outcome of execution execution-1") != std::string::npos;
  })) << run.log(1);
  run.term(1);
  EXPECT_NE(run.log(1).find("runner keeps the held failed outcome of execution execution-1 for the next start"),
            std::string::npos)
      << run.log(1);
  EXPECT_TRUE(control.completions().empty());

  fault.disarm();
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(2);
  run.term(2);

  const auto sent = control.completions().at("execution-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().value("failure_code", ""), "runner_state_unwritable") << sent.front().dump();
  EXPECT_EQ(run.agentPids().size(), 1u) << run.log(2);
  EXPECT_NE(run.log(2).find("runner takes up the held failed outcome of execution execution-1"), std::string::npos)
      << run.log(2);
  EXPECT_EQ(run.sql("SELECT local_phase FROM assignments;"), "failed\n");
}

// The same held outcome, its execution handed out again under a new lease
// while the serve was down: the next start sends nothing under the old
// lease (recovery finds it gone and drops the outcome), and the offer
// handed out again gets the one report, under its own lease.
TEST(RunnerServeWriteFault, AnOutcomeHeldAtAStopWhoseLeaseWasReissuedIsNotSent) {
  RecoveryRun run;
  IoFault fault(run);
  run.leaseTimeoutSeconds = 2;
  LoopbackControlPlane control = run.offerProbes(1);
  run.runtimeScript = e2e::probeAgent(run.dir.str(), "sleep 30\n");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return !run.agentPids().empty(); })) << run.log(1);
  fault.arm("all", "EIO", 0, 0);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find("runner holds the failed outcome of execution execution-1") != std::string::npos;
  })) << run.log(1);
  run.term(1);
  ASSERT_TRUE(control.completions().empty());

  fault.disarm();
  const std::string lease = control.reissue("execution-1");
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().contains("execution-1"); })) << run.log(2);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(2);
  run.term(2);

  const auto sent = control.completions().at("execution-1");
  ASSERT_EQ(sent.size(), 1u) << run.log(2);
  EXPECT_EQ(sent.front().value("workspace_lease_uuid", ""), lease) << sent.front().dump();
  EXPECT_EQ(sent.front().value("outcome", ""), "failed") << sent.front().dump();
  EXPECT_EQ(run.agentPids().size(), 1u) << run.log(2);
}

// An outcome held while the store refuses writes, then its lease refused
// ("lease not found") and the execution handed out again: the held outcome
// is dropped with the lease, whether or not the store takes the settle,
// and never sent; the offer handed out again gets the one report, under
// its own lease.
TEST(RunnerServeWriteFault, AHeldOutcomeIsDroppedWithItsLeaseAndTheReissueReportedOnce) {
  RecoveryRun run;
  IoFault fault(run);
  run.leaseTimeoutSeconds = 2;
  LoopbackControlPlane control = run.offerProbes(1);
  run.runtimeScript = e2e::probeAgent(run.dir.str(), "sleep 30\n");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return !run.agentPids().empty(); })) << run.log(1);
  fault.arm("write", "EIO", 0, 0);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find("runner holds the failed outcome of execution execution-1") != std::string::npos;
  })) << run.log(1);
  fakes::WorkflowScript refused;
  refused.respond = [](const FJson&) {
    return std::vector<fakes::FakeState>{{.state_name = "failed",
                                          .terminal_status = "failed",
                                          .state_data = {{"error", "workspace lease was not found"}}}};
  };
  control.api.script("runner.execution-heartbeat", refused);
  // The settle itself is refused too: the held outcome goes all the same.
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find("runner drops the held failed outcome of execution execution-1") != std::string::npos;
  })) << run.log(1);
  const std::string lease = control.reissue("execution-1");
  fault.disarm();
  ASSERT_TRUE(run.waitFor([&] { return control.completions().contains("execution-1"); })) << run.log(1);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 3; })) << run.log(1);
  run.term(1);

  const auto sent = control.completions().at("execution-1");
  ASSERT_EQ(sent.size(), 1u) << run.log(1);
  EXPECT_EQ(sent.front().value("workspace_lease_uuid", ""), lease) << sent.front().dump();
  EXPECT_EQ(sent.front().value("outcome", ""), "failed") << sent.front().dump();
  EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "failed|1\n");
}

// A store fault that passes while the agent runs (one failed write of the
// database, or another process holding its write lock past the busy
// timeout for a while) is outlasted within the heartbeats' grace: the run
// goes on and completes.
TEST(RunnerServeWriteFault, AStoreFaultThatPassesDuringTheRunDoesNotEndIt) {
  enum class Fault { OneWrite, LockHeld };
  for (const Fault kind : {Fault::OneWrite, Fault::LockHeld}) {
    const std::string name = kind == Fault::OneWrite ? "one failed write" : "write lock held 7 s";
    SCOPED_TRACE(name);
    RecoveryRun run;
    IoFault fault(run);
    LoopbackControlPlane control = run.offerProbes(1);
    run.runtimeScript = e2e::probeAgent(run.dir.str(), kind == Fault::OneWrite ? "sleep 4\n" : "sleep 12\n");
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return !run.agentPids().empty(); })) << run.log(1);
    std::optional<testkit::BackgroundProcess> holder;
    if (kind == Fault::OneWrite) {
      fault.arm("write", "EIO", 0, 1);
      ASSERT_TRUE(run.waitFor([&] { return !fault.failures().empty(); })) << run.log(1);
    } else {
      holder.emplace(std::vector<std::string>{"/usr/bin/sqlite3", run.dbPath(), "BEGIN IMMEDIATE;", ".shell sleep 7", "COMMIT;"},
                     testkit::environmentWith({}));
    }
    ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 1; }, 60s)) << run.log(1);
    if (holder) {
      EXPECT_EQ(holder->wait(30s), 0);
    }
    run.term(1);

    const auto sent = control.completions().at("execution-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().value("outcome", ""), "completed") << sent.front().dump() << run.log(1);
    EXPECT_NE(run.log(1).find("execution heartbeat deferred, agent still running (execution=execution-1): "
                              "runner_state_unwritable"),
              std::string::npos)
        << run.log(1);
    EXPECT_EQ(run.agentPids().size(), 1u);
  }
}

// Another process holding the write lock past the busy timeout while a
// serve starts is outlasted: the registered instance is stored once the
// lock goes, and the work is run and reported once.
TEST(RunnerServeWriteFault, AStartOutlastsAnOutsideWriteLock) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  // A first serve makes the database and registers; it claims nothing.
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", 1, 60s)) << run.log(1);
  run.term(1);
  control.lift("runner.execution-claim-next");

  testkit::BackgroundProcess holder(
      {"/usr/bin/sqlite3", run.dbPath(), "BEGIN IMMEDIATE;", ".shell echo locked; sleep 8", "COMMIT;"},
      testkit::environmentWith({}));
  ASSERT_EQ(holder.readLine(10000ms), "locked");
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
  EXPECT_EQ(holder.wait(30s), 0);
  run.term(2);

  ASSERT_EQ(control.completions().at("execution-1").size(), 1u) << run.log(2);
  EXPECT_NE(run.log(2).find("runner identity not stored yet, retrying in 1s: "), std::string::npos) << run.log(2);
}

}  // namespace
