/*
 * Tests the durable queue of runner reports, from the row the store writes to the request a flush
 * sends. Rows are queued through the store or planted with raw SQL. An Outbox then flushes them
 * through a scripted control plane, and the tests compare the requests it recorded with the rows
 * left in SQLite. Events go out in id order, so a kept failure holds back what is behind it, while
 * a delivered or retired event lets the flush go on. Tests of back-off hand the outbox a manual
 * clock, so hours pass without waiting.
 */
#include "runner/state/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json_record.h"
#include "logging/logger.h"
#include "runner/diagnostics.h"
#include "runner/state/store_fixture.h"
#include "testkit/manual_clock.h"

namespace {

using storetest::completion;
using storetest::ctx;
using storetest::observation;

// Two heads that differ, so that observations of the same work can be told apart. The key
// constants in this suite were computed from these exact 40-character strings: changing a head
// means computing those digests again.
const std::string kHead1(40, '1');
const std::string kHead2(40, '2');

// The key of observation("work-1", kHead1) at sequence 1: sha256 of work,
// sequence, ref, head and dirty flag joined by unit separators, computed
// outside the code with
//   printf 'work-1\x1f1\x1frefs/heads/work\x1f%s\x1ffalse' "$(printf '1%.0s' $(seq 40))" | sha256sum
const std::string kFirstObservationKey = "95f25ac2e2e1cf664103113a44e173278d6a67d40032f41173e3533a9c87c98e";

// An outage as the outbox sees it: a diagnostic code with the transport error as its cause. A
// flush stops at the event and records the failure text, but the event's attempt count stays as it
// was.
base::Error unavailable() {
  return runner::newDiagnostic("control_plane_unavailable", "control-plane workflow is unavailable",
                               base::Error("Post \"http://workflows/api/workflows/start\": connection refused"));
}

// A definite refusal, which retires an event at its first failure. The reason becomes part of the
// error text, and that matters for observations: a reason such as "expected observation sequence
// 7, got 1" is parsed and leads to a resend instead.
base::Error rejected(const std::string& reason) {
  return runner::newDiagnostic("control_plane_rejected", "control-plane workflow failed: " + reason);
}

// An answer that arrived but could not be read. Unlike an outage it counts as an attempt, so it
// starts the back-off and retires the event at the 20th failure.
base::Error invalidAnswer() {
  return runner::newDiagnostic("control_response_invalid", "control-plane response could not be decoded",
                               base::Error("json: cannot unmarshal string into Go struct field"));
}

// Records every request a flush sends, as the kind and the record's JSON,
// and answers each from a script (success once the script runs out). Checks
// that no two requests overlap.
class RecordingControlPlane : public runner::state::OutboxControlPlane, public runner::state::OutboxIntegrationTestControlPlane {
 public:
  // One recorded request. Keeping the input as JSON lets tests look up fields by their wire names,
  // the same way for the three request types.
  struct Call {
    std::string operation;  // "Observe", "Complete" or "CompleteIntegrationTest"
    base::json::Value input;
  };

  // Script entries are used up in order, one per request, and an empty optional stands for
  // success. An explicit succeed() is therefore needed to place a failure behind earlier
  // deliveries. Neither call takes the lock, so script the answers before starting threads that
  // flush.
  void fail(base::Error err) { script_.push_back(std::move(err)); }
  void succeed() { script_.push_back(std::nullopt); }

  // Returns a copy made under the lock, so a test can index into it while later flushes go on
  // recording. Call it again after a flush to see the new requests.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int overlaps() const { return overlaps_; }

  // The request is recorded before its scripted answer is applied, so a failed send shows up in
  // calls() too. On success the outcome is echoed back with a fixed time.
  base::Result<runnerprotocol::ExecutionCompleteOutput> Complete(
      const base::Context&, const runnerprotocol::ExecutionCompleteInput& input) override {
    TRY(answer("Complete", base::json::toValue(input)));
    return runnerprotocol::ExecutionCompleteOutput{input.outcome, "2026-01-01T00:00:00Z", std::nullopt};
  }
  base::Result<> Observe(const base::Context&, const runnerprotocol::GitObservationInput& input) override {
    return answer("Observe", base::json::toValue(input));
  }
  base::Result<runnerprotocol::IntegrationTestCompleteOutput> CompleteIntegrationTest(
      const base::Context&, const runnerprotocol::IntegrationTestCompleteInput& input) override {
    TRY(answer("CompleteIntegrationTest", base::json::toValue(input)));
    return runnerprotocol::IntegrationTestCompleteOutput{};
  }

 private:
  // The common path of the three requests: note an overlap, record the call, take the next
  // scripted answer, then return it. The lock covers recording and taking together, so the n-th
  // recorded call gets the n-th scripted answer.
  base::Result<> answer(std::string operation, base::json::Value input) {
    // exchange returns the previous value, so true here means another request had entered and not
    // yet left. The check sits outside the lock on purpose: inside it, callers would be serialized
    // and an overlap could not show.
    if (busy_.exchange(true)) ++overlaps_;
    std::optional<base::Error> outcome;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::move(operation), std::move(input)});
      if (!script_.empty()) {
        outcome = script_.front();
        script_.pop_front();
      }
    }
    // Gives other threads a chance to run while busy_ is still set, which makes it likelier that
    // two flushes sending at once are caught.
    std::this_thread::yield();
    busy_ = false;
    if (outcome) return base::fail(*outcome);
    return {};
  }

  mutable std::mutex mu_;
  std::deque<std::optional<base::Error>> script_;
  std::vector<Call> calls_;
  std::atomic<bool> busy_{false};
  std::atomic<int> overlaps_{0};
};

// The usual setup: one store, one scripted control plane and an outbox without an integration-test
// control plane. Members are built in the order they are declared, so the ledger and the plane
// must stay above the outbox that is constructed from them.
struct OutboxTest : storetest::StoreFixture {
  RecordingControlPlane plane;
  runner::state::OutcomeLedger ledger{store};
  // The token comes from a callback instead of from the queued row. Tests look for "token-now" in
  // the sent input to see that it was filled in at sending time.
  runner::state::Outbox outbox{ledger, plane, [] { return std::string("token-now"); }};

  // Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
  // returns a value. After a failure the caller gets a default event and the test goes on, already
  // marked as failed.
  runner::state::OutboxEvent queueObservation(const std::string& execution, const std::string& work,
                                       const std::string& head = std::string(40, '1')) {
    auto event = store.queueObservation(ctx(), execution, observation(work, head));
    EXPECT_TRUE(event) << event.error().text();
    return event ? *event : runner::state::OutboxEvent{};
  }
  // Completions with the same execution and content share one key and so become one event. A test
  // that wants several events for one execution has to pass different summaries.
  runner::state::OutboxEvent queueCompletion(const std::string& execution, const std::string& outcome,
                                      const std::string& summary = "") {
    auto event = store.queueCompletion(ctx(), execution, completion(execution, outcome, summary));
    EXPECT_TRUE(event) << event.error().text();
    return event ? *event : runner::state::OutboxEvent{};
  }
  // Reads the sequence out of the stored payload, which is what a flush will send, and not from
  // the assignment's counter. The payload must decode, as the result is dereferenced unchecked.
  int64_t sequenceOf(const runner::state::OutboxEvent& event) {
    return base::json::decodeLenient<runnerprotocol::GitObservationInput>(event.Payload)->sequence;
  }
  // id|attempts|acknowledged of every row, one line each.
  std::string rows() { return sql("SELECT id, attempts, acknowledged_at IS NOT NULL FROM outbox ORDER BY id"); }
};

// ---- queueing ----

