// `runner status` and `runner repositories list` as a runner's state grows:
// on state databases of 1k, 10k and 100k repositories and assignments, the
// CPU time (user and system) and the peak memory of each command against the
// sqlite3 shell running the same SELECTs with -json on the same file; and
// status beside 400k delivered reports (about 590 MB), warm and cold, with
// its CPU against the same status without them and against `status --check`,
// which reads the whole file. Each
// benchmark runs the two in alternating pairs (which goes first alternates
// too) and reports the median of the pairs' CPU ratios, so a busy machine
// slows both alike. Both write to /dev/null.
//
//   state_listing_bench [benchmark flags] [binary]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "runner/state/store.h"
#include "state_db.h"
#include "testkit/records.h"

extern char** environ;

namespace {

constexpr int kSizes[] = {1000, 10000, 100000};

// The statements the commands run, as the store writes them.
constexpr const char* kRepositoriesSQL =
    "SELECT repository_uuid, canonical_path, repository_fingerprint, delivery_binding_key, delivery_remote, "
    "created_at, updated_at FROM repositories ORDER BY repository_uuid";
constexpr const char* kStatusSQL =
    "SELECT executor_key, organization_uuid, runner_group_uuid, runner_instance_uuid, drain_requested, "
    "drain_reason, control_token FROM runner_meta WHERE singleton = 1; "
    "SELECT repository_uuid, canonical_path, repository_fingerprint, delivery_binding_key, delivery_remote, "
    "created_at, updated_at FROM repositories ORDER BY repository_uuid; "
    "SELECT assignment_json, local_phase, worktree_path, head_oid, observation_sequence, terminal_acknowledged, "
    "cleanup_state, last_error_code, validation_evidence_json, updated_at FROM assignments "
    "WHERE cleanup_state <> 'cleaned' ORDER BY updated_at; "
    "SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL";

const std::string& benchDir() {
  static const std::string dir = [] {
    const std::string d = bench::scratchDir("state-listing-bench");
    std::ofstream(d + "/config.json") << "{}\n";
    return d;
  }();
  return dir;
}

using bench::exec;

// A state database with rows repositories and as many assignments (one in
// ten cleaned, so status leaves it out), made once per size.
std::string databaseOf(int rows) {
  const std::string path = benchDir() + "/runner-" + std::to_string(rows) + ".db";
  if (std::filesystem::exists(path)) return path;
  {
    auto store = runner::state::Store::open(path);
    if (!store || !store->saveMeta(base::Context::background(), {.ExecutorKey = "key-1", .RunnerInstanceUUID = "i-1"})) {
      std::abort();
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "BEGIN");
  sqlite3_stmt* repo = nullptr;
  sqlite3_stmt* assignment = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO repositories (repository_uuid, canonical_path, repository_fingerprint, created_at, "
                     "updated_at) VALUES (?1, '/srv/repositories/' || ?1, 'fingerprint-' || ?1, ?2, ?2)",
                     -1, &repo, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO assignments (runner_execution_uuid, worktree_uuid, repository_uuid, "
                     "assignment_json, local_phase, worktree_path, head_oid, observation_sequence, cleanup_state, "
                     "updated_at) VALUES (?1, ?2, 'repo-1', ?3, 'completed', '/w/' || ?2, ?4, 3, ?5, ?6)",
                     -1, &assignment, nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string time = "2026-01-01T00:00:00." + std::string(9 - std::min<size_t>(9, n.size()), '0') + n + "Z";
    sqlite3_bind_text(repo, 1, ("repository-" + n).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(repo, 2, time.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(repo) != SQLITE_DONE) std::abort();
    sqlite3_reset(repo);

    const auto a = testkit::probeAssignment(
        {.execution = "execution-" + n, .lease = "lease-" + n, .work = "work-" + n, .worktree = "worktree-" + n});
    const std::string json = *base::json::encode(base::json::toValue(a));
    sqlite3_bind_text(assignment, 1, a.runner_execution_uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(assignment, 2, a.worktree_uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(assignment, 3, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(assignment, 4, std::string(40, 'a').c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(assignment, 5, i % 10 == 0 ? "cleaned" : "retained", -1, SQLITE_STATIC);
    sqlite3_bind_text(assignment, 6, time.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(assignment) != SQLITE_DONE) std::abort();
    sqlite3_reset(assignment);
  }
  sqlite3_finalize(repo);
  sqlite3_finalize(assignment);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return path;
}

// The database of 1k rows with `reports` delivered reports added. Status
// prints only the count of pending ones.
std::string databaseWithReports(int reports) {
  const std::string path = benchDir() + "/runner-1000-reports-" + std::to_string(reports) + ".db";
  if (std::filesystem::exists(path)) return path;
  std::filesystem::copy_file(databaseOf(1000), path);
  bench::addDeliveredReports(path, "execution-1", reports);
  return path;
}

// The program measured: the one built beside the benchmark, or the one named
// after the benchmark's own flags (a release build measures what users run).
std::string& binaryPath() {
  static std::string path = QS_BINARY_PATH;
  return path;
}

struct Usage {
  double cpuSeconds = 0;
  double peakMB = 0;
  double wallSeconds = 0;
};

// Runs argv with stdout on /dev/null and returns its usage. The peak comes
// from /usr/bin/time, which starts argv from its own small process: a child
// of ours would count our memory as its peak.
Usage run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const std::string peakFile = benchDir() + "/peak";
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  timed.insert(timed.end(), argv.begin(), argv.end());
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : timed) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const auto started = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&files);
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "state_listing_bench: %s failed\n", argv[0].c_str());
    std::abort();
  }
  double peakKB = 0;
  std::ifstream(peakFile) >> peakKB;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(u.ru_utime) + seconds(u.ru_stime), peakKB / 1024.0,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
  double ours = 0, shell = 0, ratio = 0, oursMB = 0, shellMB = 0;
  std::vector<double> oursCPU;  // each pair's, in order
};
std::map<std::string, Figures>& results() {
  static std::map<std::string, Figures> r;
  return r;
}

// One iteration is one pair: ours and the shell, in alternating order. On a
// cold file (each run after its pages were dropped) the figures are wall
// times instead of CPU times: the reads' waiting is the cost.
void comparePairs(benchmark::State& state, const std::string& label, const std::vector<std::string>& command,
                  const char* sql, const std::string& db, bool cold = false) {
  std::vector<std::string> ours = {binaryPath()};
  ours.insert(ours.end(), command.begin(), command.end());
  ours.insert(ours.end(), {"--state-db", db});
  const std::vector<std::string> shell = {"sqlite3", "-json", db, sql};
  const char* path = getenv("PATH");
  const std::vector<std::string> env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                        "QUARNEL_CONFIG=" + benchDir() + "/config.json"};
  std::vector<double> oursCPU, shellCPU, ratios;
  double oursMB = 0, shellMB = 0;
  auto measure = [&](const std::vector<std::string>& argv) {
    if (cold) bench::evict(db);
    Usage u = run(argv, env);
    if (cold) u.cpuSeconds = u.wallSeconds;
    return u;
  };
  for (auto _ : state) {
    Usage a, b;
    if (oursCPU.size() % 2 == 0) {
      a = measure(ours);
      b = measure(shell);
    } else {
      b = measure(shell);
      a = measure(ours);
    }
    state.SetIterationTime(a.cpuSeconds);
    oursCPU.push_back(a.cpuSeconds);
    shellCPU.push_back(b.cpuSeconds);
    ratios.push_back(b.cpuSeconds > 0 ? a.cpuSeconds / b.cpuSeconds : 0);
    oursMB = std::max(oursMB, a.peakMB);
    shellMB = std::max(shellMB, b.peakMB);
  }
  Figures f{median(oursCPU) * 1e3, median(shellCPU) * 1e3, median(ratios), oursMB, shellMB, oursCPU};
  state.counters["cpu_ratio"] = f.ratio;
  state.counters["peak_MB"] = f.oursMB;
  state.counters["shell_peak_MB"] = f.shellMB;
  results()[label + " " + std::to_string(state.range(0))] = f;
}

std::string rowsDB(benchmark::State& s) { return databaseOf(static_cast<int>(s.range(0))); }
void BM_RunnerStatus(benchmark::State& s) {
  comparePairs(s, "runner status", {"runner", "status"}, kStatusSQL, rowsDB(s));
}
void BM_RepositoriesList(benchmark::State& s) {
  comparePairs(s, "runner repositories list", {"runner", "repositories", "list"}, kRepositoriesSQL, rowsDB(s));
}
// Status of 1k rows beside range(0) delivered reports, warm and cold.
void BM_RunnerStatusReports(benchmark::State& s) {
  comparePairs(s, "status, delivered reports", {"runner", "status"}, kStatusSQL,
               databaseWithReports(static_cast<int>(s.range(0))));
}
// What the status cost when it checked the whole file first.
void BM_RunnerStatusCheckReports(benchmark::State& s) {
  comparePairs(s, "status --check, reports", {"runner", "status", "--check"}, kStatusSQL,
               databaseWithReports(static_cast<int>(s.range(0))));
}
void BM_RunnerStatusReportsCold(benchmark::State& s) {
  comparePairs(s, "status, reports, cold", {"runner", "status"}, kStatusSQL,
               databaseWithReports(static_cast<int>(s.range(0))), /*cold=*/true);
}

// Fewer pairs where each run takes long.
void sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime();
  for (int rows : kSizes) b->Args({rows});
}

BENCHMARK(BM_RunnerStatus)->Apply(sizes)->Iterations(9);
BENCHMARK(BM_RepositoriesList)->Apply(sizes)->Iterations(9);
constexpr int kReports = 400000;
BENCHMARK(BM_RunnerStatusReports)->Unit(benchmark::kMillisecond)->UseManualTime()->Arg(0)->Arg(kReports)->Iterations(9);
BENCHMARK(BM_RunnerStatusCheckReports)->Unit(benchmark::kMillisecond)->UseManualTime()->Arg(kReports)->Iterations(5);
BENCHMARK(BM_RunnerStatusReportsCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Arg(kReports)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) binaryPath() = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-26s %7s %10s %10s %7s %9s %9s\n", "command", "rows", "CPU ms", "shell ms", "ratio", "peak MB",
              "shell MB");
  for (const char* label : {"runner status", "runner repositories list"}) {
    for (int rows : kSizes) {
      const auto it = results().find(std::string(label) + " " + std::to_string(rows));
      if (it == results().end()) continue;
      const Figures& f = it->second;
      std::printf("%-26s %7d %10.1f %10.1f %7.2f %9.1f %9.1f\n", label, rows, f.ours, f.shell, f.ratio, f.oursMB,
                  f.shellMB);
    }
  }
  for (const char* label : {"status, delivered reports", "status --check, reports", "status, reports, cold"}) {
    for (int reports : {0, kReports}) {
      const auto it = results().find(std::string(label) + " " + std::to_string(reports));
      if (it == results().end()) continue;
      const Figures& f = it->second;
      std::printf("%-26s %7d %10.1f %10.1f %7.2f %9.1f %9.1f\n", label, reports, f.ours, f.shell, f.ratio, f.oursMB,
                  f.shellMB);
    }
  }
  std::printf(
      "(ratio: median of the pairs' CPU ratios, wall times on a cold file; target at most 2, with peak "
      "memory flat across sizes)\n");
  // The two files' runs are not interleaved: the i-th of each are set side
  // by side.
  const auto without = results().find("status, delivered reports 0");
  const auto with = results().find("status, delivered reports " + std::to_string(kReports));
  if (without != results().end() && with != results().end()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(without->second.oursCPU.size(), with->second.oursCPU.size()); ++i) {
      ratios.push_back(with->second.oursCPU[i] / without->second.oursCPU[i]);
    }
    std::error_code ignored;
    const auto bytes = std::filesystem::file_size(databaseWithReports(kReports), ignored);
    std::printf("ratio status CPU with %d delivered reports (%.0f MB) / without: %.2f (%.2f-%.2f)\n", kReports,
                static_cast<double>(bytes) / 1e6, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(benchDir(), ignored);
  return 0;
}
