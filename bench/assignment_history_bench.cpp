// What one assignment costs the serve as the runner's history grows. The
// serve holds the store's one connection for each of these calls, so they
// are what would grow: every store call one workspace-probe assignment
// makes from its claim to its acknowledged completion (the claim tick's
// free-slot and retry reads, the claim, the phase updates, the observation
// and its count, the evidence, the completion, the outbox flush and its
// acknowledgements, the execution heartbeat's read and the retention
// clean-up of its outbox), driven straight on the store; and the start up
// to the first claim (opening the file, the recovery read and the first
// claim tick's reads). Not covered: Git, the runtime and the control
// plane's round trips, which do not read the database.
//
// Histories: 1k and 100k finished executions (cleaned, their reports
// delivered, two each), and 1k executions with no outbox rows against the
// same with 200k delivered ones. Each repetition runs every history in a
// random order on a fresh copy of its file and takes the thread's CPU time
// per assignment; prints the medians, the spread and the ratios.
//
//   assignment_history_bench [--repetitions N] [--assignments N]
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "runner/state/store.h"
#include "state_db.h"
#include "testkit/records.h"

namespace {

const base::Context& ctx() {
  static const base::Context c = base::Context::background();
  return c;
}

struct History {
  std::string name;
  int executions;
  int outboxRows;
};

const History kHistories[] = {
    {"1k executions", 1000, 2000},
    {"100k executions", 100000, 200000},
    {"1k executions, no outbox", 1000, 0},
    {"1k executions, 200k outbox", 1000, 200000},
};

const std::string& benchDir() { return bench::scratchDir("assignment-history-bench"); }
using bench::exec;

std::string timeOf(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-01-01T%02d:%02d:%02d.1Z", i / 3600 % 24, i / 60 % 60, i % 60);
  return text;
}

// The history's file, made once.
std::string databaseOf(const History& h) {
  const std::string path = benchDir() + "/" + std::to_string(h.executions) + "-" + std::to_string(h.outboxRows) + ".db";
  if (std::filesystem::exists(path)) return path;
  {
    auto store = runner::state::Store::open(path);
    if (!store || !store->saveMeta(ctx(), {.ExecutorKey = "key-1", .RunnerInstanceUUID = "instance-1"}) ||
        !store->addRepository(ctx(), {.UUID = "repo-1", .Path = "/srv/repo-1", .Fingerprint = "fp-1"})) {
      std::abort();
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "BEGIN");
  sqlite3_stmt* assignment = nullptr;
  sqlite3_stmt* event = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO assignments (runner_execution_uuid, worktree_uuid, repository_uuid, "
                     "assignment_json, local_phase, worktree_path, head_oid, observation_sequence, "
                     "terminal_acknowledged, cleanup_state, updated_at) VALUES (?1, ?2, 'repo-1', ?3, 'completed', "
                     "'/w/' || ?2, ?4, 1, 1, 'cleaned', ?5)",
                     -1, &assignment, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, "
                     "acknowledged_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                     -1, &event, nullptr);
  for (int i = 0; i < h.executions; ++i) {
    const std::string n = std::to_string(i);
    const auto a = testkit::probeAssignment(
        {.execution = "history-" + n, .lease = "lease-h" + n, .work = "work-h" + n, .worktree = "worktree-h" + n});
    const std::string json = *base::json::encode(base::json::toValue(a));
    const std::string time = timeOf(i);
    sqlite3_bind_text(assignment, 1, a.runner_execution_uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(assignment, 2, a.worktree_uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(assignment, 3, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(assignment, 4, std::string(40, 'a').c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(assignment, 5, time.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(assignment) != SQLITE_DONE) std::abort();
    sqlite3_reset(assignment);
  }
  for (int i = 0; i < h.outboxRows; ++i) {
    const int e = i % h.executions;
    const bool observation = i % 2 == 0;
    const std::string payload =
        observation ? "{\"work_uuid\":\"work-h" + std::to_string(e) + "\",\"sequence\":" + std::to_string(i / 2 + 1) +
                          ",\"ref_name\":\"refs/heads/work\",\"head_oid\":\"" + std::string(40, 'b') + "\"}"
                    : "{\"runner_execution_uuid\":\"history-" + std::to_string(e) + "\",\"outcome\":\"completed\"}";
    const std::string key = "history-key-" + std::to_string(i);
    const std::string time = timeOf(e);
    sqlite3_bind_text(event, 1, ("history-" + std::to_string(e)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(event, 2, observation ? "git_observation" : "execution_completion", -1, SQLITE_STATIC);
    sqlite3_bind_text(event, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(event, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(event, 5, time.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(event) != SQLITE_DONE) std::abort();
    sqlite3_reset(event);
  }
  sqlite3_finalize(assignment);
  sqlite3_finalize(event);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

std::string copyOf(const History& h) {
  const std::string from = databaseOf(h);
  const std::string to = benchDir() + "/work.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix);
  std::filesystem::copy_file(from, to);
  return to;
}

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "assignment_history_bench: %s failed\n", what);
    std::abort();
  }
}

// The reads of one claim tick of a serve (a draining one's included).
void claimTick(runner::state::Store& store) {
  check(static_cast<bool>(store.pendingOutbox(ctx(), 100)), "pending outbox");
  check(static_cast<bool>(store.probeWrite(ctx())), "probe write");
  check(static_cast<bool>(store.unfinishedAssignments(ctx())), "unfinished assignments");
  check(static_cast<bool>(store.retryClaimCandidates(ctx())), "retry candidates");
}

void flush(runner::state::Store& store) {
  auto pending = store.pendingOutbox(ctx(), 100);
  check(static_cast<bool>(pending), "pending outbox");
  for (const auto& e : *pending) check(static_cast<bool>(store.acknowledgeOutbox(ctx(), e.ID)), "acknowledge");
}

// Every store call of one assignment, claim to clean-up.
void oneAssignment(runner::state::Store& store, int n) {
  const std::string id = std::to_string(n);
  const std::string execution = "execution-" + id;
  claimTick(store);
  const auto a = testkit::probeAssignment(
      {.execution = execution, .lease = "lease-" + id, .work = "work-" + id, .worktree = "worktree-" + id});
  check(static_cast<bool>(store.saveClaim(ctx(), a)), "claim");
  for (const char* phase : {"preparing", "ready"}) {
    check(static_cast<bool>(store.updateAssignment(ctx(), execution, {.Phase = phase, .WorktreePath = "/w/" + id})),
          "update");
  }
  runnerprotocol::GitObservationInput o;
  o.work_uuid = a.ticket_git_work_uuid;
  o.ref_name = a.branch_ref;
  o.base_oid = std::string(40, 'a');
  o.head_oid = std::string(40, 'a');
  o.source = "sabrel";
  check(static_cast<bool>(store.queueObservation(ctx(), execution, o)), "observation");
  check(static_cast<bool>(store.observationCount(ctx(), execution)), "observation count");
  flush(store);
  check(static_cast<bool>(store.updateAssignment(ctx(), execution, {.Phase = "running"})), "update");
  check(static_cast<bool>(store.unfinishedAssignments(ctx())), "heartbeat read");
  o.head_oid = std::string(40, 'c');
  check(static_cast<bool>(store.queueObservation(ctx(), execution, o)), "observation");
  check(static_cast<bool>(store.observationCount(ctx(), execution)), "observation count");
  check(static_cast<bool>(store.saveValidationEvidence(ctx(), execution, {})), "evidence");
  check(static_cast<bool>(store.updateAssignment(ctx(), execution, {.Phase = "verifying"})), "update");
  check(static_cast<bool>(store.assignment(ctx(), execution)), "read");
  runnerprotocol::ExecutionCompleteInput c;
  c.runner_instance_uuid = "instance-1";
  c.runner_execution_uuid = execution;
  c.workspace_lease_uuid = a.workspace_lease_uuid;
  c.outcome = "completed";
  c.head_oid = std::string(40, 'c');
  check(static_cast<bool>(store.queueCompletion(ctx(), execution, c)), "completion");
  check(static_cast<bool>(store.updateAssignment(ctx(), execution, {.Phase = "completed"})), "update");
  flush(store);
  check(static_cast<bool>(store.updateAssignment(
            ctx(), execution, {.Phase = "completed", .CleanupState = "retained", .TerminalAcknowledged = true})),
        "acknowledged");
  check(static_cast<bool>(store.assignmentForWorktree(ctx(), a.ticket_git_work_uuid, a.worktree_uuid)), "janitor read");
  check(static_cast<bool>(store.minimizeRetentionOutbox(ctx(), execution)), "minimize");
  check(static_cast<bool>(store.updateAssignment(ctx(), execution, {.Phase = "completed", .CleanupState = "cleaned"})),
        "cleaned");
}

struct Sample {
  double perAssignment = 0;  // seconds of CPU
  double startup = 0;
};

Sample measure(const History& h, int assignments) {
  const std::string path = copyOf(h);
  Sample s;
  const double start = threadCPU();
  auto store = runner::state::Store::open(path);
  check(static_cast<bool>(store), "open");
  check(static_cast<bool>(store->meta(ctx())), "meta");
  check(static_cast<bool>(store->recoverableAssignments(ctx())), "recovery read");
  claimTick(*store);
  s.startup = threadCPU() - start;
  const double before = threadCPU();
  for (int i = 0; i < assignments; ++i) oneAssignment(*store, i);
  s.perAssignment = (threadCPU() - before) / assignments;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 9;
  int assignments = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--repetitions") repetitions = std::atoi(argv[i + 1]);
    if (arg == "--assignments") assignments = std::atoi(argv[i + 1]);
  }
  for (const auto& h : kHistories) databaseOf(h);
  std::map<std::string, std::vector<double>> per, startup;
  std::mt19937 order(42);
  std::vector<const History*> histories;
  for (const auto& h : kHistories) histories.push_back(&h);
  for (int r = 0; r < repetitions; ++r) {
    std::shuffle(histories.begin(), histories.end(), order);
    for (const History* h : histories) {
      const Sample s = measure(*h, assignments);
      per[h->name].push_back(s.perAssignment * 1e6);
      startup[h->name].push_back(s.startup * 1e6);
    }
  }
  std::printf("%-28s %14s %18s %14s %18s\n", "history", "us/assignment", "(min-max)", "start-up us", "(min-max)");
  for (const auto& h : kHistories) {
    const auto& a = per[h.name];
    const auto& b = startup[h.name];
    std::printf("%-28s %14.1f %8.1f-%-9.1f %14.1f %8.1f-%-9.1f\n", h.name.c_str(), median(a),
                *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()), median(b),
                *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()));
  }
  // Each ratio is the median of the repetitions' own ratios: one
  // repetition runs both histories, so a busy moment slows both alike.
  auto ratio = [&](const std::map<std::string, std::vector<double>>& m, const std::string& n, const std::string& d) {
    std::vector<double> rs;
    for (size_t i = 0; i < m.at(n).size(); ++i) rs.push_back(m.at(n)[i] / m.at(d)[i]);
    return std::make_pair(
        median(rs), std::make_pair(*std::min_element(rs.begin(), rs.end()), *std::max_element(rs.begin(), rs.end())));
  };
  const std::pair<const char*, const char*> pairs[] = {{"100k executions", "1k executions"},
                                                       {"1k executions, 200k outbox", "1k executions, no outbox"}};
  for (const auto& [n, d] : pairs) {
    const auto a = ratio(per, n, d);
    const auto s = ratio(startup, n, d);
    std::printf("ratio assignment CPU %s / %s: %.2f (%.2f-%.2f); start-up to first claim: %.2f (%.2f-%.2f)\n", n, d,
                a.first, a.second.first, a.second.second, s.first, s.second.first, s.second.second);
  }
  std::printf("(target: assignment CPU ratios at most 1.3)\n");
  std::error_code ignored;
  std::filesystem::remove_all(benchDir(), ignored);
  return 0;
}