TEST_F(OutboxTest, ObservationSequencesCountPerWorkAcrossExecutions) {
  // Two executions share work-1 and a third has its own work. The sequence follows the work:
  // exec-1 gets 1 and 2, exec-2 goes on with 3, and work-2 starts at 1.
  claim("exec-1", "work-1");
  claim("exec-2", "work-1");
  claim("exec-3", "work-2");
  const auto first = queueObservation("exec-1", "work-1", kHead1);
  const auto second = queueObservation("exec-1", "work-1", kHead2);
  const auto nextExecution = queueObservation("exec-2", "work-1");
  const auto otherWork = queueObservation("exec-3", "work-2");
  EXPECT_EQ(sequenceOf(first), 1);
  EXPECT_EQ(sequenceOf(second), 2);
  EXPECT_EQ(sequenceOf(nextExecution), 3);
  EXPECT_EQ(sequenceOf(otherWork), 1);
  // Each assignment keeps the last sequence queued through it, not a count of its own: exec-2
  // queued a single observation, yet holds 3.
  EXPECT_EQ(sql("SELECT runner_execution_uuid, observation_sequence FROM assignments ORDER BY 1"),
            "exec-1|2\nexec-2|3\nexec-3|1\n");
  EXPECT_LT(first.ID, second.ID);
  EXPECT_EQ(first.Kind, "git_observation");
  EXPECT_EQ(first.Attempts, 0);

  // The key covers work, sequence, ref, head and dirty flag, and rides in
  // the payload too.
  auto o = observation("work-1", kHead1);
  // The store assigns the sequence while queueing, so the fixture's observation needs it set by
  // hand before its key can match the stored one.
  o.sequence = 1;
  const std::string expected = kFirstObservationKey;
  EXPECT_EQ(runner::state::observationKey(o), expected);
  EXPECT_EQ(first.IdempotencyKey, expected);
  EXPECT_NE(first.Payload.find("\"idempotency_key\":\"" + expected + "\""), std::string::npos) << first.Payload;
  // The payload must be stored as a blob: the queries in these tests cast it to text before they
  // read JSON from it.
  EXPECT_EQ(sql("SELECT typeof(payload_json) FROM outbox LIMIT 1"), "blob\n");

  // This count is per execution, unlike the sequence: exec-1 has two observations although the
  // work has three.
  auto count = store.observationCount(ctx(), "exec-1");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);

  // An execution without an assignment row fails at the first step, reading its sequence, so the
  // error names that read and not a foreign key.
  auto unknown = store.queueObservation(ctx(), "exec-x", observation("work-1", kHead1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "read observation sequence: sql: no rows in result set");
}

// The work's highest sequence is read through an index over the payloads,
// which a payload that is not JSON must not break: neither the open that
// builds the index nor the queueing that reads it fails, and the sequence
// follows the work's highest readable one, minimized rows aside.
TEST_F(OutboxTest, RowsThatAreNotJSONStopNeitherTheOpenNorTheQueue) {
  // Two executions of the same work, so that the sequence found through exec-1's rows has to carry
  // over to an observation queued for exec-2.
  claim("exec-1", "work-1");
  claim("exec-2", "work-1");
  store.close();
  // A file of a release without the index, holding a damaged row.
  sql("DROP INDEX ix_outbox_work_sequence; "
      "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, acknowledged_at, created_at) "
      "VALUES ('exec-1', 'git_observation', 'k-damaged', CAST('{\"work_uuid\":\"work-1\",' AS BLOB), 't', 't'), "
      "('exec-1', 'git_observation', 'k-5', CAST('{\"work_uuid\":\"work-1\",\"sequence\":5}' AS BLOB), 't', 't'), "
      "('exec-1', 'git_observation', 'k-other', CAST('{\"work_uuid\":\"work-2\",\"sequence\":9}' AS BLOB), 't', "
      "'t'), ('exec-1', 'git_observation', 'k-minimized', CAST('{}' AS BLOB), 't', 't')");
  // Opening the store must create the dropped index again while the damaged row is in the table.
  // If the indexed expression failed on broken JSON, the whole store would fail to open.
  store = open();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_outbox_work_sequence'"), "1\n");
  // The highest readable sequence of work-1 is 5, so the next is 6. The 9 belongs to work-2, the
  // truncated row cannot be read, and the minimized row no longer names a work.
  EXPECT_EQ(sequenceOf(queueObservation("exec-2", "work-1")), 6);
  // The same tolerance on the insert path: the index now exists, so SQLite evaluates its
  // expression for this row as it is written. The next observation still gets 7.
  sql("INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
      "VALUES ('exec-1', 'git_observation', 'k-late', CAST('not json' AS BLOB), 't')");
  EXPECT_EQ(sequenceOf(queueObservation("exec-1", "work-1")), 7);
}

