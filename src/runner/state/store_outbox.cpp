// The store's outbox operations: events are written before anything is sent,
// keyed so that a repeat is recognisable, and never deleted; a clean-up only
// shrinks delivered payloads and leaves a digest of what was there.
#include <algorithm>

#include "base/format.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runner/state/connection.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/patterns.h"

namespace runner::state {
namespace {

// Joins the parts of a hashed key, so neighbouring fields do not run together in the text that is
// digested.
constexpr char kUnitSeparator = '\x1f';
constexpr int64_t kDefaultPendingLimit = 100;
constexpr int64_t kMaxPendingLimit = 1000;
// The bounds of a clean-up acknowledgement the protocol accepts.
constexpr int64_t kMaxMinimizedRows = 1000000000;
constexpr int64_t kMaxMinimizedBytes = 1000000000000000000;
// Doubles as the marker of an already minimized row. It holds neither a work nor a sequence, so
// such a row no longer takes part in the work-sequence lookup.
constexpr std::string_view kMinimizedPayload = "{}";
// Goes first into every digest, so changing it changes the digest of rows that were minimized
// earlier.
constexpr std::string_view kTombstoneTag = "runner-outbox-tombstone-v1";

// Reads the sequence from the assignment row rather than from payloads, so the number survives a
// clean-up that empties this execution's events.
base::Result<int64_t> readExecutionSequence(StoreConnection& conn, std::string_view executionUUID) {
  auto stmt = TRY(conn.db().prepare("SELECT observation_sequence FROM assignments WHERE runner_execution_uuid = ?"));
  TRY(stmt.bindText(1, executionUUID).stepRow());
  return stmt.columnInt(0);
}

// The highest sequence queued for the work; minimized payloads have no work.
// JSON is read as text: SQLite may take a BLOB argument for binary JSON.
// Every term matches the outbox's work-sequence index, so the answer is one
// step into it however long the outbox grew.
base::Result<int64_t> readWorkSequence(StoreConnection& conn, std::string_view workUUID) {
  auto stmt = TRY(conn.db().prepare(
      "SELECT MAX(CAST(json_extract(CAST(payload_json AS TEXT), '$.sequence') AS INTEGER)) FROM outbox "
      "WHERE kind = 'git_observation' AND json_valid(CAST(payload_json AS TEXT)) "
      "AND json_extract(CAST(payload_json AS TEXT), '$.work_uuid') = ?"));
  TRY(stmt.bindText(1, workUUID).stepRow());
  // MAX over no matching rows still yields one row, holding NULL. Reading that as 0 makes the
  // first observation of a work number 1.
  return stmt.isNull(0) ? 0 : stmt.columnInt(0);
}

// Only ever moves the stored sequence upwards. When the row already holds this number or a higher
// one, nothing is updated, and that is not reported as an error.
base::Result<> raiseExecutionSequence(StoreConnection& conn, std::string_view executionUUID, int64_t sequence,
                                      const std::string& now) {
  auto stmt =
      TRY(conn.db().prepare("UPDATE assignments SET observation_sequence = ?2, updated_at = ?3 "
                            "WHERE runner_execution_uuid = ?1 AND observation_sequence < ?2"));
  return stmt.bindText(1, executionUUID).bindInt(2, sequence).bindText(3, now).run();
}

// Inserts the event; with OnDuplicateKey::Ignore an existing key adds
// nothing and the result is 0.
enum class OnDuplicateKey { Fail, Ignore };

base::Result<int64_t> insertEvent(StoreConnection& conn, const OutboxEvent& event, OnDuplicateKey onDuplicate) {
  static constexpr std::string_view kInsert =
      "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, ?)";
  // The conflict clause names only idempotency_key, so breaking some other constraint still fails
  // instead of passing for a repeat.
  static constexpr std::string_view kInsertOrIgnore =
      "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (idempotency_key) DO NOTHING";
  auto stmt = TRY(conn.db().prepare(onDuplicate == OnDuplicateKey::Fail ? kInsert : kInsertOrIgnore));
  // The payload is stored as a BLOB, which is why the JSON queries cast it to TEXT and why
  // minimizeEvent binds its comparison value as a BLOB too: SQLite never treats a BLOB and a TEXT
  // as equal.
  TRY(stmt.bindText(1, event.RunnerExecutionUUID)
          .bindText(2, event.Kind)
          .bindText(3, event.IdempotencyKey)
          .bindBlob(4, event.Payload)
          .bindText(5, storedTime(event.CreatedAt))
          .run());
  // After an ignored insert the connection's last rowid still belongs to some earlier insert, so
  // it is read only when this statement really added a row.
  return conn.db().changes() == 1 ? conn.db().lastInsertRowid() : 0;
}

// Meant for use after an ignored insert: the conflict shows that a row with this key exists.
base::Result<int64_t> eventIDForKey(StoreConnection& conn, std::string_view key) {
  auto stmt = TRY(conn.db().prepare("SELECT id FROM outbox WHERE idempotency_key = ?"));
  TRY(stmt.bindText(1, key).stepRow());
  return stmt.columnInt(0);
}

// Columns are read by position, so the SELECT lists in pendingOutbox and outboxEvent must keep
// this order. Acknowledged is not filled here; outboxEvent reads it from an extra column at the
// end.
OutboxEvent readOutboxEvent(const sqlite::Statement& stmt) {
  // Columns: id, execution, kind, key, payload, attempts, created, error,
  // delivered, send started.
  OutboxEvent e;
  e.ID = stmt.columnInt(0);
  e.RunnerExecutionUUID = stmt.columnText(1);
  e.Kind = stmt.columnText(2);
  e.IdempotencyKey = stmt.columnText(3);
  e.Payload = stmt.columnText(4);
  e.Attempts = stmt.columnInt(5);
  e.CreatedAt = parseStoredTime(stmt.columnText(6));
  e.LastError = stmt.columnText(7);
  e.Delivered = stmt.columnInt(8) != 0;
  e.SendStarted = stmt.columnInt(9) != 0;
  return e;
}

// ---- retention clean-up ----

struct AcknowledgedEvent {
  int64_t id;
  std::string kind;
  std::string key;
  std::string payload;
};

// Counts events not yet acknowledged, including those already marked delivered.
// minimizeRetentionOutbox refuses to go on unless this is zero.
base::Result<int64_t> countPending(StoreConnection& conn, std::string_view executionUUID) {
  return base::wrap("count pending retention outbox events", [&]() -> base::Result<int64_t> {
    auto stmt = TRY(
        conn.db().prepare("SELECT COUNT(*) FROM outbox WHERE runner_execution_uuid = ? AND acknowledged_at IS NULL"));
    TRY(stmt.bindText(1, executionUUID).stepRow());
    return stmt.columnInt(0);
  });
}

// The order by id matters because tombstoneDigest hashes the events in the order given. The
// payload is fetched so that minimizeEvent can check it and the removed bytes can be counted.
base::Result<std::vector<AcknowledgedEvent>> readAcknowledged(StoreConnection& conn, std::string_view executionUUID) {
  return queryRows<AcknowledgedEvent>(
      conn, "read acknowledged retention outbox events",
      "SELECT id, kind, idempotency_key, payload_json FROM outbox "
      "WHERE runner_execution_uuid = ? AND acknowledged_at IS NOT NULL ORDER BY id",
      [](const sqlite::Statement& stmt) {
        return AcknowledgedEvent{stmt.columnInt(0), stmt.columnText(1), stmt.columnText(2), stmt.columnText(3)};
      },
      [&](sqlite::Statement& stmt) { stmt.bindText(1, executionUUID); });
}

// The length prefix keeps field borders unambiguous: "ab" then "c" becomes 2:ab1:c, while "a" then
// "bc" becomes 1:a2:bc, so the two cannot give the same digest text.
void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Describes the minimized state, so a repeated clean-up gives the same one.
std::string tombstoneDigest(std::string_view executionUUID, const std::vector<AcknowledgedEvent>& events) {
  std::string text;
  appendField(text, kTombstoneTag);
  appendField(text, executionUUID);
  // With no events the digest still covers the tag and the execution, so an empty clean-up has a
  // stable digest of its own.
  for (const auto& e : events) {
    appendField(text, std::to_string(e.id));
    appendField(text, e.kind);
    appendField(text, e.key);
    // A fixed text, adding 10:payload={} for each event, and not the payload just read. Hashing
    // e.payload would give one digest before the clean-up and another after it.
    appendField(text, "payload={}");
  }
  return runnerprotocol::sha256Hex(text);
}

// Works as a compare-and-swap: the row is rewritten only if it is still acknowledged, still
// belongs to the execution and still holds the payload that was read.
base::Result<> minimizeEvent(StoreConnection& conn, std::string_view executionUUID, const AcknowledgedEvent& e) {
  TRY(base::wrap("minimize acknowledged outbox event", [&]() -> base::Result<> {
    auto stmt = TRY(conn.db().prepare(
        "UPDATE outbox SET payload_json = ?4 WHERE id = ?1 AND runner_execution_uuid = ?2 "
        "AND acknowledged_at IS NOT NULL AND payload_json = ?3"));
    return stmt.bindInt(1, e.id)
        .bindText(2, executionUUID)
        .bindBlob(3, e.payload)
        .bindBlob(4, kMinimizedPayload)
        .run();
  }));
  // The count belongs to the latest statement on the connection, so no other write may come
  // between the update and this check.
  if (conn.db().changes() != 1) return base::fail("acknowledged outbox event changed during minimization");
  return {};
}

}  // namespace

// Hashes five parts joined by four separators. The sequence is one of them, so the same head seen
// twice gets two keys, and any change of sequence requires a new key.
std::string observationKey(const runnerprotocol::GitObservationInput& o) {
  const std::string parts[] = {o.work_uuid, std::to_string(o.sequence), o.ref_name, o.head_oid,
                               o.dirty ? "true" : "false"};
  std::string text;
  for (const std::string& part : parts) {
    // Finds the first part by its address. This works only because the loop variable is a
    // reference; a copy would never match and the text would begin with a separator.
    if (&part != &parts[0]) text += kUnitSeparator;
    text += part;
  }
  return runnerprotocol::sha256Hex(text);
}

// The key depends on the exact payload bytes, so a completion counts as a repeat only if it
// encodes identically for the same execution.
std::string completionKey(std::string_view executionUUID, std::string_view payload) {
  std::string text;
  text.reserve(executionUUID.size() + 1 + payload.size());
  text += executionUUID;
  text += kUnitSeparator;
  text += payload;
  return runnerprotocol::sha256Hex(text);
}

// Reads both sequences, inserts the event and raises the assignment's sequence in one transaction,
// so the number chosen and the record of its use are committed together. The event is returned
// only after the commit succeeds.
base::Result<OutboxEvent> Store::queueObservation(const base::Context& ctx, std::string_view executionUUID,
                                                  runnerprotocol::GitObservationInput observation) {
  // The other steps of the transaction say what they were doing instead.
  constexpr std::string_view kQueue = "queue Git observation";
  auto conn = TRY(base::wrapped(kQueue, StoreConnection::acquire(state_.get(), ctx)));
  auto tx = TRY(base::wrapped(kQueue, sqlite::Transaction::begin(conn.db())));
  // Both sources are needed: the assignment's number outlives minimized payloads, while the queued
  // payloads show what other executions of the same work used. With 4 here and 6 for the work, the
  // next sequence is 7.
  const int64_t own = TRY(base::wrapped("read observation sequence", readExecutionSequence(conn, executionUUID)));
  const int64_t work =
      TRY(base::wrapped("read Git-work observation sequence", readWorkSequence(conn, observation.work_uuid)));
  // Sequences count per Git work, across every execution of it.
  const int64_t sequence = std::max(own, work) + 1;

  // The order is fixed: the key hashes the sequence, and the encoded payload carries both, so each
  // must be set before the next step.
  observation.sequence = sequence;
  observation.idempotency_key = observationKey(observation);
  OutboxEvent event;
  event.RunnerExecutionUUID = std::string(executionUUID);
  event.Kind = std::string(kOutboxGitObservation);
  event.IdempotencyKey = observation.idempotency_key;
  event.Payload = TRY(base::json::encode(observation));
  event.CreatedAt = conn.nowTime();

  // A freshly numbered observation is not expected to repeat a key, so a duplicate is an error
  // here, unlike for completions.
  event.ID = TRY(base::wrapped(kQueue, insertEvent(conn, event, OnDuplicateKey::Fail)));
  TRY(base::wrapped("record observation sequence",
                    raiseExecutionSequence(conn, executionUUID, sequence, storedTime(event.CreatedAt))));
  TRY(base::wrapped(kQueue, tx.commit()));
  return event;
}

// Replaces the payload and key of a pending observation under a higher sequence. The payload is
// built from the observation passed in, not from the stored row, so the caller must pass the one
// that belongs to this id.
base::Result<runnerprotocol::GitObservationInput> Store::resequenceObservation(
    const base::Context& ctx, int64_t id, runnerprotocol::GitObservationInput observation, int64_t newSequence) {
  // An equal number is refused as well: moving from 5 to 5 fails, from 5 to 6 goes on.
  if (newSequence <= observation.sequence) {
    return base::fail(
        base::errorf("resequence Git observation: %d does not advance %d", newSequence, observation.sequence));
  }
  observation.sequence = newSequence;
  observation.idempotency_key = observationKey(observation);
  const std::string payload = TRY(base::json::encode(observation));

  const int64_t rewritten = TRY(base::wrap("resequence Git observation", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto tx = TRY(sqlite::Transaction::begin(conn.db()));
    auto stmt =
        TRY(conn.db().prepare("UPDATE outbox SET payload_json = ?2, idempotency_key = ?3 "
                              "WHERE id = ?1 AND kind = 'git_observation' AND acknowledged_at IS NULL"));
    TRY(stmt.bindInt(1, id).bindBlob(2, payload).bindText(3, observation.idempotency_key).run());
    // Leaves before the commit when the id is unknown, of another kind or already acknowledged;
    // the zero becomes the "not pending" error below.
    if (conn.db().changes() != 1) return 0;
    // The caller gives only the event id, so the execution whose sequence must rise is taken from
    // the row itself.
    auto owner = TRY(conn.db().prepare("SELECT runner_execution_uuid FROM outbox WHERE id = ?"));
    TRY(owner.bindInt(1, id).stepRow());
    const std::string executionUUID = owner.columnText(0);
    // Keeps later numbering ahead of the rewrite: after a move to 9, the execution's next queued
    // observation gets at least 10, even once this payload has been minimized.
    TRY(raiseExecutionSequence(conn, executionUUID, newSequence, conn.now()));
    TRY(tx.commit());
    return 1;
  }));
  if (rewritten != 1) return base::fail(base::errorf("resequence Git observation: event %d is not pending", id));
  return observation;
}

