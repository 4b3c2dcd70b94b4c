// Queueing a Git observation as the outbox grows: on state databases whose
// outbox already holds 1k, 10k and 100k rows (observations of 250 works and
// completions, delivered, some minimized), the cost per queued observation
// against the least any queueing needs, run raw through the SQLite C API in
// the same run: one transaction that reads the execution's sequence, inserts
// the row and raises the sequence. Prints both per event at each size, their
// ratio, and how each grew from the smallest outbox to the largest.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "ratio_reporter.h"
#include "runner/state/store.h"
#include "state_db.h"
#include "testkit/records.h"

namespace {

// Must stay in ascending order, since printSummary takes the first and last entries as the
// smallest and largest outbox.
constexpr int kSizes[] = {1000, 10000, 100000};
constexpr int kExecutions = 500;
constexpr int kWorks = 250;
// Fewer than the 250 works, and event numbers run on without gaps, so within one run no work or
// execution gets two events. A run adds 200 rows, which is 20% of the smallest outbox but 0.2% of
// the largest.
constexpr int kEventsPerRun = 200;
constexpr int kRepetitions = 7;

const base::Context& ctx() {
  static const base::Context c = base::Context::background();
  return c;
}

// Reduces the number itself, so callers can pass an event number of any size.
std::string executionID(int e) { return "exec-" + std::to_string(e % kExecutions); }
// Goes through the execution first, so an event names the same work its execution was claimed
// with: event 760 belongs to exec-260 and work-10.
std::string workID(int e) { return "work-" + std::to_string(e % kExecutions % kWorks); }

const std::string& benchDir() { return bench::scratchDir("outbox-queue-bench"); }
using bench::exec;

// Every execution claimed and rows delivered events in the outbox: three in
// four observations with rising sequences per work, one in ten of those
// minimized to "{}", the rest completions. Made once per size.
std::string databaseOf(int rows) {
  const std::string path = benchDir() + "/runner-" + std::to_string(rows) + ".db";
  // A finished file is reused by later repetitions and by the other benchmark; they work on
  // copies, so it keeps its exact row count.
  if (std::filesystem::exists(path)) return path;
  {
    // The block closes the store before the raw connection below opens the same file.
    auto store = runner::state::Store::open(path);
    if (!store) std::abort();
    for (int e = 0; e < kExecutions; ++e) {
      const std::string n = std::to_string(e);
      if (!store->saveClaim(ctx(), testkit::probeAssignment({.execution = executionID(e),
                                                             .lease = "lease-" + n,
                                                             .work = workID(e),
                                                             .worktree = "worktree-" + n}))) {
        std::abort();
      }
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  // One transaction for all rows; without it each of up to 100,000 inserts would be a commit of
  // its own.
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, "
                     "acknowledged_at, created_at) VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:01Z', "
                     "'2026-01-01T00:00:00Z')",
                     -1, &insert, nullptr);
  for (int i = 0; i < rows; ++i) {
    // Of the rows 0 to 19, five are completions (0, 4, 8, 12, 16) and fourteen are full
    // observations. Row 10 alone keeps the "{}" payload, because 0 is a multiple of ten too but is
    // a completion.
    const bool observation = i % 4 != 0;
    std::string payload = "{}";
    if (observation && i % 10 != 0) {
      // The sequence rises by one each time the works come round: for work-3, rows 3, 253 and 503
      // get 1, 2 and 3. At 100,000 rows it reaches 400. Only outbox rows are written here, so the
      // assignments' observation_sequence stays as saveClaim left it.
      payload = "{\"work_uuid\":\"" + workID(i) + "\",\"sequence\":" + std::to_string(i / kWorks + 1) +
                ",\"ref_name\":\"refs/heads/work\",\"base_oid\":\"" + std::string(40, 'a') + "\",\"head_oid\":\"" +
                std::string(40, 'b') + "\",\"dirty\":false,\"ahead_count\":1,\"behind_count\":0,\"source\":\"sabrel\"}";
    } else if (!observation) {
      payload = "{\"runner_execution_uuid\":\"" + executionID(i) + "\",\"outcome\":\"completed\"}";
    }
    const std::string key = "prefilled-" + std::to_string(i);
    // The temporary string dies at the end of this line, so SQLite must copy it. The kind below is
    // a literal that lives as long as the program and can be bound as SQLITE_STATIC.
    sqlite3_bind_text(insert, 1, executionID(i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, observation ? "git_observation" : "execution_completion", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    // Makes the statement ready for the next row. Old bindings survive a reset, but all four are
    // bound again on each pass.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  // Moves everything from the write-ahead log into the main file. copyOf copies the main file
  // alone, so rows still in the log would be missing from the copies.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

runnerprotocol::GitObservationInput observation(int i) {
  runnerprotocol::GitObservationInput o;
  o.work_uuid = workID(i);
  o.ref_name = "refs/heads/work";
  o.base_oid = std::string(40, 'a');
  // A placeholder: BM_QueueObservation overwrites it with a head that carries the event number.
  o.head_oid = std::string(40, 'c');
  o.ahead_count = 1;
  o.source = "sabrel";
  return o;
}

// A fresh copy of the size's database, so that every repetition starts
// from the same outbox.
std::string copyOf(int rows) {
  const std::string from = databaseOf(rows);
  const std::string to = benchDir() + "/work.db";
  // The empty suffix removes the database itself, since copy_file fails when the target exists.
  // The side files belong to the previous copy and must not be paired with the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix);
  std::filesystem::copy_file(from, to);
  return to;
}

// Microseconds per event of each repetition, by benchmark and size.
std::map<std::pair<std::string, int>, std::vector<double>>& samples() {
  static std::map<std::pair<std::string, int>, std::vector<double>> s;
  return s;
}

void record(const char* name, int rows, std::chrono::steady_clock::duration elapsed) {
  // A run of 5 ms over 200 events is stored as 25 microseconds.
  samples()[{name, rows}].push_back(std::chrono::duration<double, std::micro>(elapsed).count() / kEventsPerRun);
}

// The head differs per event, so that no two keys are alike.
int nextEvent() {
  // Shared by both benchmarks and all sizes and never set back, so a number is used once in the
  // whole process, whatever order the repetitions run in.
  static int next = 0;
  return next++;
}

void BM_QueueObservation(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  // Copying and opening happen before the timed loop, as does building the database the first time
  // a size is used.
  auto store = runner::state::Store::open(copyOf(rows));
  if (!store) std::abort();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kEventsPerRun; ++k) {
      const int i = nextEvent();
      auto o = observation(i);
      // Keeps the length at 40: event 1234 gives 36 times "c" and then "1234".
      o.head_oid = std::string(40 - std::to_string(i).size(), 'c') + std::to_string(i);
      if (!store->queueObservation(ctx(), executionID(i), o)) {
        state.SkipWithError("queueing failed");
        // Leaves before record, so a run that failed halfway adds no sample.
        return;
      }
    }
    record("queue", rows, std::chrono::steady_clock::now() - start);
  }
}

// The same rows written with the fewest statements: the execution's own
// sequence, the insert and the raise, in one transaction.
void BM_RawQueue(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string path = copyOf(rows);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA foreign_keys = ON");
  sqlite3_stmt *own = nullptr, *insert = nullptr, *raise = nullptr;
  sqlite3_prepare_v2(db, "SELECT observation_sequence FROM assignments WHERE runner_execution_uuid = ?", -1, &own,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
                     "VALUES (?, 'git_observation', ?, ?, '2026-01-01T00:00:00Z')",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db,
                     "UPDATE assignments SET observation_sequence = ?2, updated_at = '2026-01-01T00:00:00Z' "
                     "WHERE runner_execution_uuid = ?1 AND observation_sequence < ?2",
                     -1, &raise, nullptr);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kEventsPerRun; ++k) {
      const int i = nextEvent();
      const std::string execution = executionID(i);
      // Takes the write lock before the sequence is read, so the read, the insert and the raise
      // see one state and share one commit.
      exec(db, "BEGIN IMMEDIATE");
      sqlite3_bind_text(own, 1, execution.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(own) != SQLITE_ROW) std::abort();
      // Taken from the assignment alone; the outbox is not searched for the work's highest
      // sequence, which keeps this the lower bound. The value is read before the reset, which ends
      // access to the row.
      const int64_t sequence = sqlite3_column_int64(own, 0) + 1;
      sqlite3_reset(own);
      // The prefix keeps these keys apart from the "prefilled-" ones already in the copied
      // database.
      const std::string key = "raw-" + std::to_string(i);
      const std::string payload = "{\"work_uuid\":\"" + workID(i) + "\",\"sequence\":" + std::to_string(sequence) +
                                  ",\"idempotency_key\":\"" + key + "\",\"head_oid\":\"" + std::string(40, 'c') +
                                  "\"}";
      sqlite3_bind_text(insert, 1, execution.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      sqlite3_bind_text(raise, 1, execution.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(raise, 2, sequence);
      if (sqlite3_step(raise) != SQLITE_DONE) std::abort();
      sqlite3_reset(raise);
      exec(db, "COMMIT");
    }
    // Recorded before the statements are finalized and the database closed, so that cleanup is not
    // in the sample.
    record("raw", rows, std::chrono::steady_clock::now() - start);
  }
  sqlite3_finalize(own);
  sqlite3_finalize(insert);
  sqlite3_finalize(raise);
  sqlite3_close(db);
}

void sizes(benchmark::internal::Benchmark* b) {
  // One iteration per repetition makes each sample start from a fresh copy. Further iterations
  // would run on the same file, each finding 200 more rows than the one before.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
  for (int rows : kSizes) b->Args({rows});
}

BENCHMARK(BM_QueueObservation)->Apply(sizes);
BENCHMARK(BM_RawQueue)->Apply(sizes);

// Takes a copy, so sorting leaves the samples in their order. No samples give 0, which
// printSummary treats as missing. Seven values give the fourth; an even count averages the middle
// two, so 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printSummary() {
  std::printf("\n%8s %12s %12s %7s\n", "rows", "queue us/ev", "raw us/ev", "ratio");
  for (int rows : kSizes) {
    const double queue = median(samples()[{"queue", rows}]);
    const double raw = median(samples()[{"raw", rows}]);
    // A size without samples for both sides, for instance after a filter on the command line, gets
    // no line.
    if (queue <= 0 || raw <= 0) continue;
    std::printf("%8d %12.1f %12.1f %7.2f\n", rows, queue, raw, queue / raw);
  }
  const int first = kSizes[0];
  const int last = kSizes[std::size(kSizes) - 1];
  // A median of 30 us at 1,000 rows and 45 us at 100,000 prints as 1.50x. Without any samples the
  // quotient 0 / 0 is NaN, which fails the check below like a 0 does.
  const double queueGrowth = median(samples()[{"queue", last}]) / median(samples()[{"queue", first}]);
  const double rawGrowth = median(samples()[{"raw", last}]) / median(samples()[{"raw", first}]);
  if (queueGrowth > 0 && rawGrowth > 0) {
    std::printf("growth from %d to %d rows: queue %.2fx, raw %.2fx (target: flat)\n", first, last, queueGrowth,
                rawGrowth);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Random order spreads the sizes and both benchmarks over the whole run, so slow drift of the
  // machine does not fall on one of them.
  bench::initialize(argc, argv, bench::Interleaving::Random);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  std::error_code ignored;
  // Removed only at the end, because the repetitions share the prepared databases. The error code
  // overload keeps a failed removal from throwing.
  std::filesystem::remove_all(benchDir(), ignored);
  return 0;
}