// Queueing an observation advances the assignment's sequence and inserts a row, and both must be
// undone together. A sequence advanced without its event would leave a gap in the numbers sent to
// the control plane.
TEST_F(OutboxTest, AFailedQueueingChangesNothing) {
  claim("exec-1");
  // A row that already holds the key the next observation would get.
  auto next = observation("work-1", kHead1);
  next.sequence = 1;
  // The planted row is of another kind, which shows that keys are unique across the whole table.
  // Its empty object names no work, so the next observation still gets sequence 1 and runs into
  // this key.
  sql("INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) VALUES "
      "('exec-1', 'execution_completion', '" +
      kFirstObservationKey + "', CAST('{}' AS BLOB), 't')");
  auto queued = store.queueObservation(ctx(), "exec-1", next);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().text(), "queue Git observation: UNIQUE constraint failed: outbox.idempotency_key");
  EXPECT_EQ(sql("SELECT observation_sequence FROM assignments"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox"), "1\n");
}

// Queueing the same outcome again must return the existing event, so that a caller can repeat the
// call without producing a second report. A different summary is different content and makes a new
// event.
TEST_F(OutboxTest, RepeatedCompletionIsOneEvent) {
  claim("exec-1");
  auto withToken = completion("exec-1", "failed", "tests failed");
  // Only the first of the two equal completions carries a token. They can share an event only if
  // the token is removed before the key is computed.
  withToken.control_token = "secret-token";
  auto first = store.queueCompletion(ctx(), "exec-1", withToken);
  auto again = store.queueCompletion(ctx(), "exec-1", completion("exec-1", "failed", "tests failed"));
  auto other = store.queueCompletion(ctx(), "exec-1", completion("exec-1", "failed", "build failed"));
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->ID, again->ID);
  EXPECT_NE(first->ID, other->ID);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox"), "2\n");
  // The token is never stored, so it does not split the key either.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox WHERE instr(payload_json, 'secret-token') > 0"), "0\n");
  // sha256 of the execution, a unit separator and the stored payload,
  // computed outside the code with
  //   p='{"runner_instance_uuid":"instance-1","runner_execution_uuid":"exec-1","workspace_lease_uuid":"lease-1",'
  //   p+='"outcome":"failed","head_oid":"'$(printf 'b%.0s' $(seq 40))'","failure_summary":"tests failed"}'
  //   printf 'exec-1\x1f%s' "$p" | sha256sum
  const std::string key = "78b838cf052ec639a2cd9b8d9497514e15655eb621247508687b47e0dc9e4c9c";
  EXPECT_EQ(first->IdempotencyKey, key);
  // The key can be recomputed from the execution and the stored payload alone, so the bytes in the
  // row must be exactly the bytes that were hashed.
  EXPECT_EQ(runner::state::completionKey("exec-1", first->Payload), key);

  // The outbox row refers to its assignment through a foreign key, so a report cannot be queued
  // for an execution that was not claimed.
  auto orphan = store.queueCompletion(ctx(), "exec-x", completion("exec-x", "completed"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "queue execution completion: FOREIGN KEY constraint failed");
}

// A store that fails at either write of an outcome (a trigger standing in
// for a full disk or a failing file) keeps neither: the row stays in flight
// with nothing queued. Once the fault clears, the same outcome is stored
// with its one report, and queueing it again adds nothing.
TEST_F(OutboxTest, AnOutcomeIsStoredWithItsReportOrNotAtAll) {
  struct Fault {
    std::string name;
    std::string trigger;
  };
  // One trigger for each of the two writes of an outcome. Whichever write runs first, one of the
  // cases fails after the other write was made and so needs a real rollback.
  const std::vector<Fault> faults = {
      {"the report's insert",
       "CREATE TRIGGER fault BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"},
      {"the phase's update",
       "CREATE TRIGGER fault BEFORE UPDATE OF local_phase ON assignments WHEN NEW.local_phase = 'failed' "
       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"},
  };
  const runner::state::AssignmentUpdate failed{
      .Phase = "failed", .HeadOID = std::string(40, 'b'), .CleanupState = "retained", .LastErrorCode = "tests_failed"};
  // Numbers the executions from 1 and also selects the expected error text: the first fault
  // reports a full disk, the second an I/O error.
  int n = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string execution = "exec-" + std::to_string(++n);
    claim(execution, "work-" + std::to_string(n));
    // Moves the row to "running" before the trigger exists, so that a rolled-back outcome has a
    // known earlier phase to show.
    ASSERT_TRUE(store.updateAssignment(ctx(), execution, {.Phase = "running", .CleanupState = "retained"}));
    sql(fault.trigger);
    auto queued = store.queueOutcome(ctx(), execution, failed, completion(execution, "failed", "tests failed"));
    ASSERT_FALSE(queued);
    EXPECT_NE(queued.error().text().find(n == 1 ? "database or disk is full" : "disk I/O error"), std::string::npos)
        << queued.error().text();
    EXPECT_EQ(sql("SELECT local_phase, last_error_code IS NULL FROM assignments WHERE runner_execution_uuid = '" +
                  execution + "'"),
              "running|1\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox WHERE runner_execution_uuid = '" + execution + "'"), "0\n");

    sql("DROP TRIGGER fault;");
    auto stored = store.queueOutcome(ctx(), execution, failed, completion(execution, "failed", "tests failed"));
    ASSERT_TRUE(stored) << stored.error().text();
    // Repeating a stored outcome succeeds and returns the same event, so a caller that did not
    // learn the result of its first call may simply call again.
    auto again = store.queueOutcome(ctx(), execution, failed, completion(execution, "failed", "tests failed"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->ID, stored->ID);
    EXPECT_EQ(store.completionCount(ctx(), execution).value_or(-1), 1);
    EXPECT_EQ(
        sql("SELECT local_phase, last_error_code FROM assignments WHERE runner_execution_uuid = '" + execution + "'"),
        "failed|tests_failed\n");
  }
  // One report per execution goes out, in the order they were stored. The failed tries left
  // nothing behind that could be sent.
  ASSERT_TRUE(outbox.Flush(ctx()));
  const auto calls = plane.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input["runner_execution_uuid"], "exec-1");
  EXPECT_EQ(calls[1].input["runner_execution_uuid"], "exec-2");

  // For an unknown execution the error names the missing assignment, where queueCompletion alone
  // reports a broken foreign key. No report is left behind.
  auto missing = store.queueOutcome(ctx(), "exec-x", failed, completion("exec-x", "failed"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "assignment exec-x was not found");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox WHERE runner_execution_uuid = 'exec-x'"), "0\n");
}

TEST_F(OutboxTest, PendingLimitsOutsideTheRangeMeanOneHundred) {
  claim("exec-1");
  // Inserts 1001 rows, one more than the largest accepted limit, so that a result of 1000 shows
  // the limit at work and not the end of the table.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
      "SELECT 'exec-1', 'execution_completion', 'key-' || i, CAST('{}' AS BLOB), '2026-01-01T00:00:00Z' FROM n");
  // 0, -1 and 5000 fall back to 100 instead of failing or being clamped to the nearest bound,
  // while 1 and 1000 are taken as given. The oldest event comes first in each case.
  for (auto [limit, want] : {std::pair{0, 100}, {-1, 100}, {5000, 100}, {1, 1}, {1000, 1000}}) {
    auto events = store.pendingOutbox(ctx(), limit);
    ASSERT_TRUE(events) << events.error().text();
    EXPECT_EQ(static_cast<int>(events->size()), want) << "limit " << limit;
    EXPECT_EQ(events->front().IdempotencyKey, "key-1");
  }
}

// Acknowledging applies to pending events, and a second call is an error instead of a silent
// success, so a caller learns that the event had already been settled.
TEST_F(OutboxTest, AcknowledgingTwiceFails) {
  claim("exec-1");
  const auto event = queueCompletion("exec-1", "completed");
  ASSERT_TRUE(store.acknowledgeOutbox(ctx(), event.ID));
  auto again = store.acknowledgeOutbox(ctx(), event.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), base::sprintf("outbox event %d is not pending", event.ID));
}

TEST_F(OutboxTest, ResequenceRefusals) {
  claim("exec-1");
  const auto event = queueObservation("exec-1", "work-1");
  auto stored = *base::json::decodeLenient<runnerprotocol::GitObservationInput>(event.Payload);

  // The event already has sequence 1, and a new sequence must be strictly greater. Equal numbers
  // are refused as well as smaller ones.
  auto backwards = store.resequenceObservation(ctx(), event.ID, stored, 1);
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().text(), "resequence Git observation: 1 does not advance 1");

  ASSERT_TRUE(store.acknowledgeOutbox(ctx(), event.ID));
  const std::string before = sql("SELECT idempotency_key, payload_json FROM outbox");
  // 5 would advance the sequence, so this refusal comes from the acknowledgement alone. A
  // delivered event must keep the key and payload under which it was sent.
  auto acknowledged = store.resequenceObservation(ctx(), event.ID, stored, 5);
  ASSERT_FALSE(acknowledged);
  EXPECT_EQ(acknowledged.error().text(),
            base::sprintf("resequence Git observation: event %d is not pending", event.ID));
  EXPECT_EQ(sql("SELECT idempotency_key, payload_json FROM outbox"), before);
  EXPECT_EQ(sql("SELECT observation_sequence FROM assignments"), "1\n");
}

// ---- retention clean-up ----

