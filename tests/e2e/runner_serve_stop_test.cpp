// `runner serve` stopped while a report is on its way or the control plane
// is slow: the report in flight is answered and recorded before the serve
// ends, so no start sends it again; a repeat the control plane answers as
// one it holds is settled, not retried; the whole stop keeps to one bound;
// and a stop drain of the serve before that the control plane applies late
// does not drain the serve that follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

constexpr const char* kUnacknowledgedCompletions =
    "SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion' AND acknowledged_at IS NULL;";

// A gate the fake control plane's handlers wait at until the test opens it
// (at the latest when it ends), so a held request never outlives the test.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 120s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The signal lands while the control plane holds the completion, which it
// has taken and answers only later: the serve waits for the answer, stores
// it, and the next start has nothing to send.
TEST(RunnerServeStop, AStopDuringASlowDeliveryLetsItFinishAndNothingIsSentAgain) {
  struct Stop {
    const char* name;
    int sig;
  };
  for (const Stop stop : {Stop{"SIGTERM", SIGTERM}, Stop{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(stop.name);
    // Declared first: the control plane's handlers use it until they end.
    std::atomic<bool> signalled{false};
    RecoveryRun run;
    LoopbackControlPlane control = run.offerProbes();
    control.onCompletion([&] {
      if (signalled.exchange(true)) return;
      run.serve->signal(stop.sig);
      // The answer is slow to come; the serve has its stop well before.
      std::this_thread::sleep_for(800ms);
    });
    run.startServe(control.api.url(), 1);
    const auto ended = run.serve->wait(120s);
    ASSERT_TRUE(signalled) << run.log(1);
    EXPECT_EQ(ended, 0) << run.log(1);
    EXPECT_EQ(run.sql(kUnacknowledgedCompletions), "0\n") << run.log(1);
    EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "completed|1\n");

    run.startServe(control.api.url(), 2);
    const size_t beats = control.heartbeats();
    ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() > beats; })) << run.log(2);
    run.term(2);
    ASSERT_EQ(control.completions().size(), 1u);
    EXPECT_EQ(control.completions().at("execution-1").size(), 1u) << run.log(2);
    EXPECT_EQ(control.api.starts("runner.execution-complete").size(), 1u) << run.log(2);
  }
}

// A completion whose answer was lost is sent again at the next start; the
// control plane answers the repeat with a conflict, as one it holds. That
// settles it: one request, and the outbox goes on behind it.
TEST(RunnerServeStop, ARepeatTheControlPlaneAlreadyHoldsIsSettledByOneRequest) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.kill9();
  // As a stop between the answer and its record leaves it.
  run.write("UPDATE outbox SET acknowledged_at = NULL, delivered_at = NULL WHERE kind = 'execution_completion';");
  run.write("UPDATE assignments SET terminal_acknowledged = 0;");
  control.completeAnswering(std::deque<int>(1000, 409));

  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitFor([&] { return run.sql(kUnacknowledgedCompletions) == "0\n"; }, 60s)) << run.log(2);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() > beats + 1; })) << run.log(2);
  run.term(2);
  EXPECT_EQ(control.api.starts("runner.execution-complete").size(), 2u) << run.log(2);
  EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "completed|1\n");
  EXPECT_NE(run.log(2).find("runner completion already held by the control plane; settled as delivered "
                            "(execution=execution-1)"),
            std::string::npos)
      << run.log(2);
}

// A claim the control plane holds when the stop comes, and a drain it holds
// too: the claim's wait and the drain share the one stop bound of 15 s
// rather than taking one each.
TEST(RunnerServeStop, AStopUnderASlowControlPlaneKeepsToOneBound) {
  // Declared first: the control plane's handlers wait at it until they end.
  Gate gate;
  std::atomic<bool> claiming{false};
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  control.beforeClaim([&] {
    claiming = true;
    gate.wait();
  });
  fakes::WorkflowScript drain;
  drain.respond = [&](const FJson&) {
    gate.wait();
    return std::vector<fakes::FakeState>{{.state_data = FJson::parse(testkit::registeredInstance().dump())}};
  };
  control.api.script("runner.instance-drain", drain);
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return claiming.load(); })) << run.log(1);
  const auto stopped = std::chrono::steady_clock::now();
  run.serve->signal(SIGTERM);
  const auto ended = run.serve->wait(60s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  gate.open();
  EXPECT_EQ(ended, 0) << run.log(1);
  EXPECT_LT(took, 20s) << run.log(1);
}

// The stop drain of a serve reaches the control plane only after the next
// serve registered: that serve is resumed, not drained for its whole life.
// An operator's drain on record stays in force.
TEST(RunnerServeStop, ALateStopDrainOfThePreviousServeIsResumed) {
  struct Case {
    const char* name;
    bool operatorDrain;  // recorded as `runner drain` records it, before the control plane applies it
  };
  for (const Case c : {Case{"the stop drain", false}, Case{"an operator's drain", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> resumed{false};
    RecoveryRun run;
    LoopbackControlPlane control = run.offerProbes(0);
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", 1, 60s)) << run.log(1);
    run.term(1);
    ASSERT_EQ(run.sql("SELECT drain_reason FROM runner_meta;"), "local shutdown\n");

    run.startServe(control.api.url(), 2);
    ASSERT_TRUE(run.waitFor([&] { return run.sql("SELECT drain_requested FROM runner_meta;") == "0\n"; }))
        << run.log(2);
    if (c.operatorDrain) {
      run.write("UPDATE runner_meta SET drain_requested = 1, drain_reason = 'operator requested drain';");
    }
    // From now on the control plane holds the instance drained until a
    // resume. The resume is scripted first: a beat that met the drain
    // before it would resume through the default script, unseen.
    fakes::WorkflowScript resume;
    resume.respond = [&](const FJson&) {
      resumed = true;
      return std::vector<fakes::FakeState>{{.state_data = FJson::parse(testkit::registeredInstance().dump())}};
    };
    control.api.script("runner.instance-resume", resume);
    FJson drained = FJson::parse(testkit::registeredInstance().dump());
    drained["drain"] = true;
    fakes::WorkflowScript beat;
    beat.respond = [&, drained](const FJson&) {
      FJson answer = drained;
      answer["drain"] = !resumed.load();
      return std::vector<fakes::FakeState>{{.state_data = answer}};
    };
    control.api.script("runner.instance-heartbeat", beat);

    // Two beats after the drain came: the first met it, the second tells
    // what the serve made of it.
    const size_t beats = control.heartbeats();
    ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", beats + 2, 60s)) << run.log(2);
    run.term(2);
    const std::string status =
        control.api.starts("runner.instance-heartbeat")[beats + 1].initialData.value("requested_status", "");
    if (c.operatorDrain) {
      EXPECT_FALSE(resumed) << run.log(2);
      EXPECT_EQ(status, "draining") << run.log(2);
    } else {
      EXPECT_TRUE(resumed) << run.log(2);
      EXPECT_NE(status, "draining") << run.log(2);
    }
  }
}

}  // namespace