// Filters on the kind column and not on the payload, so acknowledged and minimized observations
// still count.
base::Result<int64_t> Store::observationCount(const base::Context& ctx, std::string_view executionUUID) {
  return base::wrap("count execution Git observations", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(
        conn.db().prepare("SELECT COUNT(*) FROM outbox WHERE runner_execution_uuid = ? AND kind = 'git_observation'"));
    TRY(stmt.bindText(1, executionUUID).stepRow());
    return stmt.columnInt(0);
  });
}

namespace {

// The completion's event before it is inserted. The flush puts the current
// token in just before sending; a stored one would put a secret in every
// later copy of the file and split the key.
base::Result<OutboxEvent> completionEvent(std::string_view executionUUID,
                                          runnerprotocol::ExecutionCompleteInput completion) {
  completion.control_token.clear();
  OutboxEvent event;
  event.RunnerExecutionUUID = std::string(executionUUID);
  event.Kind = std::string(kOutboxExecutionCompletion);
  // Encoded after the token is cleared and before the key is made, because the key hashes these
  // exact bytes. ID and CreatedAt are left for insertCompletion.
  event.Payload = TRY(base::json::encode(completion));
  event.IdempotencyKey = completionKey(executionUUID, event.Payload);
  return event;
}

constexpr std::string_view kQueueCompletion = "queue execution completion";

// Inserts the completion, or finds the byte-identical one queued before;
// finding the earlier copy of a repeat is not part of queueing.
base::Result<> insertCompletion(StoreConnection& conn, OutboxEvent& event) {
  event.CreatedAt = conn.nowTime();
  const int64_t id = TRY(base::wrapped(kQueueCompletion, insertEvent(conn, event, OnDuplicateKey::Ignore)));
  // A zero id means the key was already queued, so the caller gets the id of the earlier row and a
  // repeated call adds no second event.
  event.ID = id != 0 ? id : TRY(eventIDForKey(conn, event.IdempotencyKey));
  return {};
}

}  // namespace