TEST_F(OutboxTest, MinimizationShrinksDeliveredPayloadsAndRepeatsItsDigest) {
  claim("exec-1");
  claim("exec-2");
  // Acknowledged payloads of 10, 2 and 30 bytes, and one of another execution.
  sql("INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, acknowledged_at, created_at) "
      "VALUES ('exec-1', 'git_observation', 'k1', CAST('{\"a\":\"12\"}' AS BLOB), 't', 't'), "
      "('exec-1', 'execution_completion', 'k2', CAST('{}' AS BLOB), 't', 't'), "
      "('exec-2', 'git_observation', 'k-other', CAST('{\"x\":1}' AS BLOB), 't', 't'), "
      "('exec-1', 'git_observation', 'k3', CAST('{\"b\":\"" +
      std::string(22, 'z') + "\"}' AS BLOB), 't', 't')");

  auto first = store.minimizeRetentionOutbox(ctx(), "exec-1");
  ASSERT_TRUE(first) << first.error().text();
  // Counts rows whose payload shrank. k1 goes from 10 bytes to 2 and k3 from 30 to 2, which
  // removes 8 + 28 = 36 bytes. k2 was already an empty object: it is left out of the count but is
  // still part of the digest.
  EXPECT_EQ(first->Rows, 2);
  EXPECT_EQ(first->BytesRemoved, 36);
  // sha256 of the tombstone: length-prefixed texts of its name, the
  // execution, then each minimized event's id, kind, key and new payload,
  // computed outside the code with
  //   o=15:git_observation; c=20:execution_completion; p='10:payload={}'
  //   printf %s 26:runner-outbox-tombstone-v1 6:exec-1 1:1 $o 2:k1 "$p" 1:2 $c 2:k2 "$p" 1:4 $o 2:k3 "$p" | sha256sum
  EXPECT_EQ(first->Digest, "09d77ea26aa8ddc3528388b767a203abf2e0055c6e9f0497bc987a4d63c8bf19");
  EXPECT_EQ(sql("SELECT idempotency_key, CAST(payload_json AS TEXT), acknowledged_at FROM outbox ORDER BY id"),
            "k1|{}|t\nk2|{}|t\nk-other|{\"x\":1}|t\nk3|{}|t\n");

  // The digest covers the payloads as they are after shrinking, so a second run finds nothing to
  // remove and still arrives at the same value.
  auto second = store.minimizeRetentionOutbox(ctx(), "exec-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Rows, 0);
  EXPECT_EQ(second->BytesRemoved, 0);
  EXPECT_EQ(second->Digest, first->Digest);
}

TEST_F(OutboxTest, MinimizationRefusals) {
  claim("exec-1");
  queueCompletion("exec-1", "completed", "done");
  const std::string before = sql("SELECT * FROM outbox");

  // A pending event still needs its payload for sending. Shrinking it would destroy the report, so
  // one unacknowledged row refuses the clean-up for the whole execution.
  auto pending = store.minimizeRetentionOutbox(ctx(), "exec-1");
  ASSERT_FALSE(pending);
  EXPECT_EQ(runner::diagnosticCode(pending.error()), "outbox_cleanup_pending");
  EXPECT_EQ(pending.error().text(), "outbox_cleanup_pending: runner execution still has unacknowledged outbox events");
  EXPECT_EQ(sql("SELECT * FROM outbox"), before);

  // The identifier is checked before the outbox is looked at: the slash makes it unacceptable,
  // whether or not such an execution exists.
  auto unsafe = store.minimizeRetentionOutbox(ctx(), "exec/1");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), "runner execution UUID must be a safe opaque identifier");
}

// ---- flushing ----

TEST_F(OutboxTest, AnUnavailableControlPlaneStopsTheFlushAtThatEvent) {
  claim("exec-1");
  // Each event gets its own summary, both to keep the completions from merging into one and to let
  // the order of sending be read from the requests.
  for (int i = 0; i < 10; ++i) queueCompletion("exec-1", "completed", "event " + std::to_string(i));
  plane.succeed();
  plane.succeed();
  plane.fail(unavailable());

  auto flushed = outbox.Flush(ctx());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(runner::diagnosticCode(flushed.error()), "control_plane_unavailable");
  // Two deliveries and the failed third. Going on to event 4 would let it overtake event 3.
  EXPECT_EQ(plane.calls().size(), 3u);
  // An outage uses up none of the event's budget.
  EXPECT_EQ(rows(), "1|0|1\n2|0|1\n3|0|0\n4|0|0\n5|0|0\n6|0|0\n7|0|0\n8|0|0\n9|0|0\n10|0|0\n");

  // The next flush starts again at the same event and delivers the rest in order.
  ASSERT_TRUE(outbox.Flush(ctx()));
  const auto calls = plane.calls();
  // Three requests from the first flush and eight from the second, which covers events 2 to 9.
  // Event 2 is sent twice, so from index 3 on a call carries the event numbered one less than its
  // index.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[2].input["failure_summary"], "event 2");
  for (size_t i = 3; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].input["failure_summary"], "event " + std::to_string(i - 1)) << i;
  }
  EXPECT_TRUE(outbox.lastRetired().empty());
}

TEST_F(OutboxTest, ACompletionIsSentWithTheCurrentTokenAndSettlesTheAssignment) {
  claim("exec-1");
  queueCompletion("exec-1", "completed");
  ASSERT_TRUE(outbox.Flush(ctx()));
  const auto calls = plane.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "Complete");
  EXPECT_EQ(calls[0].input["control_token"], "token-now");
  // Delivery updates the assignment along with the event: the phase is the outcome, the head is
  // the one in the completion, and the row is marked as acknowledged by the control plane.
  EXPECT_EQ(sql("SELECT local_phase, head_oid, cleanup_state, last_error_code IS NULL, terminal_acknowledged "
                "FROM assignments"),
            "completed|" + std::string(40, 'b') + "|retained|1|1\n");
  EXPECT_EQ(rows(), "1|0|1\n");
}

// The control plane answers a completion of an execution it holds complete
// with a conflict. That settles the event only when a send of it may have
// reached the control plane before (the mark of a begun send, or a counted
// failure); on a first send the report would be lost unseen, so it is a
// refusal, retired loudly.
TEST_F(OutboxTest, AConflictSettlesACompletionOnlyAfterABegunSend) {
  using namespace std::chrono_literals;
  // The outer code marks the conflict, while the cause carries the code of an outage. The outbox
  // must go by the outer one, or it would keep the completion pending as if the control plane were
  // down.
  const base::Error conflict = runner::newDiagnostic(
      runner::state::kExecutionAlreadyCompleted, "control plane already holds a completion of the execution",
      runner::newDiagnostic("control_plane_unavailable", "control-plane workflow is unavailable",
                            base::Error("workflow api POST http://cp.example/api/workflows/start: status 409")));
  struct Case {
    std::string name;
    std::function<void(runner::state::Outbox&)> before;  // what came before the conflict
    bool settled;
  };
  const Case cases[] = {
      {"a first send", [](runner::state::Outbox&) {}, false},
      {"a send begun by an earlier process",
       [&](runner::state::Outbox&) { sql("UPDATE outbox SET send_started_at = '2026-01-01T00:00:00Z'"); }, true},
      {"a send whose answer was an outage",
       [&](runner::state::Outbox& flusher) {
         plane.fail(unavailable());
         ASSERT_FALSE(flusher.Flush(ctx()));
       },
       true},
      {"a counted failure", [&](runner::state::Outbox&) { sql("UPDATE outbox SET attempts = 1"); }, true},
  };
  // The log sink may be called from outside the test's own statements, so the captured lines are
  // read, written and cleared under this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Init([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const auto logged = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string execution = "exec-" + std::to_string(++n);
    claim(execution);
    const auto event = queueCompletion(execution, "completed");
    // A new clock, ledger and outbox for each case, so that neither a back-off nor the last
    // retired text carries over. The store and the control plane are shared, which is why requests
    // are counted from a base below.
    const auto clock = std::make_shared<testkit::ManualClock>();
    runner::state::OutcomeLedger caseLedger(store);
    runner::state::Outbox flusher(
        caseLedger, plane, [] { return std::string("token-now"); }, nullptr, clock);
    c.before(flusher);
    clock->advance(1h);  // past any back-off
    // Taken after the preparation, because the outage case sends a request of its own there.
    const size_t sent = plane.calls().size();
    {
      std::lock_guard lock(mu);
      lines.clear();
    }
    plane.fail(conflict);
    // The flush succeeds either way, since settling and retiring both finish the event. The checks
    // that follow tell the two apart.
    ASSERT_TRUE(flusher.Flush(ctx()));
    EXPECT_EQ(plane.calls().size(), sent + 1);
    const auto row = store.outboxEvent(ctx(), event.ID);
    ASSERT_TRUE(row && *row);
    // Acknowledged says that the event is finished, whereas Delivered says that the control plane
    // has it. A retired event has the first without the second.
    EXPECT_TRUE((*row)->Acknowledged);
    EXPECT_EQ((*row)->Delivered, c.settled);
    // True even for the first send, because the mark is written before the request goes out.
    EXPECT_TRUE((*row)->SendStarted);
    EXPECT_EQ(sql("SELECT local_phase, IFNULL(last_error_code, ''), terminal_acknowledged FROM assignments WHERE "
                  "runner_execution_uuid = '" +
                  execution + "'"),
              c.settled ? "completed||1\n" : "completed|completion_undeliverable|1\n");
    EXPECT_EQ(logged("level=ERROR msg=\"runner outbox event retired as undeliverable (kind=execution_completion "
                     "execution=" +
                     execution),
              !c.settled);
    EXPECT_EQ(logged("runner completion already held by the control plane; settled as delivered (execution=" +
                     execution + ")"),
              c.settled);
    if (c.settled) {
      EXPECT_TRUE(flusher.lastRetired().empty()) << flusher.lastRetired();
    } else {
      EXPECT_NE(flusher.lastRetired().find("control_plane_rejected: control plane refused a first completion"),
                std::string::npos)
          << flusher.lastRetired();
    }
  }
  // Puts the default logging back. The sink holds references to this test's local variables and
  // must not be called once they are gone.
  logging::Init();
}

