// The outbox's cost against SQLite's: queues 10,000 events (Git observations
// and completions of many executions) and flushes after each one, as the
// runner does, against an in-process control plane that accepts everything;
// then runs the same SQLite statements raw on a file with the same schema.
// Prints events per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/context.h"
#include "base/format.h"
#include "bench_report.h"
#include "runner/state/outbox.h"
#include "runner/state/outcome_ledger.h"
#include "runner/state/store.h"
#include "testkit/records.h"

namespace {

// Counts events, not iterations: one benchmark iteration queues all of them, so the rates and
// printSummary divide this number by the time of one iteration.
constexpr int kEvents = 10000;
// Event i belongs to execution i % 500, so over a run each execution gets 10,000 / 500 = 20
// events.
constexpr int kExecutions = 500;
// Half the number of executions, so two of them share a work: exec-3 and exec-253 both belong to
// work-3.
constexpr int kWorks = 250;
// One event in kObservationShare is an observation: an execution reports
// its worktree at preparation and its completion at the end.
constexpr int kObservationShare = 4;

const base::Context& ctx() {
  static const base::Context c = base::Context::background();
  return c;
}

std::string executionID(int e) { return "exec-" + std::to_string(e); }
std::string workID(int e) { return "work-" + std::to_string(e % kWorks); }
// Because 500 is a multiple of 4, event i and its execution i % 500 leave the same remainder. The
// 2,500 observations therefore fall on the 125 executions whose number divides by 4, 20 each, and
// the 7,500 completions on the other 375.
bool isObservation(int i) { return i % kObservationShare == 0; }
// Pads the event number with zeros to the 40 digits of a Git object id: 123 becomes 37 zeros and
// "123". Different events so get different heads.
std::string headOID(int i) {
  const std::string n = std::to_string(i);
  return std::string(40 - n.size(), '0') + n;
}

runnerprotocol::Assignment assignment(int e) {
  const std::string n = std::to_string(e);
  return testkit::probeAssignment(
      {.execution = executionID(e), .lease = "lease-" + n, .work = workID(e), .worktree = "worktree-" + n});
}

runnerprotocol::GitObservationInput observation(int i) {
  runnerprotocol::GitObservationInput o;
  o.work_uuid = workID(i % kExecutions);
  o.ref_name = "refs/heads/work";
  o.base_oid = std::string(40, 'a');
  o.head_oid = headOID(i);
  o.ahead_count = 1;
  o.behind_count = 0;
  o.source = "sabrel";
  return o;
}

// Head and summary carry the event number, so the 20 completions queued for one execution differ
// in content.
runnerprotocol::ExecutionCompleteInput completion(int i) {
  runnerprotocol::ExecutionCompleteInput c;
  c.runner_instance_uuid = "instance-1";
  c.runner_execution_uuid = executionID(i % kExecutions);
  c.workspace_lease_uuid = "lease-" + std::to_string(i % kExecutions);
  c.outcome = "completed";
  c.head_oid = headOID(i);
  c.failure_summary = "event " + std::to_string(i);
  return c;
}

// Answers in process, so no network time enters the measurement. Complete echoes the outcome it
// was sent and Observe returns success, so neither gives a flush a reason to retry.
class AcceptingControlPlane : public runner::state::OutboxControlPlane {
 public:
  base::Result<runnerprotocol::ExecutionCompleteOutput> Complete(
      const base::Context&, const runnerprotocol::ExecutionCompleteInput& input) override {
    return runnerprotocol::ExecutionCompleteOutput{input.outcome, "", std::nullopt};
  }
  base::Result<> Observe(const base::Context&, const runnerprotocol::GitObservationInput&) override { return {}; }
};

// A fresh state database with every execution claimed.
std::string freshDatabase(const std::string& dir) {
  const std::string path = dir + "/runner.db";
  // The write-ahead log and shared-memory files go with the database: SQLite pairs them by name,
  // so a leftover log must not lie beside a newly made file.
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  auto store = runner::state::Store::open(path);
  if (!store) std::abort();
  for (int e = 0; e < kExecutions; ++e) {
    // The events queued later name these executions, and the raw statements read and update their
    // assignment rows.
    if (!store->saveClaim(ctx(), assignment(e))) std::abort();
  }
  return path;
}

// The files go first, since rmdir removes only an empty directory. Callers reach this after the
// loop body has ended and its connection is closed.
void removeDatabase(const std::string& dir) {
  for (const char* name : {"/runner.db", "/runner.db-wal", "/runner.db-shm"}) std::remove((dir + name).c_str());
  ::rmdir(dir.c_str());
}

std::string benchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the final name over the six X's in
  // place, so it needs the string's own writable buffer.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/outbox-bench-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  return dir;
}