// Needs no explicit transaction, since the insert is the only write. Calling it again with the
// same completion is harmless and returns the same event id.
base::Result<OutboxEvent> Store::queueCompletion(const base::Context& ctx, std::string_view executionUUID,
                                                 runnerprotocol::ExecutionCompleteInput completion) {
  OutboxEvent event = TRY(completionEvent(executionUUID, std::move(completion)));
  auto conn = TRY(base::wrapped(kQueueCompletion, StoreConnection::acquire(state_.get(), ctx)));
  TRY(insertCompletion(conn, event));
  return event;
}

// Updates the assignment and queues its completion in one transaction, so neither is committed
// without the other.
base::Result<OutboxEvent> Store::queueOutcome(const base::Context& ctx, std::string_view executionUUID,
                                              const AssignmentUpdate& update,
                                              runnerprotocol::ExecutionCompleteInput completion,
                                              const std::optional<std::vector<std::string>>& from) {
  OutboxEvent event = TRY(completionEvent(executionUUID, std::move(completion)));
  auto conn = TRY(base::wrapped(kQueueCompletion, StoreConnection::acquire(state_.get(), ctx)));
  auto tx = TRY(base::wrapped(kQueueCompletion, sqlite::Transaction::begin(conn.db())));
  const int64_t changed =
      TRY(base::wrapped("update local assignment", writeAssignmentUpdate(conn, executionUUID, update, from)));
  if (changed != 1) {
    // No changed row can mean two things. If a from list was given and the assignment exists, the
    // move was refused; otherwise the assignment is reported as not found.
    if (from && TRY(base::wrapped("update local assignment", rowExists(conn, executionUUID)))) {
      return base::fail(base::errorf("queue the outcome of execution %s: %w", executionUUID, moveRefused()));
    }
    return base::fail(base::errorf("assignment %s was not found", executionUUID));
  }
  TRY(insertCompletion(conn, event));
  TRY(base::wrapped(kQueueCompletion, tx.commit()));
  return event;
}