// The mark of a begun send is written before the request: when it cannot
// be, nothing is sent and the completion waits, as for any store fault.
TEST_F(OutboxTest, ACompletionWhoseBegunSendCannotBeMarkedIsNotSent) {
  claim("exec-1");
  const auto event = queueCompletion("exec-1", "completed");
  sql("CREATE TRIGGER fault BEFORE UPDATE OF send_started_at ON outbox BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
      "END");
  auto flushed = outbox.Flush(ctx());
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().text().find("disk I/O error"), std::string::npos) << flushed.error().text();
  // Without a stored mark, a later conflict could not be told from one on a first send, so the
  // request must not go out. The failure belongs to the store and costs the event no attempt.
  EXPECT_TRUE(plane.calls().empty());
  EXPECT_EQ(rows(), "1|0|0\n");

  sql("DROP TRIGGER fault");
  ASSERT_TRUE(outbox.Flush(ctx()));
  EXPECT_EQ(plane.calls().size(), 1u);
  EXPECT_TRUE((*store.outboxEvent(ctx(), event.ID))->SendStarted);
  EXPECT_EQ(rows(), "1|0|1\n");
}

TEST(OutboxRetirement, ByCodeAndAttemptCount) {
  // attemptsBefore is written straight into the row, which puts a case just below or at the limit
  // without twenty real failures.
  struct Case {
    std::string name;
    base::Error failure;
    int64_t attemptsBefore;
    bool retired;
    bool counted = true;  // toward retirement
  };
  const Case cases[] = {
      {"a refusal retires at once", rejected("runner execution is not active"), 0, true},
      {"an unavailable control plane never retires nor counts", unavailable(), 50, false, false},
      {"an invalid answer is kept before its 20th failure", invalidAnswer(), 18, false},
      {"an invalid answer retires at its 20th failure", invalidAnswer(), 19, true},
      {"an uncoded failure counts as runner_error", base::Error("disk I/O error"), 19, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.join("runner.db");
    auto store = runner::state::Store::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->saveClaim(ctx(), storetest::claimOf("exec-1")));
    RecordingControlPlane plane;
    const auto clock = std::make_shared<testkit::ManualClock>();
    runner::state::OutcomeLedger ledger(*store);
    runner::state::Outbox outbox(
        ledger, plane, [] { return std::string("token-now"); }, nullptr, clock);
    auto event = store->queueObservation(ctx(), "exec-1", observation("work-1", kHead1));
    ASSERT_TRUE(event);
    // A second event behind the one that fails. Whether it goes out shows whether the flush went
    // on.
    ASSERT_TRUE(store->queueCompletion(ctx(), "exec-1", completion("exec-1", "completed")));
    storetest::sqlite3(path,
                       base::sprintf("UPDATE outbox SET attempts = %d WHERE id = %d", c.attemptsBefore, event->ID));
    plane.fail(c.failure);
    // Past the back-off the recorded failures ask for.
    clock->advance(std::chrono::hours(1));

    auto flushed = outbox.Flush(ctx());
    // Retiring counts as progress, so the flush returns success. An event that is kept makes it
    // return the failure.
    EXPECT_EQ(flushed.has_value(), c.retired);
    // For the invalid answer with 19 attempts before it, the text is "20|1" then "0|1": retired,
    // and the completion delivered. For the outage at 50 it is "50|0" then "0|0": nothing counted
    // and nothing sent behind it.
    EXPECT_EQ(
        storetest::sqlite3(path, "SELECT attempts, acknowledged_at IS NOT NULL FROM outbox ORDER BY id"),
        base::sprintf("%d|%d\n0|%d\n", c.attemptsBefore + (c.counted ? 1 : 0), c.retired ? 1 : 0, c.retired ? 1 : 0));
    // A retired event lets the flush go on; a kept one holds back the rest.
    EXPECT_EQ(plane.calls().size(), c.retired ? 2u : 1u);
    EXPECT_EQ(outbox.lastRetired(), c.retired ? base::sprintf("kind=git_observation execution=exec-1 attempts=%d: %s",
                                                              c.attemptsBefore + 1, runner::DiagnosticDetail(c.failure))
                                              : "");
  }
}

// A burst of bad answers (each flush of a busy runner tries again) spends
// no more than one attempt per back-off step, so retirement takes a failure
// sustained for about an hour; an unavailable control plane is never spaced.
TEST_F(OutboxTest, FailuresThatCountTowardRetirementAreSpacedByAGrowingBackOff) {
  const auto clock = std::make_shared<testkit::ManualClock>();
  runner::state::Outbox spaced(
      ledger, plane, [] { return std::string("token-now"); }, nullptr, clock);
  claim("exec-1");
  queueCompletion("exec-1", "completed");
  // Exactly as many bad answers as retirement takes. A 21st request would succeed and leave the
  // row in a state the loop does not wait for.
  for (int i = 0; i < 20; ++i) plane.fail(invalidAnswer());

  // Half-minute steps, each with a burst of flushes.
  int64_t seconds = 0;
  while (rows() != "1|20|1\n") {
    // Ends the test if retirement does not come, since the loop has no other bound.
    ASSERT_LT(seconds, 3 * 3600) << rows();
    // Results are ignored on purpose: a flush inside the back-off and a flush that fails both
    // return an error, and the request count below tells them apart.
    for (int burst = 0; burst < 3; ++burst) (void)spaced.Flush(ctx());
    clock->advance(std::chrono::seconds(30));
    seconds += 30;
  }
  // One attempt per back-off step, however many flushes ran.
  EXPECT_EQ(plane.calls().size(), 20u);
  // 20 attempts have 19 waits between them, so an hour or more in total means more than three
  // minutes per wait on average. Changing the steps of the back-off may need new bounds here.
  EXPECT_GE(seconds, 3600);
  EXPECT_LE(seconds, 5400);

  // Unavailable answers are not spaced: each flush tries again.
  claim("exec-2");
  queueCompletion("exec-2", "completed");
  plane.fail(unavailable());
  plane.fail(unavailable());
  const auto before = plane.calls().size();
  // The clock does not move between these two flushes, so a second request shows that the outage
  // set no back-off.
  EXPECT_FALSE(spaced.Flush(ctx()));
  EXPECT_FALSE(spaced.Flush(ctx()));
  EXPECT_EQ(plane.calls().size(), before + 2);
}