void BM_Outbox(benchmark::State& state) {
  const std::string dir = benchDir();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = freshDatabase(dir);
    // Opened before timing resumes, so neither the claims nor this open is measured. The store is
    // declared ahead of the ledger and outbox built on it and is therefore destroyed after them.
    // That happens at the end of the loop body with the clock running, as does the closing of Raw
    // in the other benchmark.
    auto store = runner::state::Store::open(path);
    AcceptingControlPlane plane;
    runner::state::OutcomeLedger ledger(*store);
    runner::state::Outbox outbox(ledger, plane, [] { return std::string("token"); });
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      const std::string execution = executionID(i % kExecutions);
      // has_value() brings both results to bool, so the two queueing calls can share one
      // conditional expression.
      const bool queued = isObservation(i) ? store->queueObservation(ctx(), execution, observation(i)).has_value()
                                           : store->queueCompletion(ctx(), execution, completion(i)).has_value();
      // Flushing after each event keeps the pending set at one row. When queueing failed, the
      // flush is not attempted.
      if (!queued || !outbox.Flush(ctx())) {
        state.SkipWithError("outbox failed");
        return;
      }
    }
  }
  removeDatabase(dir);
  // The flag multiplies the count by the iterations and divides by the elapsed time: one iteration
  // of 4 s gives 10,000 / 4 = 2,500 events/s.
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- the same statements through the SQLite C API ----

struct Raw {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts;

  // Statements are finalized before the close, because sqlite3_close refuses with SQLITE_BUSY
  // while prepared statements remain. Both calls accept null.
  ~Raw() {
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  sqlite3_stmt* stmt(const char* sql) {
    // Caches by SQL text. A new text inserts a null pointer, which the prepare call fills through
    // the reference; later calls with the same text reuse the statement. Preparation thus happens
    // once per connection, inside the timed part on first use.
    auto& s = stmts[sql];
    if (!s && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // Steps to the end; the first column of the last row read, or 0.
  int64_t run(sqlite3_stmt* s) {
    // Stays 0 for inserts and updates, which return no row, and for a SELECT that finds none. A
    // NULL column, such as MAX over no rows, also reads as 0.
    int64_t value = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
    if (rc != SQLITE_DONE) std::abort();
    // A statement must be reset before it can be bound again. Clearing the bindings sets the
    // parameters to NULL, so no value leaks into the next use.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return value;
  }
};

const char* kTime = "2026-01-01T00:00:00.123456789Z";

// SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries, such as
// rawKey(i), that are gone before the statement is stepped. Parameter indexes start at 1.
void text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), v.size(), SQLITE_TRANSIENT);
}
// Payloads are stored as BLOBs, which is why the sequence query casts payload_json to TEXT before
// using the JSON functions.
void blob(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_blob(s, i, v.data(), v.size(), SQLITE_TRANSIENT);
}

// A key of the outbox's size (64 hexadecimal digits), without the hashing.
std::string rawKey(int i) {
  const std::string n = std::to_string(i);
  // The event number ends the key, so keys stay distinct across both kinds of event: 42 gives 62
  // times "f" and then "42".
  return std::string(64 - n.size(), 'f') + n;
}