// Counts completions in whatever state they are, including retired ones; liveCompletionCount
// leaves some of those out.
base::Result<int64_t> Store::completionCount(const base::Context& ctx, std::string_view executionUUID) {
  return base::wrap("count execution completions", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "SELECT COUNT(*) FROM outbox WHERE runner_execution_uuid = ? AND kind = 'execution_completion'"));
    TRY(stmt.bindText(1, executionUUID).stepRow());
    return stmt.columnInt(0);
  });
}

// Leaves out completions that were acknowledged without a delivery time, which is how retireOutbox
// closes an undelivered event. A pending one counts, and so does one retired after markDelivered
// had recorded a time.
base::Result<int64_t> Store::liveCompletionCount(const base::Context& ctx, std::string_view executionUUID) {
  return base::wrap("count execution completions", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "SELECT COUNT(*) FROM outbox WHERE runner_execution_uuid = ? AND kind = 'execution_completion' AND "
        "(acknowledged_at IS NULL OR delivered_at IS NOT NULL)"));
    TRY(stmt.bindText(1, executionUUID).stepRow());
    return stmt.columnInt(0);
  });
}

base::Result<std::vector<OutboxEvent>> Store::pendingOutbox(const base::Context& ctx, int64_t limit) {
  // An out-of-range limit falls back to the default and is not clamped: both 0 and 5000 give 100,
  // while 1000 is kept.
  if (limit < 1 || limit > kMaxPendingLimit) limit = kDefaultPendingLimit;
  return queryRows<OutboxEvent>(
      state_.get(), ctx, "read durable outbox",
      "SELECT id, runner_execution_uuid, kind, idempotency_key, payload_json, attempts, created_at, "
      "" QS_STORED_TEXT("last_error") ", delivered_at IS NOT NULL, send_started_at IS NOT NULL FROM outbox WHERE acknowledged_at IS NULL "
      "ORDER BY id "
      "LIMIT ?",
      readOutboxEvent, [&](sqlite::Statement& stmt) { stmt.bindInt(1, limit); });
}