// A minute of outage (a busy runner flushes twice a second), then one
// answer that does not decode: the outage used up none of the completion's
// budget, so that answer does not retire it, and it goes out once the
// answers are good.
TEST_F(OutboxTest, AnOutageUsesUpNoneOfAReportsBudget) {
  const auto clock = std::make_shared<testkit::ManualClock>();
  runner::state::Outbox spaced(
      ledger, plane, [] { return std::string("token-now"); }, nullptr, clock);
  claim("exec-1");
  queueCompletion("exec-1", "completed");
  // 120 flushes at half-second steps make the minute. That is six times the 20 failures that would
  // retire the event if outages were counted.
  for (int i = 0; i < 120; ++i) plane.fail(unavailable());
  for (int i = 0; i < 120; ++i) {
    ASSERT_FALSE(spaced.Flush(ctx()));
    clock->advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(rows(), "1|0|0\n");
  plane.fail(invalidAnswer());
  ASSERT_FALSE(spaced.Flush(ctx()));
  EXPECT_EQ(rows(), "1|1|0\n");

  // The bad answer did start a back-off, so time must pass before the good answer can be fetched.
  clock->advance(std::chrono::hours(1));
  ASSERT_TRUE(spaced.Flush(ctx()));
  // 120 requests during the outage, one with the bad answer and one that was delivered. The count
  // of 1 stays in the row after delivery.
  EXPECT_EQ(plane.calls().size(), 122u);
  EXPECT_EQ(rows(), "1|1|1\n");
  EXPECT_TRUE(spaced.lastRetired().empty());
  EXPECT_EQ(sql("SELECT local_phase, IFNULL(last_error_code, '') FROM assignments"), "completed|\n");
}

// The control plane took a completion whose acknowledgement the store then
// refuses (a trigger stands in for a failing file), in the event's row or
// in its execution's: however many flushes pass, it is neither sent again
// nor counted nor retired, and neither row changes without the other. The
// next report waits behind it; once the store takes writes, both go.
TEST_F(OutboxTest, ADeliveredCompletionWhoseAcknowledgementIsRefusedIsNotSentAgain) {
  struct Case {
    std::string name;
    std::string refused;  // the trigger's event
  };
  const Case cases[] = {
      {"the event's row", "BEFORE UPDATE OF acknowledged_at ON outbox"},
      {"the execution's row", "BEFORE UPDATE ON assignments"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes two new executions, numbered 1 and 2, then 3 and 4, so rows settled by the
    // first case do not disturb the second.
    const std::string first = "exec-" + std::to_string(++n), second = "exec-" + std::to_string(++n);
    claim(first);
    claim(second);
    queueCompletion(first, "completed");
    queueCompletion(second, "failed");
    const std::string before = sql("SELECT * FROM assignments ORDER BY runner_execution_uuid");
    const auto clock = std::make_shared<testkit::ManualClock>();
    runner::state::Outbox spaced(
        ledger, plane, [] { return std::string("token-now"); }, nullptr, clock);
    const size_t sent = plane.calls().size();
    sql("CREATE TRIGGER fault " + c.refused + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    // 25 flushes are more than the 20 failures that retire an event, and an hour between them
    // outlasts the back-off. So neither retirement nor waiting can explain a missing resend.
    for (int flush = 0; flush < 25; ++flush) {
      auto flushed = spaced.Flush(ctx());
      ASSERT_FALSE(flushed);
      EXPECT_NE(flushed.error().text().find("disk I/O error"), std::string::npos) << flushed.error().text();
      clock->advance(std::chrono::hours(1));
    }
    // One request in total over the 25 flushes: the first report's delivery. The second report was
    // not tried, as the first still holds its place in the queue.
    EXPECT_EQ(plane.calls().size(), sent + 1);
    EXPECT_EQ(sql("SELECT SUM(attempts), COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"), "0|2\n");
    // The whole row is compared, so an execution settled while its event stayed pending would show
    // up here.
    EXPECT_EQ(sql("SELECT * FROM assignments ORDER BY runner_execution_uuid"), before);
    EXPECT_TRUE(spaced.lastRetired().empty());
    // The fault leaves the failure text writable: the row says what happened.
    const auto held = store.blockingOutboxEvent(ctx());
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE((*held)->LastError.starts_with("delivered; acknowledgement not stored: ")) << (*held)->LastError;

    sql("DROP TRIGGER fault");
    ASSERT_TRUE(spaced.Flush(ctx()));
    const auto calls = plane.calls();
    // The held event is acknowledged without a new request, so the one added request belongs to
    // the second report.
    ASSERT_EQ(calls.size(), sent + 2);
    EXPECT_EQ(calls.back().input["runner_execution_uuid"], second);
    EXPECT_EQ(sql("SELECT local_phase, terminal_acknowledged, IFNULL(last_error_code, '') FROM assignments WHERE "
                  "runner_execution_uuid IN ('" +
                  first + "', '" + second + "') ORDER BY runner_execution_uuid"),
              "completed|1|\nfailed|1|\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"), "0\n");
  }
}

// What `runner status` shows of a held outbox: the first pending event once
// a delivery of it failed, counted or not, with the redacted text of its
// last failure; nothing while the first has not failed.
TEST_F(OutboxTest, TheHeldEventIsTheFirstPendingOneWithItsLastFailure) {
  // Gives an empty result both when nothing is held and when the read fails, but a failed read
  // also marks the test as failed.
  const auto held = [&] {
    auto event = store.blockingOutboxEvent(ctx());
    EXPECT_TRUE(event) << event.error().text();
    return event ? *event : std::nullopt;
  };
  claim("exec-1");
  claim("exec-2");
  queueCompletion("exec-1", "completed");
  queueCompletion("exec-2", "completed");
  // Two events are pending, but being pending is not being held: no delivery has failed yet.
  EXPECT_FALSE(held());

  // The cause contains a URL and a token, so that the stored text can show both replaced before
  // anyone reads it in a status.
  plane.fail(runner::newDiagnostic(
      "control_plane_unavailable", "control-plane workflow is unavailable",
      base::Error("workflow api POST http://cp.example/api/workflows/start: status 409: token=s3cret conflict")));
  ASSERT_FALSE(outbox.Flush(ctx()));
  auto first = held();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->RunnerExecutionUUID, "exec-1");
  // An outage leaves the count at 0, so the count cannot tell whether an event is held. The
  // failure text does.
  EXPECT_EQ(first->Attempts, 0);
  EXPECT_EQ(first->LastError,
            "control_plane_unavailable: control-plane workflow is unavailable: workflow api POST [redacted] status "
            "409: [redacted] conflict");
  const auto shown = runner::state::toJSON(*first);
  // Pins the number of fields, so that a new field in this output has to be added here
  // deliberately.
  EXPECT_EQ(shown.size(), 6u) << shown.dump();
  EXPECT_FALSE(shown.contains("payload")) << shown.dump();

  // The first goes out; the second, not tried yet, holds nothing.
  plane.succeed();
  plane.fail(invalidAnswer());
  ASSERT_FALSE(outbox.Flush(ctx()));
  auto second = held();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, 2);
  EXPECT_EQ(second->Attempts, 1);
  EXPECT_EQ(second->LastError, runner::DiagnosticDetail(invalidAnswer()));
}