void rawObservation(Raw& raw, int i) {
  const std::string execution = executionID(i % kExecutions);
  const std::string work = workID(i % kExecutions);
  // Takes the write lock before the first read, so no other writer can change the sequences
  // between reading them and inserting the row.
  raw.exec("BEGIN IMMEDIATE");
  auto* own = raw.stmt("SELECT observation_sequence FROM assignments WHERE runner_execution_uuid = ?");
  text(own, 1, execution);
  // An execution without a stored row reads as 0 and starts at 1.
  int64_t sequence = raw.run(own) + 1;
  auto* max = raw.stmt(
      "SELECT MAX(CAST(json_extract(CAST(payload_json AS TEXT), '$.sequence') AS INTEGER)) FROM outbox "
      "WHERE kind = 'git_observation' AND json_valid(CAST(payload_json AS TEXT)) "
      "AND json_extract(CAST(payload_json AS TEXT), '$.work_uuid') = ?");
  text(max, 1, work);
  // Executions share works, so the execution's own counter can lag behind the work's. If it holds
  // 3, the candidate is 4; if the outbox already holds 6 for the work, the observation gets 7.
  if (const int64_t highest = raw.run(max); highest >= sequence) sequence = highest + 1;
  const std::string key = rawKey(i);
  // Joined without JSON escaping, which works because the ids and keys consist of letters, digits
  // and dashes.
  const std::string payload = "{\"work_uuid\":\"" + work + "\",\"sequence\":" + std::to_string(sequence) +
                              ",\"idempotency_key\":\"" + key + "\",\"ref_name\":\"refs/heads/work\",\"base_oid\":\"" +
                              std::string(40, 'a') + "\",\"head_oid\":\"" + headOID(i) +
                              "\",\"dirty\":false,\"ahead_count\":1,\"behind_count\":0,\"source\":\"sabrel\"}";
  auto* insert = raw.stmt(
      "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, ?)");
  text(insert, 1, execution);
  text(insert, 2, "git_observation");
  text(insert, 3, key);
  blob(insert, 4, payload);
  text(insert, 5, kTime);
  raw.run(insert);
  // The condition lets the stored sequence only rise. Numbered parameters let ?2 serve twice with
  // one binding.
  auto* raise = raw.stmt(
      "UPDATE assignments SET observation_sequence = ?2, updated_at = ?3 "
      "WHERE runner_execution_uuid = ?1 AND observation_sequence < ?2");
  text(raise, 1, execution);
  sqlite3_bind_int64(raise, 2, sequence);
  text(raise, 3, kTime);
  raw.run(raise);
  raw.exec("COMMIT");
}

// A single INSERT commits by itself, so no explicit transaction is needed. A repeated key would
// leave the first row in place and still end in SQLITE_DONE; here the keys never repeat.
void rawCompletion(Raw& raw, int i) {
  const std::string execution = executionID(i % kExecutions);
  const std::string payload = "{\"runner_instance_uuid\":\"instance-1\",\"runner_execution_uuid\":\"" + execution +
                              "\",\"workspace_lease_uuid\":\"lease-" + std::to_string(i % kExecutions) +
                              "\",\"outcome\":\"completed\",\"head_oid\":\"" + headOID(i) +
                              "\",\"failure_summary\":\"event " + std::to_string(i) + "\"}";
  auto* insert = raw.stmt(
      "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (idempotency_key) DO NOTHING");
  text(insert, 1, execution);
  text(insert, 2, "execution_completion");
  text(insert, 3, rawKey(i));
  blob(insert, 4, payload);
  text(insert, 5, kTime);
  raw.run(insert);
}