// Finds the event whether pending or acknowledged, unlike pendingOutbox. An unknown id gives an
// empty optional, not an error.
base::Result<std::optional<OutboxEvent>> Store::outboxEvent(const base::Context& ctx, int64_t id) {
  auto rows = TRY(queryRows<OutboxEvent>(
      state_.get(), ctx, "read outbox event",
      "SELECT id, runner_execution_uuid, kind, idempotency_key, payload_json, attempts, created_at, "
      "" QS_STORED_TEXT("last_error") ", delivered_at IS NOT NULL, send_started_at IS NOT NULL, "
                                      "acknowledged_at IS NOT NULL FROM outbox WHERE id = ?",
      [](const sqlite::Statement& stmt) {
        // The shared reader takes columns 0 to 9; the acknowledged flag must stay the eleventh
        // column, index 10.
        OutboxEvent event = readOutboxEvent(stmt);
        event.Acknowledged = stmt.columnInt(10) != 0;
        return event;
      },
      [&](sqlite::Statement& stmt) { stmt.bindInt(1, id); }));
  if (rows.empty()) return std::optional<OutboxEvent>();
  return std::optional<OutboxEvent>(std::move(rows.front()));
}

// Looks only at the oldest pending event. If that one has no recorded error the result is empty,
// even when a later event has failed.
base::Result<std::optional<OutboxEvent>> Store::blockingOutboxEvent(const base::Context& ctx) {
  auto first = TRY(pendingOutbox(ctx, 1));
  if (first.empty() || first.front().LastError.empty()) return std::optional<OutboxEvent>();
  return std::optional<OutboxEvent>(std::move(first.front()));
}