// The back-off survives a restart: a new outbox (a new process) that finds
// an event with k recorded failures waits the k-th step from its creation
// before the next attempt, so a crash loop does not spend one per start.
TEST_F(OutboxTest, ANewOutboxWaitsTheBackOffOfTheFailuresItFindsRecorded) {
  using namespace std::chrono_literals;
  claim("exec-1");
  queueCompletion("exec-1", "completed");
  struct Case {
    int attempts;
    std::chrono::seconds wait;
    bool retired;  // the 20th failure still retires
  };
  // The order matters: the case with 19 attempts retires the only event, so it must come last. 5
  // and 19 recorded failures give the same 30-second wait, so a restart does not hold an old event
  // for the long steps of a running outbox.
  for (const auto& c : {Case{1, 5s, false}, Case{3, 20s, false}, Case{5, 30s, false}, Case{19, 30s, true}}) {
    SCOPED_TRACE(c.attempts);
    sql(base::sprintf("UPDATE outbox SET attempts = %d", c.attempts));
    const auto clock = std::make_shared<testkit::ManualClock>();
    runner::state::OutcomeLedger restartedLedger(store);
    runner::state::Outbox restarted(
        restartedLedger, plane, [] { return std::string("token-now"); }, nullptr, clock);
    const auto before = plane.calls().size();
    // One second short of the wait. The flush must fail with its own back-off code and send
    // nothing, which fixes the wait to the second together with the step that follows.
    clock->advance(c.wait - 1s);
    auto early = restarted.Flush(ctx());
    ASSERT_FALSE(early);
    EXPECT_EQ(runner::diagnosticCode(early.error()), "outbox_retry_backoff");
    EXPECT_EQ(plane.calls().size(), before);
    clock->advance(1s);
    plane.fail(invalidAnswer());
    EXPECT_EQ(restarted.Flush(ctx()).has_value(), c.retired);
    EXPECT_EQ(plane.calls().size(), before + 1);
    EXPECT_EQ(rows(), base::sprintf("1|%d|%d\n", c.attempts + 1, c.retired ? 1 : 0));
  }
}

TEST_F(OutboxTest, ARetiredCompletionSettlesItsExecutionAsUndeliverable) {
  struct Case {
    std::string outcome;
    std::string wantPhase;
  };
  // A completion without an outcome gives no phase to settle in, so its execution ends as
  // "abandoned". Otherwise the phase is the outcome that could not be delivered.
  for (const auto& c : {Case{"failed", "failed"}, Case{"", "abandoned"}}) {
    const std::string execution = "exec-" + c.wantPhase;
    claim(execution);
    queueCompletion(execution, c.outcome);
    plane.fail(rejected("workspace lease is already terminal"));
    ASSERT_TRUE(outbox.Flush(ctx()));
    auto stored = store.assignment(ctx(), execution);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Phase, c.wantPhase);
    EXPECT_EQ(stored->LastErrorCode, "completion_undeliverable");
    // Set although the control plane refused the report: the mark ends the matter for this
    // execution, and the error code records that the report did not arrive.
    EXPECT_TRUE(stored->TerminalAcknowledged);
    EXPECT_EQ(stored->CleanupState, "retained");
    EXPECT_EQ(stored->HeadOID, std::string(40, 'b'));
  }
  // Holds the latest retirement, here that of the second execution, which replaced the text of the
  // first.
  EXPECT_EQ(outbox.lastRetired(),
            "kind=execution_completion execution=exec-abandoned attempts=1: control_plane_rejected: control-plane "
            "workflow failed: workspace lease is already terminal");
}

TEST_F(OutboxTest, TheLastRetiredTextKeepsAtMost512BytesOfWholeCharacters) {
  claim("exec-1");
  queueObservation("exec-1", "work-1");
  // 'é' straddles byte 512 of the text.
  const std::string prefix = "kind=git_observation execution=exec-1 attempts=1: control_plane_rejected: ";
  // Fills the text up to 511 bytes, so the two-byte character takes bytes 512 and 513. Cutting at
  // 512 would split it, so the expected text stops at 511.
  std::string reason(512 - prefix.size() - 1, 'r');
  reason += "\u00e9 tail";
  plane.fail(runner::diagnosticError("control_plane_rejected", reason));
  ASSERT_TRUE(outbox.Flush(ctx()));
  EXPECT_EQ(outbox.lastRetired(), prefix + std::string(512 - prefix.size() - 1, 'r'));
}

TEST_F(OutboxTest, PoisonRowsStopEveryFlushWithoutCountingAttempts) {
  struct Case {
    std::string name;
    std::string kind;
    std::string payload;
    std::string wantError;
  };
  const Case cases[] = {
      {"an observation that does not decode", "git_observation", "{\"sequence\":\"one\"}",
       "json: cannot unmarshal string into Go struct field GitObservationInput.sequence of type int64"},
      {"a completion that is not JSON", "execution_completion", "not json",
       "invalid character 'o' in literal null (expecting 'u')"},
      {"an integration-test completion without its control plane", "integration_test_completion", "{}",
       "integration_test_worker_unavailable: durable integration test completion has no control plane"},
  };
  claim("exec-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Finishes the rows of the case before, so that the new poison row is the first pending one.
    sql("UPDATE outbox SET acknowledged_at = 'done' WHERE acknowledged_at IS NULL");
    sql("INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) VALUES "
        "('exec-1', '" +
        c.kind + "', '" + c.name + "', CAST('" + c.payload + "' AS BLOB), 't')");
    queueCompletion("exec-1", "completed", c.name);
    // The second flush must fail in the same way as the first: the row stays in place and is
    // neither counted nor skipped.
    for (int flush = 0; flush < 2; ++flush) {
      auto flushed = outbox.Flush(ctx());
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error().text(), c.wantError);
    }
    // Both rows are still pending with no attempts. The good completion waits behind the bad row,
    // and no request was sent.
    EXPECT_EQ(sql("SELECT SUM(attempts), COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"), "0|2\n");
    EXPECT_TRUE(plane.calls().empty());
  }
}

// No version of this program sends an event of an unknown kind: it is set
// aside, kept in the table with its payload, and the reports behind it go.
TEST_F(OutboxTest, AnEventOfAnUnknownKindIsSetAsideAndTheRestGoOut) {
  claim("exec-1");
  sql("INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) VALUES "
      "('exec-1', 'webhook_delivery', 'k', CAST('{\"a\":1}' AS BLOB), 't')");
  queueCompletion("exec-1", "completed");
  ASSERT_TRUE(outbox.Flush(ctx()));
  const auto calls = plane.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "Complete");
  // Retirement counts its one attempt and acknowledges the row, but leaves the payload readable.
  EXPECT_EQ(sql("SELECT kind, attempts, acknowledged_at IS NOT NULL, CAST(payload_json AS TEXT) FROM outbox "
                "WHERE kind = 'webhook_delivery'"),
            "webhook_delivery|1|1|{\"a\":1}\n");
  EXPECT_EQ(outbox.lastRetired(),
            "kind=webhook_delivery execution=exec-1 attempts=1: outbox_kind_invalid: durable outbox contains an "
            "unsupported event kind");
  auto stored = store.assignment(ctx(), "exec-1");
  ASSERT_TRUE(stored);
  // Setting the unknown event aside does not mark its execution as undeliverable. The phase comes
  // from the completion that was delivered behind it.
  EXPECT_EQ(stored->Phase, "completed");
  EXPECT_EQ(stored->LastErrorCode, "");
}

TEST_F(OutboxTest, IntegrationTestCompletionsGoToTheirControlPlane) {
  // The fourth argument is the control plane for integration tests. The same recording object
  // serves both roles, so one list shows which method received the event.
  runner::state::Outbox withTests(
      ledger, plane, [] { return std::string("token-now"); }, &plane);
  claim("exec-1");
  sql("INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) VALUES "
      "('exec-1', 'integration_test_completion', 'k', CAST('{\"outcome\":\"passed\",\"exit_code\":0}' AS BLOB), 't')");
  ASSERT_TRUE(withTests.Flush(ctx()));
  const auto calls = plane.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "CompleteIntegrationTest");
  EXPECT_EQ(calls[0].input["outcome"], "passed");
  EXPECT_EQ(calls[0].input["control_token"], "token-now");
  EXPECT_EQ(rows(), "1|0|1\n");
}

