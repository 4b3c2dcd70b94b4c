// What the state database's check beside a serve costs: one cold pass over
// a large file (QS_INTEGRITY_BENCH_MIB of delivered reports, 1024 by
// default) at the serve's pace (5% of one core), with its wall time, CPU
// time and bytes read, against the sqlite3 shell's unpaced quick_check of
// the same cold file. Each pass starts with the file's pages dropped from
// the page cache. The figures go with the README's words on the check.
//
//   integrity_check_bench [benchmark flags] [--benchmark_filter=Paced]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "runner/state/integrity_watch.h"
#include "runner/state/store.h"
#include "state_db.h"

extern char** environ;

namespace {

constexpr double kMiB = 1 << 20;

int64_t targetMiB() {
  const char* text = std::getenv("QS_INTEGRITY_BENCH_MIB");
  const int64_t mib = text != nullptr ? std::atoll(text) : 0;
  return mib > 0 ? mib : 1024;
}

// A state database of about targetMiB() of delivered reports, made once.
const std::string& database() {
  static const std::string path = [] {
    const std::string p = bench::scratchDir("integrity-check-bench") + "/runner.db";
    {
      auto store = runner::state::Store::open(p);
      if (!store) std::abort();
    }
    // About 1.4 kB a report with its indexes.
    bench::addDeliveredReports(p, "execution-1", static_cast<int>(targetMiB() * 1024 * 1024 / 1400));
    return p;
  }();
  return path;
}

double fileMiB() { return static_cast<double>(std::filesystem::file_size(database())) / kMiB; }

void PacedCheckCold(benchmark::State& state) {
  const std::string& path = database();
  auto store = runner::state::Store::open(path);
  if (!store) std::abort();
  const double share = runner::state::IntegrityWatchOptions{}.cpuShare;
  runner::state::IntegrityCheckCost cost;
  double wall = 0;
  for (auto _ : state) {
    bench::evict(path);
    const auto start = std::chrono::steady_clock::now();
    auto found = store->findDamage(base::Context::background(), {.cpuShare = share}, &cost);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!found || found->has_value()) state.SkipWithError("the check did not pass");
  }
  state.counters["file_MiB"] = fileMiB();
  state.counters["read_MiB"] = static_cast<double>(cost.bytesRead) / kMiB;
  state.counters["cpu_s"] = std::chrono::duration<double>(cost.cpu).count();
  state.counters["paused_s"] = std::chrono::duration<double>(cost.paused).count();
  state.counters["cpu_s_per_GiB"] = state.counters["cpu_s"] * 1024 / fileMiB();
  state.counters["s_per_GiB"] = wall * 1024 / fileMiB();
}
BENCHMARK(PacedCheckCold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The raw tool: the shell's quick_check, unpaced, on the same cold file.
void ShellQuickCheckCold(benchmark::State& state) {
  const std::string& path = database();
  double cpu = 0;
  for (auto _ : state) {
    bench::evict(path);
    const char* argv[] = {"sqlite3", path.c_str(), "PRAGMA quick_check;", nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || status != 0) state.SkipWithError("sqlite3 failed");
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  state.counters["file_MiB"] = fileMiB();
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(ShellQuickCheckCold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
