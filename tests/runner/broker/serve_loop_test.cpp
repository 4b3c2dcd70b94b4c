/*
 * Drives a broker through heartbeats, claim ticks, drains and whole serves, and checks both what
 * the control plane was sent and what the store kept. Replies are queued beforehand and used up in
 * order by the calls that follow. Tests of single steps initialize the broker through started()
 * and then call Heartbeat, claimTick or Drain; tests of the loop call Serve, which does the
 * start-up itself. In most of those, broker and test share a manual clock, and a hook on its sleep
 * cancels the serve. Rows that start-up recovery must leave alone are stored after started()
 * returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/process.h"
#include "runner/broker/broker.h"
#include "runner/broker/broker_fixture.h"
#include "runner/state/store_fixture.h"
#include "testkit/manual_clock.h"

namespace {

using namespace brokertest;

class BrokerLoopTest : public BrokerFixture {
 protected:
  std::unique_ptr<runner::broker::Broker> started(runner::broker::BrokerConfig c,
                                                  std::vector<runner::broker::BrokerOption> options = {}) {
    auto b = broker(std::move(c), std::move(options));
    // Null means the broker could not be built, so callers assert on the result before using it. A
    // failed Initialize is recorded as a test failure, but the broker is still returned.
    if (!b) return nullptr;
    auto init = b->Initialize(ctx());
    EXPECT_TRUE(init) << init.error().text();
    return b;
  }
  std::unique_ptr<runner::broker::Broker> started(std::vector<runner::broker::BrokerOption> options = {}) {
    return started(config(), std::move(options));
  }

  // A pending completion of a stored claim, for the flushes to deliver.
  void queueCompletion(const std::string& execution) {
    // The claim goes first, as a completion is queued against a stored execution.
    ASSERT_TRUE(store->saveClaim(ctx(), storetest::claimOf(execution)));
    ASSERT_TRUE(store->queueCompletion(ctx(), execution, storetest::completion(execution, "failed", "boom")));
  }

  // Records the time on clock of each publisher poll and instance
  // heartbeat. Both run on the serve's thread.
  void recordTimes() {
    // A test that sets onPoll itself replaces this hook and has to record the time on its own, as
    // the long tick test does.
    publisher->onPoll = [this] { pollTimes.push_back(clock->elapsed()); };
    control->onHeartbeat = [this] { beatTimes.push_back(clock->elapsed()); };
  }

  // The serve's clock: it moves when the serve waits, or a test moves it.
  std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
  // Offsets from the clock's start, so expected schedules can be written as plain durations such
  // as 30ms.
  std::vector<base::Duration> pollTimes, beatTimes;
};

TEST_F(BrokerLoopTest, HeartbeatReportsTheBrokerAndAppliesTheAnswer) {
  auto b = started({runner::broker::WithGitPublisher(publisher)});
  ASSERT_TRUE(b);
  // The failed pass gives the first beat a claim error to carry; the tick adds the "git delivery:
  // " prefix.
  publisher->passes.push_back({.error = base::Error("remote is down")});
  EXPECT_FALSE(b->claimTick(ctx()));

  rp::InstanceHeartbeatOutput drained;
  drained.runner_group_uuid = "group-1";
  drained.runner_instance_uuid = "instance-1";
  drained.instance_status = "draining";
  drained.heartbeat_interval_seconds = 7;
  drained.drain = true;
  control->heartbeatReplies.push_back(drained);
  ASSERT_TRUE(b->Heartbeat(ctx()));
  // A later answer without drain does not end it.
  ASSERT_TRUE(b->Heartbeat(ctx()));

  auto beats = control->heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].runner_instance_uuid, "instance-1");
  EXPECT_EQ(beats[0].control_token, kToken);
  EXPECT_EQ(beats[0].protocol_version, "v2");
  EXPECT_EQ(beats[0].software_version, "1.2.3");
  EXPECT_EQ(beats[0].capabilities, (std::vector<std::string>{"arch-amd64", "workspace-probe-v1"}));
  EXPECT_EQ(beats[0].max_concurrency, 2);
  // Status is sent before the answer is known. The first beat still says "idle" although its
  // answer orders the drain, and the second is the first to say "draining".
  EXPECT_EQ(beats[0].requested_status, "idle");
  EXPECT_EQ(beats[0].last_claim_error, "git delivery: remote is down");
  EXPECT_EQ(beats[1].requested_status, "draining");
  EXPECT_TRUE(b->isDraining());
  // The second answer replaced the record; the token stays.
  EXPECT_EQ(meta().ControlToken, kToken);
}

TEST_F(BrokerLoopTest, TerminalHeartbeatReRegistersAndKeepsALocalDrain) {
  auto b = started();
  ASSERT_TRUE(b);
  rp::InstanceHeartbeatOutput drained;
  drained.runner_instance_uuid = "instance-1";
  drained.drain = true;
  control->heartbeatReplies.push_back(drained);
  ASSERT_TRUE(b->Heartbeat(ctx()));

  // One Heartbeat call uses up both replies: the beat is refused as terminal, the broker registers
  // again and then repeats the beat as the new instance. With the draining beat before it that
  // makes three beats.
  control->heartbeatReplies.push_back(base::fail(terminalRefusal()));
  control->registerReplies.push_back(registerAnswer("instance-2", kNewToken, false));
  auto beat = b->Heartbeat(ctx());
  ASSERT_TRUE(beat) << beat.error().text();

  auto beats = control->heartbeats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[2].runner_instance_uuid, "instance-2");
  EXPECT_EQ(beats[2].control_token, kNewToken);
  // The new registration did not ask for a drain, so this status comes from the broker's own
  // memory of the earlier answer.
  EXPECT_EQ(beats[2].requested_status, "draining");
  EXPECT_TRUE(b->isDraining());
  auto registers = control->registers();
  // The first registration came from start-up. The second is sent without a token, so the refused
  // instance's token is not presented for the new one.
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[1].control_token, "");
  // The key just registered must be in the row and in the identity file alike, so that the two
  // agree about who this runner is after a restart.
  EXPECT_EQ(meta().ExecutorKey, registers[1].executor_key);
  EXPECT_EQ(meta().ControlToken, kNewToken);
  EXPECT_EQ(testkit::readFile(identityFile()), registers[1].executor_key + "\n");
}

TEST_F(BrokerLoopTest, PinnedKeyFailsEveryTerminalBeat) {
  // Set before the broker is made, so that start-up already takes its key from the environment.
  // The last argument replaces a value that is already there.
  setenv("QUARNEL_EXECUTOR_KEY", executorKey.c_str(), 1);
  auto b = started();
  ASSERT_TRUE(b);
  control->heartbeatReplies.push_back(base::fail(terminalRefusal()));
  auto beat = b->Heartbeat(ctx());
  ASSERT_FALSE(beat);
  // A key fixed from outside cannot be exchanged for a new one, so the broker does not register
  // again as in the test above. It returns the terminal error and leaves the stored key alone.
  EXPECT_EQ(runner::diagnosticCode(beat.error()), "runner_instance_terminal");
  EXPECT_EQ(meta().ExecutorKey, executorKey);
}

// Adds a registered repository and a set of assignment rows, so that an instance heartbeat goes on
// to send a heartbeat for each execution that qualifies.
class BrokerExecutionHeartbeatTest : public BrokerLoopTest {
 protected:
  void SetUp() override {
    BrokerLoopTest::SetUp();
    const std::string repo = reposRoot() + "/repo-1";
    git({"init", "-q", repo});
    // The fingerprint is in the repository's own git config before the registry is asked to add
    // it.
    git({"-C", repo, "config", "talvendo.repositoryFingerprint", "fp-1"});
    auto added = registry->add(ctx(), "repo-1", repo);
    ASSERT_TRUE(added) << added.error().text();
  }

  // The assignments of this runner, stored after start-up so that recovery
  // does not resume them.
  std::unique_ptr<runner::broker::Broker> startedWithRows() {
    auto b = started();
    // Of the four rows the first two qualify for a heartbeat. exec-2 has a path and an empty
    // phase, which counts as active; exec-3 has no path yet, and exec-4 is already over.
    retained("exec-1", "preparing", "/worktrees/1");
    retained("exec-2", "", "/worktrees/2");
    retained("exec-3", "claimed", "");  // not provisioned yet: no heartbeat
    retained("exec-4", "completed", "/worktrees/4");
    return b;
  }

  // A completion the beat's closing flush delivers; queued after start-up,
  // whose recovery flushes too.
  void queuePending() {
    ASSERT_TRUE(store->queueCompletion(ctx(), "exec-4", storetest::completion("exec-4", "completed")));
  }

  void git(std::vector<std::string> args) {
    base::ProcessOptions p;
    // Arguments go to git one by one without a shell, so paths need no quoting. The assertion
    // tells a process that could not be run from one that ended badly, and prints the matching
    // text.
    p.argv = {"git"};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    auto r = base::runProcess(base::Context::background(), p);
    ASSERT_TRUE(r && r->success()) << (r ? r->stderrData : r.error().text());
  }

  void retained(const std::string& execution, const std::string& phase, const std::string& path) {
    ASSERT_TRUE(store->saveClaim(ctx(), storetest::claimOf(execution)));
    // A claimed row stays as saveClaim leaves it, without a worktree, so the path argument is not
    // used for it.
    if (phase == "claimed") return;
    runner::state::AssignmentUpdate update;
    update.Phase = phase;
    update.WorktreePath = path;
    update.CleanupState = "retained";
    ASSERT_TRUE(store->updateAssignment(ctx(), execution, update));
  }
};

// A refusal of one execution is that execution's own matter: the beat logs it, goes on to the next
// row, flushes the outbox and succeeds.
TEST_F(BrokerExecutionHeartbeatTest, ReportsEveryProvisionedActiveAssignment) {
  auto b = startedWithRows();
  ASSERT_TRUE(b);
  queuePending();
  // This single reply meets exec-1, the first row reported. exec-2 gets the default answer.
  control->executionReplies.push_back(base::fail(rejected("execution is paused")));
  auto beat = b->Heartbeat(ctx());
  ASSERT_TRUE(beat) << beat.error().text();

  EXPECT_EQ(control->heartbeats().back().requested_status, "busy");
  // Provisioning is asked for exec-1 and exec-2 alone, which shows that the other two rows are
  // passed over before any worktree is touched.
  EXPECT_EQ(worktrees->provisioned(), (std::vector<std::string>{"repo-1 exec-1", "repo-1 exec-2"}));
  auto sent = control->executionHeartbeats();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].runner_instance_uuid, "instance-1");
  EXPECT_EQ(sent[0].runner_execution_uuid, "exec-1");
  EXPECT_EQ(sent[0].workspace_lease_uuid, "lease-1");
  EXPECT_EQ(sent[0].phase, "preparing");
  EXPECT_EQ(sent[0].head_oid, std::string(40, 'c'));
  EXPECT_EQ(sent[0].control_token, kToken);
  EXPECT_EQ(sent[1].phase, "claimed");  // stored phase empty
  EXPECT_EQ(loggedCount("execution heartbeat refused (execution=exec-1): control_plane_rejected: control-plane "
                        "workflow failed: execution is paused"),
            1u);
  // The queued completion of exec-4 goes out even though exec-1 was refused earlier in the same
  // beat.
  EXPECT_EQ(control->completes(), 1);  // the beat ends with a flush
}

TEST_F(BrokerExecutionHeartbeatTest, DropsAnAssignmentWhoseLeaseIsGone) {
  auto b = startedWithRows();
  ASSERT_TRUE(b);
  // Written with a capital W here and in lower case in the sandbox tests; both are taken as a lost
  // lease. Other refusals, like the paused execution above, leave the row active.
  control->executionReplies.push_back(base::fail(rejected("Workspace lease is already terminal")));
  ASSERT_TRUE(b->Heartbeat(ctx()));

  auto row = store->assignment(ctx(), "exec-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Phase, "abandoned");
  EXPECT_EQ(row->LastErrorCode, "workspace_lease_terminal");
  // Dropping the assignment removes nothing from disk: path and cleanup state stay, so the
  // worktree can still be found later.
  EXPECT_EQ(row->CleanupState, "retained");
  EXPECT_EQ(row->WorktreePath, "/worktrees/1");
  // The row is marked as acknowledged although no completion was sent, since a lease that is gone
  // has nobody waiting for its report.
  EXPECT_TRUE(row->TerminalAcknowledged);
  // exec-2 still gets its heartbeat after exec-1 is dropped.
  EXPECT_EQ(control->executionHeartbeats().size(), 2u);
}

TEST_F(BrokerExecutionHeartbeatTest, AnOutageEndsTheBeatBeforeTheFlush) {
  auto b = startedWithRows();
  ASSERT_TRUE(b);
  queuePending();
  // An outage is handled unlike a refusal: the next call would meet the same silence, so the beat
  // stops after exec-1 and returns the error. The queued completion is not tried and stays in the
  // outbox.
  control->executionReplies.push_back(base::fail(unavailable()));
  auto beat = b->Heartbeat(ctx());
  ASSERT_FALSE(beat);
  EXPECT_EQ(runner::diagnosticCode(beat.error()), "control_plane_unavailable");
  EXPECT_EQ(control->executionHeartbeats().size(), 1u);
  EXPECT_EQ(control->completes(), 0);
}

// Reports that cannot get out hold the rest of the tick: no delivery,
// retention or claim until the outbox delivers again.
TEST_F(BrokerLoopTest, AFailedFlushHoldsTheTickUntilTheOutboxDelivers) {
  auto b = started(workers());
  ASSERT_TRUE(b);
  // Entries from start-up are dropped, so the journal shows what the ticks alone polled.
  journal->entries.clear();
  queueCompletion("exec-1");
  ASSERT_TRUE(store->updateAssignment(ctx(), "exec-1", {.Phase = "failed"}));
  // One failure is scripted, so the first flush fails and the next one gets through.
  control->completeReplies.push_back(base::fail(unavailable()));

  EXPECT_FALSE(b->claimTick(ctx()));
  // The flush comes first in a tick. Nothing after it ran: neither a poll of publisher or janitors
  // nor a claim.
  EXPECT_TRUE(journal->all().empty());
  EXPECT_TRUE(control->claims().empty());
  const std::string detail = "control_plane_unavailable: control-plane workflow is unavailable: connection refused";
  // The error is kept as "outbox: ..." for the heartbeat and logged under another prefix, so both
  // texts have to be checked.
  EXPECT_EQ(b->claimError(), "outbox: " + detail);
  EXPECT_EQ(loggedCount("runner outbox offline: " + detail), 1u);

  b->claimTick(ctx());
  // Two attempts for one completion: the one that failed and the one that delivered. After it the
  // tick polls, claims and clears the error.
  EXPECT_EQ(control->completes(), 2);
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"publisher.poll", "artifacts.poll", "cleanup.poll"}));
  EXPECT_FALSE(control->claims().empty());
  EXPECT_EQ(b->claimError(), "");
}

// Each tick polls publisher, artifact janitor and cleanup janitor in this order, and an error in
// one does not keep the next from running. The tick worked if one of them did, whatever else
// failed.
TEST_F(BrokerLoopTest, TickPollsInOrderAndKeepsTheFirstError) {
  using Pass = runner::interfaces::DeliveryPass;
  struct Case {
    std::string name;
    Pass publisher;
    // Answers for the two janitors, taken in order. A plain bool says whether the pass did
    // something; boom() builds a failed one.
    std::vector<base::Result<bool>> artifacts, cleanup;
    bool worked;
    std::string claimError;
    std::string warning;
  };
  auto boom = [](const std::string& text) -> base::Result<bool> { return base::fail(base::Error(text)); };
  // The claim error holds the first failure alone. When publisher and janitor both fail it reads
  // "git delivery: push refused", and the janitor's text shows up just in the log. A cleanup
  // failure does not become the claim error even when it is the sole one.
  const Case cases[] = {
      {"idle", {}, {false}, {false}, false, "", ""},
      {"publisher worked", {.worked = true}, {false}, {false}, true, "", ""},
      {"cleanup worked", {}, {false}, {true}, true, "", ""},
      {"publisher and janitor failed",
       {.error = base::Error("push refused")},
       {boom("purge refused")},
       {false},
       false,
       "git delivery: push refused",
       "coding artifact retention deferred: purge refused"},
      // Published for one repository, a claim refused for another: the
      // tick worked, so the claim interval does not back off.
      {"publisher worked and failed",
       {.worked = true, .error = base::Error("claim refused")},
       {false},
       {false},
       true,
       "git delivery: claim refused",
       "Git delivery deferred: claim refused"},
      {"janitor failed after work",
       {.worked = true},
       {boom("purge refused")},
       {false},
       true,
       "coding artifact retention: purge refused",
       "coding artifact retention deferred: purge refused"},
      {"cleanup failure is only logged",
       {},
       {false},
       {boom("cleanup refused")},
       false,
       "",
       "delivery retention deferred: cleanup refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines are counted per case, so those of earlier cases must be gone. The broker is built
    // anew after it.
    reset();
    auto b = started(workers());
    ASSERT_TRUE(b);
    journal->entries.clear();
    publisher->passes.push_back(c.publisher);
    for (const auto& a : c.artifacts) artifactJanitor->polls.answers.push_back(a);
    for (const auto& a : c.cleanup) cleanupJanitor->polls.answers.push_back(a);

    EXPECT_EQ(b->claimTick(ctx()), c.worked);
    EXPECT_EQ(journal->all(), (std::vector<std::string>{"publisher.poll", "artifacts.poll", "cleanup.poll"}));
    EXPECT_EQ(b->claimError(), c.claimError);
    // An empty warning means that the log is not checked, not that it must be empty.
    if (!c.warning.empty()) {
      EXPECT_EQ(loggedCount(c.warning), 1u);
    }
  }
}

TEST_F(BrokerLoopTest, ClaimErrorIsCutTo512Bytes) {
  auto b = started({runner::broker::WithGitPublisher(publisher)});
  ASSERT_TRUE(b);
  publisher->passes.push_back({.error = base::Error(std::string(600, 'x'))});
  b->claimTick(ctx());
  // The limit includes the prefix. "git delivery: " takes 14 bytes, so 498 of the 600 x's remain.
  const std::string want = ("git delivery: " + std::string(600, 'x')).substr(0, 512);
  // The error is already cut where the broker keeps it, and the heartbeat sends that same text.
  EXPECT_EQ(b->claimError(), want);
  ASSERT_TRUE(b->Heartbeat(ctx()));
  EXPECT_EQ(control->heartbeats().back().last_claim_error, want);

  // A clean tick clears it.
  b->claimTick(ctx());
  // The scripted failure is used up, so this tick has no error and the old one does not linger
  // into later beats.
  EXPECT_EQ(b->claimError(), "");
}

TEST_F(BrokerLoopTest, TheHeartbeatCarriesTheClaimErrorRedacted) {
  auto b = started({runner::broker::WithGitPublisher(publisher)});
  ASSERT_TRUE(b);
  publisher->passes.push_back({.error = base::Error("push to https://git.example/app.git refused")});
  b->claimTick(ctx());
  // Locally the full text stays, for whoever reads the runner's own state. Redaction happens on
  // the way out, when the heartbeat is built.
  EXPECT_EQ(b->claimError(), "git delivery: push to https://git.example/app.git refused");
  ASSERT_TRUE(b->Heartbeat(ctx()));
  EXPECT_EQ(control->heartbeats().back().last_claim_error, "git delivery: push to [redacted] refused");
}

TEST_F(BrokerLoopTest, ClaimNotesAreLoggedOnlyWhenTheyChange) {
  // A delivery-only broker still publishes, so its delivery errors still become the claim error.
  // Just the claiming of coding work is left out.
  auto delivery = started({runner::broker::WithGitPublisher(publisher), runner::broker::WithDeliveryOnly()});
  ASSERT_TRUE(delivery);
  publisher->passes.push_back({.error = base::Error("push refused")});
  delivery->claimTick(ctx());
  EXPECT_EQ(delivery->claimError(), "git delivery: push refused");
  delivery->claimTick(ctx());
  // Two ticks, one line: the note is logged when the reason changes, not once per tick.
  EXPECT_EQ(loggedCount("runner is not claiming coding work: instance is delivery-only"), 1u);

  reset();
  auto b = started();
  ASSERT_TRUE(b);
  // A tick under ordinary claiming comes first, so that the drain below is a real change of scope.
  b->claimTick(ctx());
  rp::InstanceHeartbeatOutput drained;
  drained.runner_instance_uuid = "instance-1";
  drained.drain = true;
  control->heartbeatReplies.push_back(drained);
  ASSERT_TRUE(b->Heartbeat(ctx()));
  b->claimTick(ctx());
  b->claimTick(ctx());
  // Two ticks ran while draining, but the scope changed once.
  EXPECT_EQ(loggedCount("runner claim scope narrowed: instance is draining; asking only for retained resume work"), 1u);
  // The "again" lines belong to a return to claiming. Neither the first ordinary tick nor the
  // narrowing to resume work may produce one.
  EXPECT_EQ(loggedCount("runner is claiming coding work again"), 0u);
  EXPECT_EQ(loggedCount("runner is claiming ordinary coding work again"), 0u);
}

// A drain is stored locally and sent to the control plane with one and the same reason. An
// operator's earlier reason wins over "local shutdown", and an empty one is replaced by a general
// text.
TEST_F(BrokerLoopTest, DrainRecordsTheRedactedReason) {
  struct Case {
    std::string name;
    runner::state::RunnerMeta before;  // drain columns only
    std::string reason;
    bool controlPlaneFails;
    std::string sent, stored;
  };
  const Case cases[] = {
      {"empty reason", {}, "", false, "runner operation failed", "runner operation failed"},
      {"local shutdown", {}, "local shutdown", false, "local shutdown", "local shutdown"},
      {"recorded when the control plane is unreachable",
       {},
       "local shutdown",
       true,
       "local shutdown",
       "local shutdown"},
      // An operator's reason stays, at the control plane too, so that no
      // start resumes the instance.
      {"local shutdown after an operator's drain",
       {.DrainRequested = true, .DrainReason = "operator requested drain"},
       "local shutdown",
       false,
       "operator requested drain",
       "operator requested drain"},
      {"local shutdown after an earlier one",
       {.DrainRequested = true, .DrainReason = "local shutdown"},
       "local shutdown",
       false,
       "local shutdown",
       "local shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto b = started();
    ASSERT_TRUE(b);
    if (c.before.DrainRequested) {
      // The row is read and changed as a whole, so token and identity survive the save. It is
      // written behind the running broker's back, so Drain has to look at the store to learn of
      // it.
      auto row = meta();
      row.DrainRequested = true;
      row.DrainReason = c.before.DrainReason;
      ASSERT_TRUE(store->saveMeta(ctx(), row));
    }
    if (c.controlPlaneFails) control->drainError = unavailable();

    auto drained = b->Drain(ctx(), c.reason);
    // An unreachable control plane makes Drain return an error, but by then the broker is draining
    // and the reason is stored, as the checks below require in every case.
    EXPECT_EQ(drained.has_value(), !c.controlPlaneFails);
    EXPECT_TRUE(b->isDraining());
    auto drains = control->drains();
    ASSERT_EQ(drains.size(), 1u);
    EXPECT_EQ(drains[0].runner_instance_uuid, "instance-1");
    EXPECT_EQ(drains[0].drain_reason, c.sent);
    auto row = meta();
    EXPECT_TRUE(row.DrainRequested);
    EXPECT_EQ(row.DrainReason, c.stored);
    // Recording a drain must not cost the instance its token.
    EXPECT_EQ(row.ControlToken, kToken);
  }
}

// A drain the control plane lifted is forgotten, so the stop records its
// own reason and the next start resumes; a drain requested while the beat
// was on its way is a new one, which the answer does not lift.
TEST_F(BrokerLoopTest, ALiftedDrainIsForgottenUnlessRequestedAgainMeanwhile) {
  struct Case {
    std::string name;
    bool drainedBefore;      // an operator's drain recorded before the beat
    bool requestedInFlight;  // `runner drain` writes the row while the beat is out
    bool answerDrains;
    bool storedAfter;  // the operator's reason is still recorded after the beat
    std::string sentAtStop;
  };
  const std::string operatorReason = "maintenance window";
  // The stored drain falls only if it was there before the beat and the answer does not ask for
  // one. In the third row both hold, but the request was made again in between, so it stays.
  const Case cases[] = {
      {"lifted", true, false, false, false, "local shutdown"},
      {"still drained", true, false, true, true, operatorReason},
      {"requested again while the beat was out", true, true, false, true, operatorReason},
      {"first requested while the beat was out", false, true, false, true, operatorReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto b = started();
    ASSERT_TRUE(b);
    if (c.drainedBefore) {
      // Written to the store alone, as another process would do it. The broker is not told, which
      // is why isDraining() below follows the answer and not this row.
      ASSERT_TRUE(store->saveDrainRequest(ctx(), true, operatorReason));
    }
    if (c.requestedInFlight) {
      // The hook runs while the beat is with the control plane, so the write falls between sending
      // and the handling of the answer. In the third case it stores the same reason again, so
      // equal text must not be taken as unchanged.
      control->onHeartbeat = [&] { ASSERT_TRUE(store->saveDrainRequest(ctx(), true, operatorReason)); };
    }
    rp::InstanceHeartbeatOutput answer;
    answer.runner_instance_uuid = "instance-1";
    answer.drain = c.answerDrains;
    control->heartbeatReplies.push_back(answer);
    ASSERT_TRUE(b->Heartbeat(ctx()));
    // Removed so that no later beat records the request again.
    control->onHeartbeat = nullptr;

    const auto row = meta();
    // A lifted drain loses flag and reason together, while the rest of the row, such as the token,
    // stays.
    EXPECT_EQ(row.DrainRequested, c.storedAfter);
    EXPECT_EQ(row.DrainReason, c.storedAfter ? operatorReason : "");
    EXPECT_EQ(row.ControlToken, kToken);
    // The serve itself drains on once it was told to.
    EXPECT_EQ(b->isDraining(), c.answerDrains);

    // The stop shows what was remembered: a forgotten drain gives way to "local shutdown", a
    // stored one keeps the operator's reason, both sent and recorded.
    ASSERT_TRUE(b->Drain(ctx(), "local shutdown"));
    ASSERT_EQ(control->drains().size(), 1u);
    EXPECT_EQ(control->drains()[0].drain_reason, c.sentAtStop);
    EXPECT_EQ(meta().DrainReason, c.sentAtStop);
  }
}

// Serve runs on the test's thread: each of its waits moves the clock on at
// once, and a sleep hook ends it.
TEST_F(BrokerLoopTest, ServeBacksOffOnItsClockAndDrainsWhenCancelled) {
  auto cfg = config();
  // Small round values keep the schedule easy to work out: the wait can double three times, 10 to
  // 20 to 40 to 80, before it meets the cap.
  cfg.ClaimInterval = 10ms;
  cfg.MaxClaimInterval = 80ms;
  cfg.HeartbeatInterval = 20ms;
  const auto serveCtx = base::Context::withCancel(base::Context::background());
  // Stops at the first wait once the scripted answers are used up.
  clock->onSleep([&](const base::Context&, base::Duration) {
    if (publisher->passes.empty()) serveCtx.cancel();
  });
  auto b = broker(cfg, {runner::broker::WithGitPublisher(publisher), runner::broker::WithTimeSource(clock)});
  ASSERT_TRUE(b);
  // Four idle passes reach the cap and stay there for one more round; the fifth does work and
  // brings the interval back.
  for (bool worked : {false, false, false, false, true}) publisher->passes.push_back({.worked = worked});
  recordTimes();

  auto served = b->Serve(serveCtx);
  ASSERT_TRUE(served) << served.error().text();

  // The interval doubles after each idle tick up to its cap and falls back
  // after work; the shutdown polls once more.
  EXPECT_EQ(pollTimes, (std::vector<base::Duration>{10ms, 30ms, 70ms, 150ms, 230ms, 230ms}));
  // Beats keep their own 20 ms schedule while the claim waits grow. A wait of 80 ms is therefore
  // broken up by the beats that fall due in it.
  EXPECT_EQ(beatTimes, (std::vector<base::Duration>{0ms, 20ms, 40ms, 60ms, 80ms, 100ms, 120ms, 140ms, 160ms, 180ms,
                                                    200ms, 220ms}));
  std::vector<std::string> changes;
  for (const auto& m : logged()) {
    if (m.starts_with("runner claim interval ")) changes.push_back(m);
  }
  // Five ticks give four lines: the fourth tick is idle at the cap, so 80ms stays 80ms and nothing
  // is logged.
  EXPECT_EQ(changes, (std::vector<std::string>{"runner claim interval 10ms -> 20ms (worked=false)",
                                               "runner claim interval 20ms -> 40ms (worked=false)",
                                               "runner claim interval 40ms -> 80ms (worked=false)",
                                               "runner claim interval 80ms -> 10ms (worked=true)"}));
  // Idle ticks at the cap log nothing of their own; the one that worked does.
  size_t idleTicks = 0;
  for (const auto& m : logged()) idleTicks += m.starts_with("runner claim tick: no work") ? 1 : 0;
  EXPECT_EQ(idleTicks, 0u);
  EXPECT_EQ(loggedCount("runner claim tick: worked; next claim in 10ms"), 1u);

  auto drains = control->drains();
  // Cancelling leads to exactly one drain, and Serve still returns success, as an ordinary stop is
  // no error.
  ASSERT_EQ(drains.size(), 1u);
  EXPECT_EQ(drains[0].drain_reason, "local shutdown");
  EXPECT_EQ(meta().DrainReason, "local shutdown");
  EXPECT_TRUE(meta().DrainRequested);
}

// Like a ticker: the beats that fell due during a long tick go once, at its
// end, and the next keeps the old schedule. The instance's own interval wins
// over the configured one.
TEST_F(BrokerLoopTest, BeatsMissedDuringALongTickGoOnce) {
  auto cfg = config();
  // Start and cap are equal, so idle ticks cannot stretch the wait and the long tick alone shifts
  // the schedule.
  cfg.ClaimInterval = 10s;
  cfg.MaxClaimInterval = 10s;
  cfg.HeartbeatInterval = 1h;
  auto registered = registerAnswer();
  // Twenty seconds from the registration replace the configured hour. With the hour in force there
  // would be one beat, at 0.
  registered.heartbeat_interval_seconds = 20;
  control->registerReplies.push_back(registered);
  const auto serveCtx = base::Context::withCancel(base::Context::background());
  clock->onSleep([&](const base::Context&, base::Duration) {
    if (clock->elapsed() >= 80s) serveCtx.cancel();
  });
  auto b = broker(cfg, {runner::broker::WithGitPublisher(publisher), runner::broker::WithTimeSource(clock)});
  ASSERT_TRUE(b);
  recordTimes();
  // Replaces the hook from recordTimes, so it records the time as well. The flag lives inside the
  // hook and makes only the first poll long.
  publisher->onPoll = [&, first = true]() mutable {
    pollTimes.push_back(clock->elapsed());
    if (first) clock->advance(55s);  // the first tick ends at 65 s
    first = false;
  };

  ASSERT_TRUE(b->Serve(serveCtx));
  // The first tick runs from 10 s to 65 s, over the beats due at 20, 40 and 60. They become one at
  // 65, and the next comes at 80 as planned, not at 85.
  EXPECT_EQ(beatTimes, (std::vector<base::Duration>{0s, 65s, 80s}));
  // The claim wait starts at the end of the tick: 65 plus 10 gives 75. The serve is cancelled at
  // 80, and the shutdown polls once more there.
  EXPECT_EQ(pollTimes, (std::vector<base::Duration>{10s, 75s, 80s}));
}

TEST_F(BrokerLoopTest, ServeEndsAtOnceWhenStartUpFails) {
  // Start-up fails at this call. The broker is built with broker() and not started(), because
  // Serve does the start-up itself.
  control->whoamiError = unavailable();
  auto b = broker();
  ASSERT_TRUE(b);
  auto served = b->Serve(ctx());
  ASSERT_FALSE(served);
  EXPECT_EQ(runner::diagnosticCode(served.error()), "control_plane_unavailable");
  // Without a completed start there is no running instance to stop, so the serve returns the error
  // before any beat and skips the shutdown's drain.
  EXPECT_TRUE(control->drains().empty());
  EXPECT_TRUE(control->heartbeats().empty());
}

// The drain hangs until its context ends: the shutdown bound ends it, on
// the broker's clock.
TEST_F(BrokerLoopTest, ShutdownIsBoundedWhenTheControlPlaneHangs) {
  auto cfg = config();
  // The bound is tested just before and exactly at its end: 199 ms must still be allowed, 200 ms
  // must not.
  cfg.ShutdownTimeout = 200ms;
  const auto serveCtx = base::Context::withCancel(base::Context::background());
  // Cancelled at the first wait, so the serve goes straight into its shutdown.
  clock->onSleep([&](const base::Context&, base::Duration) { serveCtx.cancel(); });
  auto b = broker(cfg, {runner::broker::WithTimeSource(clock)});
  ASSERT_TRUE(b);
  bool liveBeforeTheBound = false;
  std::optional<base::Error> atTheBound;
  control->onDrain = [&](const base::Context& c) {
    clock->advance(199ms);
    // Still live here although the serve's context is already cancelled: the drain needs a context
    // of its own, or it would be over before it was sent.
    liveBeforeTheBound = !c.done();
    clock->advance(1ms);
    // The hook steps the clock to the bound, so the deadline has to follow the broker's time
    // source. One on real time would not have passed yet.
    atTheBound = c.err();
  };
  // The answer given once the hook returns, so the drain fails after having used up its time.
  control->drainError = unavailable();

  auto served = b->Serve(serveCtx);
  // A drain that fails is logged and not returned: the stop itself worked, and the reason is
  // already in the store for the next start.
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_TRUE(liveBeforeTheBound);
  ASSERT_TRUE(atTheBound);
  EXPECT_TRUE(base::is(*atTheBound, base::deadlineExceeded())) << atTheBound->text();
  EXPECT_TRUE(meta().DrainRequested);
  EXPECT_EQ(meta().DrainReason, "local shutdown");
  EXPECT_EQ(loggedCount("runner drain deferred: control_plane_unavailable: control-plane workflow is unavailable: "
                        "connection refused"),
            1u);
}

// Damage the check beside the serve finds stops claiming for good and ends
// the serve with it: at once when found before the start, after the drain
// otherwise.
TEST_F(BrokerLoopTest, DamageFoundBesideTheServeStopsClaimingAndEndsIt) {
  const std::string damagedPath = dir_.join("damaged.db");
  {
    auto damaged = runner::state::Store::open(damagedPath);
    ASSERT_TRUE(damaged) << damaged.error().text();
    // Enough rows to spread the database over several pages, so that there is one in the middle to
    // damage. The inner block closes the store before its file is changed.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(
          damaged->saveClaim(ctx(), storetest::claimOf("exec-" + std::to_string(i), "work-" + std::to_string(i))));
    }
  }
  // A fatal assertion inside the helper leaves just the helper. The wrapper makes it stop this
  // test too.
  ASSERT_NO_FATAL_FAILURE(storetest::damageMiddlePage(damagedPath));
  // Opening succeeds in spite of the damage, so it takes the fuller check of the watch to find it.
  auto damaged = runner::state::Store::open(damagedPath);
  ASSERT_TRUE(damaged) << damaged.error().text();
  // The watch has a store of its own on the damaged file. The broker's store is a different,
  // healthy one, so what stops the claiming below can come from the watch alone.
  auto watch = runner::state::IntegrityWatch::start(ctx(), std::make_shared<runner::state::Store>(std::move(*damaged)));

  // The serve's first wait lasts until the damage ends the serve.
  clock->onSleep([](const base::Context& c, base::Duration) { (void)c.sleep(30s); });
  auto b = broker({runner::broker::WithIntegrityWatch(watch), runner::broker::WithTimeSource(clock)});
  ASSERT_TRUE(b);
  // Ends on its own; the bound only keeps a broken build from hanging.
  const auto serveCtx = base::Context::withTimeout(base::Context::background(), 30s);
  auto served = b->Serve(serveCtx);
  ASSERT_FALSE(served);
  // The message names the resolved path, so the expected text has to resolve it too.
  const std::string damage = "the runner state database " + testkit::real(damagedPath) + " is damaged: ";
  EXPECT_TRUE(served.error().text().starts_with(damage)) << served.error().text();
  const auto lines = logged();
  // Exactly one line: the damage stops claiming and also ends the serve, but it may be logged just
  // once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.starts_with(damage); }), 1)
      << served.error().text();
  // The damage is kept as the claim error under a prefix of its own, so the reason for claiming
  // nothing can be seen on the broker.
  EXPECT_TRUE(b->claimError().starts_with("runner claim: the state store is damaged: " + damage)) << b->claimError();
  // No tick after the damage claims. (One before it may have: the check
  // runs beside the serve and can finish after its first tick.)
  const size_t claimed = control->claims().size();
  (void)b->claimTick(ctx());
  EXPECT_EQ(control->claims().size(), claimed);
}

}  // namespace