TEST_F(OutboxTest, ARefusedObservationMovesAfterTheExpectedSequence) {
  // The work's earlier observations were delivered and minimized, so a new
  // execution starts again at 1 locally while the control plane expects 7.
  claim("exec-1", "work-1");
  for (int i = 0; i < 3; ++i) queueObservation("exec-1", "work-1", std::string(40, '0' + i));
  ASSERT_TRUE(outbox.Flush(ctx()));
  // Minimizing removes the work and sequence from the old payloads, and the next sequence is read
  // from there. That is why the next execution starts at 1 again.
  ASSERT_TRUE(store.minimizeRetentionOutbox(ctx(), "exec-1"));
  claim("exec-2", "work-1");
  const auto event = queueObservation("exec-2", "work-1", kHead2);
  ASSERT_EQ(sequenceOf(event), 1);

  plane.fail(rejected("expected observation sequence 7, got 1"));
  ASSERT_TRUE(outbox.Flush(ctx()));
  const auto calls = plane.calls();
  // Three deliveries from before, then the refused send with 1 and the resend with 7. The
  // correction happens inside one flush, without waiting for the next.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].input["sequence"], 1);
  EXPECT_EQ(calls[4].input["sequence"], 7);
  // The key of observation("work-1", kHead2) at sequence 7, computed
  // outside the code with
  //   printf 'work-1\x1f7\x1frefs/heads/work\x1f%s\x1ffalse' "$(printf '2%.0s' $(seq 40))" | sha256sum
  const std::string key = "3daadd3ce44eb9cb64526fd59f4701222c7056635623905a4ce583ee2184f45c";
  EXPECT_EQ(calls[4].input["idempotency_key"], key);
  // The row was rewritten with the new key before the resend, and the refusal was not counted as
  // an attempt.
  EXPECT_EQ(sql(base::sprintf("SELECT idempotency_key, attempts, acknowledged_at IS NOT NULL FROM outbox WHERE id = %d",
                              event.ID)),
            key + "|0|1\n");
  // The assignment's counter moved along with the event, so the next observation continues at 8
  // instead of being refused again.
  EXPECT_EQ(sql("SELECT observation_sequence FROM assignments WHERE runner_execution_uuid = 'exec-2'"), "7\n");
  EXPECT_EQ(sequenceOf(queueObservation("exec-2", "work-1")), 8);
}

TEST_F(OutboxTest, AResentObservationCountsItsOwnOutcome) {
  claim("exec-1");
  const auto event = queueObservation("exec-1", "work-1");
  // One flush meets two answers: the refusal moves the event from 1 to 4, then the resend runs
  // into an outage. The second answer decides what is recorded.
  plane.fail(rejected("expected observation sequence 4, got 1"));
  plane.fail(unavailable());
  auto flushed = outbox.Flush(ctx());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(runner::diagnosticCode(flushed.error()), "control_plane_unavailable");
  // The new sequence 4 stays in the row although the resend failed, so a later flush starts from
  // it. The outage leaves the count at 0, and its 25-character code opens the stored text.
  EXPECT_EQ(sql("SELECT attempts, acknowledged_at IS NULL, json_extract(CAST(payload_json AS TEXT), '$.sequence'), "
                "substr(last_error, 1, 25) FROM outbox"),
            "0|1|4|control_plane_unavailable\n");
  EXPECT_EQ(event.ID, 1);
}

TEST_F(OutboxTest, ARefusalThatExpectsNoLaterSequenceRetiresWithoutARewrite) {
  claim("exec-1");
  queueObservation("exec-1", "work-1");
  queueObservation("exec-1", "work-1");
  const std::string before = sql("SELECT payload_json FROM outbox WHERE id = 2");
  plane.succeed();
  // The expected number equals the one sent, so moving there would change nothing and the same
  // refusal could come back without end. The refusal is treated as final instead.
  plane.fail(rejected("expected observation sequence 2, got 2"));
  ASSERT_TRUE(outbox.Flush(ctx()));
  EXPECT_EQ(plane.calls().size(), 2u);
  EXPECT_EQ(sql("SELECT payload_json FROM outbox WHERE id = 2"), before);
  EXPECT_EQ(rows(), "1|0|1\n2|1|1\n");
  EXPECT_NE(outbox.lastRetired().find("expected observation sequence 2, got 2"), std::string::npos);
}

TEST_F(OutboxTest, ConcurrentFlushesSendEachEventOnceInOrder) {
  claim("exec-1");
  for (int i = 0; i < 60; ++i) queueCompletion("exec-1", "completed", "event " + std::to_string(i));
  std::vector<std::thread> threads;
  // Four flushes compete for the same 60 events. Those that come later must find events already
  // sent as acknowledged, or the request count would go above 60.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { EXPECT_TRUE(outbox.Flush(ctx())); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(plane.overlaps(), 0);
  const auto calls = plane.calls();
  ASSERT_EQ(calls.size(), 60u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].input["failure_summary"], "event " + std::to_string(i));
}

TEST_F(OutboxTest, AFlushWaitingForAnotherGivesUpWhenItsContextEnds) {
  claim("exec-1");
  queueCompletion("exec-1", "completed");
  // A control plane that holds the first flush until released.
  struct Blocking : RecordingControlPlane {
    // entered tells the test that the first flush is inside its request and so holds the outbox;
    // release lets it finish. They are atomic because two threads use them.
    std::atomic<bool> entered{false}, release{false};
    base::Result<runnerprotocol::ExecutionCompleteOutput> Complete(
        const base::Context& c, const runnerprotocol::ExecutionCompleteInput& input) override {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return RecordingControlPlane::Complete(c, input);
    }
  } blocking;
  runner::state::Outbox slow(ledger, blocking, [] { return std::string(); });
  std::thread first([&] { EXPECT_TRUE(slow.Flush(ctx())); });
  while (!blocking.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Bounds the second flush alone. The first one uses an unbounded context and ends when it is
  // released.
  const auto bounded = base::Context::withTimeout(ctx(), std::chrono::milliseconds(120));
  auto waited = slow.Flush(bounded);
  // Released and joined before the result is checked: an ASSERT that returned earlier would
  // destroy a thread still running, which ends the whole program.
  blocking.release = true;
  first.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::is(waited.error(), base::deadlineExceeded()));
}

TEST(ExpectedObservationSequence, ReadsTheControlPlaneRefusal) {
  struct Case {
    std::string name;
    base::Error err;
    std::optional<int64_t> want;
  };
  // The whole error text is searched, causes included, and the first match counts. Zero is no
  // valid target because sequences start at 1, and a number too large for 64 bits gives no result
  // instead of a wrapped value. Without a result the refusal is handled like any other.
  const Case cases[] = {
      {"in the summary", rejected("expected observation sequence 12, got 3"), 12},
      {"in the cause only",
       runner::newDiagnostic("control_plane_rejected", "refused",
                             base::Error("expected observation sequence 9, got 2")),
       9},
      {"first of two", base::Error("expected observation sequence 5, got 1; expected observation sequence 6, got 1"),
       5},
      {"zero", base::Error("expected observation sequence 0, got 3"), std::nullopt},
      {"beyond 64 bits", base::Error("expected observation sequence 99999999999999999999, got 3"), std::nullopt},
      {"without the got part", base::Error("expected observation sequence 5"), std::nullopt},
      {"unrelated", unavailable(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::state::expectedObservationSequence(c.err), c.want) << c.name;
}

}  // namespace
