// `runner serve` whose terminal or log reader goes away: a standard error
// pipe closed under it, a hang-up mid-assignment. Neither may act as a
// kill -9; and the log says only what happened (no heartbeat reported
// offline that went through).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

// Standard error is a pipe the test reads one line from and then closes, as
// `runner serve -v 2>&1 | head -1` does. The runner keeps serving: it runs
// its assignment to completion, logs on (each line dropped) and drains on
// SIGTERM.
TEST(RunnerServeDetached, AClosedLogPipeNeverStopsTheRunner) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  const std::string fifo = run.dir.join("serve-1.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  run.startServe(control.api.url(), 1);
  std::string first;
  ASSERT_TRUE(run.waitFor([&] {
    char c;
    pollfd p{reader, POLLIN, 100};
    while (::poll(&p, 1, 100) > 0 && ::read(reader, &c, 1) == 1) {
      if (c == '\n') return true;
      first += c;
    }
    return false;
  }));
  ::close(reader);

  auto ended = [&] { return run.serve->wait(0ms).has_value(); };
  ASSERT_TRUE(run.waitFor([&] {
    return ended() || (control.completions().size() == 1 &&
                       run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n");
  }));
  ASSERT_FALSE(ended()) << "exit status " << *run.serve->wait(0ms) << " after the first line: " << first;
  // Later claim ticks and heartbeats log into the closed pipe.
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 3 || ended(); }));
  EXPECT_FALSE(ended()) << "exit status " << *run.serve->wait(0ms);
  run.serve->signal(SIGTERM);
  EXPECT_EQ(run.serve->wait(30s), 0);
  EXPECT_FALSE(control.api.starts("runner.instance-drain").empty());
}

// A hang-up mid-assignment drains as a terminate does: exit 0, the drain
// reported, and neither the agent nor the child it started left running.
TEST(RunnerServeDetached, AHangUpMidAssignmentDrainsLikeATerminate) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGTERM");
    RecoveryRun run;
    ASSERT_TRUE(run.addRepository());
    LoopbackControlPlane control(run.assignments(1));
    const std::string dir = run.dir.str();
    run.runtimeScript = "echo $$ >> '" + dir + "/agent-pids'\nsleep 600 &\necho $! > '" + dir +
                        "/agent-child.tmp'\nmv '" + dir + "/agent-child.tmp' '" + dir + "/agent-child'\nwait\n";
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return std::filesystem::exists(run.dir.join("agent-child")); })) << run.log(1);
    const int child = std::stoi(testkit::readFile(run.dir.join("agent-child")));
    ASSERT_EQ(run.agentPids().size(), 1u);
    const int agent = run.agentPids().front();

    run.serve->signal(sig);
    EXPECT_EQ(run.serve->wait(60s), 0) << run.log(1);
    EXPECT_FALSE(control.api.starts("runner.instance-drain").empty()) << run.log(1);
    EXPECT_TRUE(run.waitFor([&] { return !run.aliveHere(agent) && !run.aliveHere(child); }, 30s))
        << "agent " << run.aliveHere(agent) << ", its child " << run.aliveHere(child);
    for (int pid : {agent, child}) {
      if (run.aliveHere(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A completion the control plane does not take waits out its back-off in
// the outbox; the instance heartbeats meanwhile go through and must not be
// logged as offline or deferred for the outbox's wait.
TEST(RunnerServeDetached, HeartbeatsThatWentThroughAreNotLoggedOfflineForTheOutboxBackOff) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  control.completeUndecodable();
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-complete", 1, 60s)) << run.log(1);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 3; })) << run.log(1);
  control.completeAnswering({});
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  const std::string log = run.log(1);
  EXPECT_EQ(log.find("runner heartbeat offline: outbox_retry_backoff"), std::string::npos) << log;
  EXPECT_EQ(log.find("runner heartbeat deferred: outbox_retry_backoff"), std::string::npos) << log;
}

}  // namespace
