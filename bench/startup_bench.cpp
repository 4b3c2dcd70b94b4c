// Start-up cost: Git runs our askpass mode for every credential prompt, so
// the program must start about as fast as git itself. Measures the CPU time
// (user and system) of `--version`, the askpass answer and `runner status` (on
// a state database made first) against `git --version` in the same run, and
// prints the ratio of the medians; the minor page faults of each child are a
// counter beside. `runner status` is also set beside the sqlite3 shell
// counting one table of the same file, which is most of its work.
//
// Each repetition is a single start, and the repetitions of all commands are
// interleaved at random: a busy machine slows each command alike, and no
// command runs many times in a row. On a virtual machine a run of starts of
// one program changes what each costs (git's fall by a fifth, a larger
// program's less), so blocks of repeated starts measure the block.
//
// The program measured is a copy made as an install makes one. The file the
// linker has just written sits in the page cache in small pieces, which here
// costs each start of it about 6% more than the same bytes copied.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "ratio_reporter.h"

namespace {

constexpr int kRepetitions = 300;

// The temporary configuration and state database `runner status` reads, and
// the copy of the program that every case runs.
struct StatusHome {
  std::string dir;
  std::string binary() const { return dir + "/quarnel-sabrel"; }
  std::string config() const { return dir + "/config.json"; }
  std::string db() const { return dir + "/runner.db"; }
};

StatusHome& statusHome() {
  static StatusHome home;
  return home;
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  const char* path = getenv("PATH");
  std::vector<std::string> env{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool runChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  base::ProcessOptions p;
  p.argv = argv;
  p.env = environment(extraEnv);
  auto r = base::runProcess(base::Context::background(), p);
  return r && r->success();
}

// What the children waited for so far have used.
struct ChildUsage {
  double cpuSeconds = 0;
  long minorFaults = 0;
};

ChildUsage childUsage() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt};
}

void runOnce(benchmark::State& state, const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnv) {
  long faults = 0;
  for (auto _ : state) {
    const ChildUsage before = childUsage();
    if (!runChild(argv, extraEnv)) {
      state.SkipWithError("child failed");
      return;
    }
    const ChildUsage after = childUsage();
    state.SetIterationTime(after.cpuSeconds - before.cpuSeconds);
    faults += after.minorFaults - before.minorFaults;
  }
  state.counters["minor_faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

std::vector<std::string> statusArgv() {
  return {statusHome().binary(), "runner", "status", "--state-db", statusHome().db()};
}
std::vector<std::string> statusEnv() { return {"QUARNEL_CONFIG=" + statusHome().config()}; }

// The program's copy, an empty configuration and a state database made by a
// first `runner status`, so the timed runs open an existing database.
bool makeStatusHome() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/startup-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return false;
  statusHome().dir = dir;
  std::error_code err;
  if (!std::filesystem::copy_file(QS_BINARY_PATH, statusHome().binary(), err)) return false;
  std::ofstream(statusHome().config()) << "{}\n";
  return runChild(statusArgv(), statusEnv());
}

void BM_GitVersion(benchmark::State& s) { runOnce(s, {"git", "--version"}, {}); }
void BM_Version(benchmark::State& s) { runOnce(s, {statusHome().binary(), "--version"}, {}); }
void BM_AskPass(benchmark::State& s) {
  runOnce(s, {statusHome().binary(), "Password for 'https://example.invalid': "},
          {"TALVENDO_GIT_ASKPASS_MODE=1", "TALVENDO_GIT_ASKPASS_TOKEN=t"});
}
void BM_RunnerStatus(benchmark::State& s) { runOnce(s, statusArgv(), statusEnv()); }
void BM_SqliteShellCount(benchmark::State& s) {
  runOnce(s, {"sqlite3", statusHome().db(), "SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"}, {});
}

void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_GitVersion)->Apply(repeated);
BENCHMARK(BM_Version)->Apply(repeated);
BENCHMARK(BM_AskPass)->Apply(repeated);
BENCHMARK(BM_RunnerStatus)->Apply(repeated);
BENCHMARK(BM_SqliteShellCount)->Apply(repeated);

}  // namespace

void removeStatusHome() {
  std::error_code ignored;
  if (!statusHome().dir.empty()) std::filesystem::remove_all(statusHome().dir, ignored);
}

int main(int argc, char** argv) {
  if (!makeStatusHome()) {
    std::fprintf(stderr, "startup_bench: cannot prepare the runner status database\n");
    removeStatusHome();
    return 1;
  }
  // The labels are padded so that the ratios line up.
  bench::runWithRatios(argc, argv,
                       {bench::ratioOf("--version     / git --version", "BM_Version", "BM_GitVersion"),
                        bench::ratioOf("askpass       / git --version", "BM_AskPass", "BM_GitVersion"),
                        bench::ratioOf("runner status / git --version", "BM_RunnerStatus", "BM_GitVersion"),
                        bench::ratioOf("runner status / sqlite3 count", "BM_RunnerStatus", "BM_SqliteShellCount")},
                       bench::Interleaving::Random);
  removeStatusHome();
  return 0;
}