namespace {

enum class Delivery { Delivered, Retired };

// A retired event keeps no delivery time: it reached nobody.
base::Result<int64_t> markAcknowledged(StoreConnection& conn, int64_t id, Delivery delivery = Delivery::Delivered) {
  // COALESCE keeps a delivery time set earlier by markDelivered, and the Retired branch leaves the
  // column as it was. The acknowledged_at condition makes a second call change no row, which
  // callers report as not pending.
  auto stmt = TRY(conn.db().prepare(
      "UPDATE outbox SET acknowledged_at = ?2, delivered_at = CASE WHEN ?3 THEN COALESCE(delivered_at, ?2) "
      "ELSE delivered_at END WHERE id = ?1 AND acknowledged_at IS NULL"));
  TRY(stmt.bindInt(1, id).bindText(2, conn.now()).bindInt(3, delivery == Delivery::Delivered ? 1 : 0).run());
  return conn.db().changes();
}

}  // namespace

// Closes the event as delivered. It fails for an unknown id and for an event already closed, so it
// succeeds at most once per event.
base::Result<> Store::acknowledgeOutbox(const base::Context& ctx, int64_t id) {
  const int64_t changed = TRY(base::wrap("acknowledge durable event", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    return markAcknowledged(conn, id);
  }));
  if (changed != 1) return base::fail(base::errorf("outbox event %d is not pending", id));
  return {};
}

// Closes an event without claiming delivery, so it drops out of pendingOutbox and no longer holds
// up a retention clean-up.
base::Result<> Store::retireOutbox(const base::Context& ctx, int64_t id) {
  const int64_t changed = TRY(base::wrap("retire durable event", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    return markAcknowledged(conn, id, Delivery::Retired);
  }));
  if (changed != 1) return base::fail(base::errorf("outbox event %d is not pending", id));
  return {};
}

// Keeps the time of the first start. A repeat on a pending event still succeeds, because SQLite
// counts a matched row as changed even when its value stays the same.
base::Result<> Store::markSendStarted(const base::Context& ctx, int64_t id) {
  const int64_t changed = TRY(base::wrap("mark durable event send started", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "UPDATE outbox SET send_started_at = COALESCE(send_started_at, ?2) WHERE id = ?1 AND acknowledged_at IS NULL"));
    TRY(stmt.bindInt(1, id).bindText(2, conn.now()).run());
    return conn.db().changes();
  }));
  if (changed != 1) return base::fail(base::errorf("outbox event %d is not pending", id));
  return {};
}

// Records delivery but leaves the event pending, so it still needs an acknowledgement. The first
// delivery time is kept through repeats and through that acknowledgement.
base::Result<> Store::markDelivered(const base::Context& ctx, int64_t id) {
  const int64_t changed = TRY(base::wrap("mark durable event delivered", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "UPDATE outbox SET delivered_at = COALESCE(delivered_at, ?2) WHERE id = ?1 AND acknowledged_at IS NULL"));
    TRY(stmt.bindInt(1, id).bindText(2, conn.now()).run());
    return conn.db().changes();
  }));
  if (changed != 1) return base::fail(base::errorf("outbox event %d is not pending", id));
  return {};
}