void rawFlush(Raw& raw) {
  auto* pending = raw.stmt(
      "SELECT id, runner_execution_uuid, kind, idempotency_key, payload_json, attempts, created_at FROM outbox "
      "WHERE acknowledged_at IS NULL ORDER BY id LIMIT ?");
  sqlite3_bind_int64(pending, 1, 100);
  struct Row {
    int64_t id;
    std::string execution, kind;
  };
  // Rows are copied out first: the text pointers are valid only until the next step, and the read
  // is then reset before the updates begin.
  std::vector<Row> rows;
  while (sqlite3_step(pending) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(pending, 0), reinterpret_cast<const char*>(sqlite3_column_text(pending, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(pending, 2))});
  }
  sqlite3_reset(pending);
  for (const auto& row : rows) {
    if (row.kind == "execution_completion") {
      // NULL parameters keep the stored value through COALESCE: the worktree path and error code
      // stay, while the head and cleanup state are replaced.
      auto* settle = raw.stmt(
          "UPDATE assignments SET local_phase = ?2, "
          "worktree_path = COALESCE(?3, worktree_path), head_oid = COALESCE(?4, head_oid), "
          "cleanup_state = COALESCE(?5, cleanup_state), last_error_code = COALESCE(?6, last_error_code), "
          "terminal_acknowledged = CASE WHEN ?7 THEN 1 ELSE terminal_acknowledged END, updated_at = ?8 "
          "WHERE runner_execution_uuid = ?1");
      text(settle, 1, row.execution);
      text(settle, 2, "completed");
      sqlite3_bind_null(settle, 3);
      text(settle, 4, std::string(40, 'b'));
      text(settle, 5, "retained");
      sqlite3_bind_null(settle, 6);
      sqlite3_bind_int64(settle, 7, 1);
      text(settle, 8, kTime);
      raw.run(settle);
    }
    // Acknowledged after the assignment is settled, each in its own commit, so a stop in between
    // leaves the row pending for the next flush. Commits per event are thus two for an observation
    // and three for a completion: 2,500 x 2 + 7,500 x 3 = 27,500 a run.
    auto* ack = raw.stmt("UPDATE outbox SET acknowledged_at = ?2 WHERE id = ?1 AND acknowledged_at IS NULL");
    sqlite3_bind_int64(ack, 1, row.id);
    text(ack, 2, kTime);
    raw.run(ack);
  }
}

void BM_RawStatements(benchmark::State& state) {
  const std::string dir = benchDir();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = freshDatabase(dir);
    Raw raw;
    if (sqlite3_open(path.c_str(), &raw.db) != SQLITE_OK) std::abort();
    raw.exec("PRAGMA journal_mode = WAL");
    // Foreign keys and the busy timeout are settings of the connection, not the file, so they must
    // be set on this one too.
    raw.exec("PRAGMA foreign_keys = ON");
    raw.exec("PRAGMA busy_timeout = 5000");
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      isObservation(i) ? rawObservation(raw, i) : rawCompletion(raw, i);
      rawFlush(raw);
    }
  }
  removeDatabase(dir);
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

// One iteration is already 10,000 events. Real time is used so that waiting for the disk counts,
// and printSummary relies on the millisecond unit.
BENCHMARK(BM_Outbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RawStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void printSummary(const bench::Times& times) {
  const double outbox = bench::timeOf(times, "BM_Outbox");
  const double raw = bench::timeOf(times, "BM_RawStatements");
  // Prints nothing unless both times are positive. With 4,000 ms and 2,500 ms the lines read 2,500
  // and 4,000 events/s and a ratio of 1.60.
  if (outbox <= 0 || raw <= 0) return;
  // Times are per iteration, in milliseconds.
  std::printf("outbox:         %.0f events/s\n", kEvents / (outbox / 1e3));
  std::printf("raw statements: %.0f events/s\n", kEvents / (raw / 1e3));
  std::printf("ratio outbox / raw statements: %.2f (target: at most 2)\n", outbox / raw);
}

}  // namespace

int main(int argc, char** argv) { return bench::runWithSummary(argc, argv, printSummary); }