// Updates the assignment and closes the completion event in one transaction. If the assignment is
// missing or the event is no longer pending, the method returns before the commit.
base::Result<> Store::acknowledgeCompletion(const base::Context& ctx, int64_t id, std::string_view executionUUID,
                                            const AssignmentUpdate& update) {
  constexpr std::string_view kAcknowledge = "acknowledge durable event";
  auto conn = TRY(base::wrapped(kAcknowledge, StoreConnection::acquire(state_.get(), ctx)));
  auto tx = TRY(base::wrapped(kAcknowledge, sqlite::Transaction::begin(conn.db())));
  const int64_t changed =
      TRY(base::wrapped("update local assignment", writeAssignmentUpdate(conn, executionUUID, update, std::nullopt)));
  if (changed != 1) return base::fail(base::errorf("assignment %s was not found", executionUUID));
  if (TRY(base::wrapped(kAcknowledge, markAcknowledged(conn, id))) != 1) {
    return base::fail(base::errorf("outbox event %d is not pending", id));
  }
  return base::wrapped(kAcknowledge, tx.commit());
}

base::Result<> Store::recordOutboxFailure(const base::Context& ctx, int64_t id, bool counted, std::string_view text) {
  // Cut before the statement runs, so the comparison with last_error uses the same shortened text
  // that is stored; an overlong error would otherwise look new each time.
  const std::string_view kept = base::cutAtCharBoundary(text, kMaxOutboxErrorBytes);
  return base::wrap("record outbox delivery failure", [&]() -> base::Result<> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    // A steady outage writes nothing: the row already says why.
    auto stmt =
        TRY(conn.db().prepare("UPDATE outbox SET attempts = attempts + ?2, last_error = ?3 "
                              "WHERE id = ?1 AND (?2 > 0 OR last_error IS NOT ?3)"));
    // An uncounted failure writes only if the text differs, while a counted one always adds an
    // attempt. IS NOT also treats a NULL last_error as different, which a plain inequality would
    // not. Matching no row is not an error here.
    return stmt.bindInt(1, id).bindInt(2, counted ? 1 : 0).bindText(3, kept).run();
  });
}

// Checks, digest and rewrites share one transaction. Repeating the call with no new events gives
// the same digest with zero rows and zero bytes.
base::Result<OutboxMinimization> Store::minimizeRetentionOutbox(const base::Context& ctx,
                                                                std::string_view executionUUID) {
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(executionUUID)) {
    return base::fail("runner execution UUID must be a safe opaque identifier");
  }
  // The steps between begin and commit say what they were doing instead.
  constexpr std::string_view kMinimize = "minimize retention outbox";
  auto conn = TRY(base::wrapped(kMinimize, StoreConnection::acquire(state_.get(), ctx)));
  auto tx = TRY(base::wrapped(kMinimize, sqlite::Transaction::begin(conn.db())));
  // One unacknowledged event stops the whole clean-up, so no execution is left partly minimized
  // while something may still have to be sent.
  if (TRY(countPending(conn, executionUUID)) > 0) {
    return base::fail(
        newDiagnostic("outbox_cleanup_pending", "runner execution still has unacknowledged outbox events"));
  }
  const auto events = TRY(readAcknowledged(conn, executionUUID));
  OutboxMinimization result;
  // Covers all acknowledged events, including those minimized before, so it does not depend on how
  // many rows this call rewrites.
  result.Digest = tombstoneDigest(executionUUID, events);
  for (const auto& e : events) {
    if (e.payload == kMinimizedPayload) continue;
    TRY(minimizeEvent(conn, executionUUID, e));
    ++result.Rows;
    // Sizes are unsigned, so subtracting from a payload shorter than two bytes would wrap round to
    // a huge number. A payload of 350 bytes adds 348; a shorter one counts as a row but removes no
    // bytes.
    if (e.payload.size() > kMinimizedPayload.size()) {
      result.BytesRemoved += static_cast<int64_t>(e.payload.size() - kMinimizedPayload.size());
    }
  }
  // Checked before the commit, so a result the protocol would not accept is never returned for
  // payloads that are already gone.
  if (result.Rows > kMaxMinimizedRows || result.BytesRemoved > kMaxMinimizedBytes) {
    return base::fail("outbox minimization evidence exceeds protocol bounds");
  }
  TRY(base::wrapped(kMinimize, tx.commit()));
  return result;
}

}  // namespace runner::state
