// Start-up cost: Git runs our askpass mode for every credential prompt, so
// the program must start about as fast as git itself. Times `--version` and
// the askpass answer against `git --version` in the same run and prints the
// ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdlib.h>

#include "base/process.h"

namespace {

void runOnce(benchmark::State& state, std::vector<std::string> argv, std::vector<std::string> extraEnv) {
  base::ProcessOptions p;
  p.argv = std::move(argv);
  p.env = std::vector<std::string>{std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  p.env->insert(p.env->end(), extraEnv.begin(), extraEnv.end());
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    auto r = base::runProcess(ctx, p);
    if (!r || !r->success()) {
      state.SkipWithError("child failed");
      return;
    }
  }
}

void BM_GitVersion(benchmark::State& s) { runOnce(s, {"git", "--version"}, {}); }
void BM_Version(benchmark::State& s) { runOnce(s, {QS_BINARY_PATH, "--version"}, {}); }
void BM_AskPass(benchmark::State& s) {
  runOnce(s, {QS_BINARY_PATH, "Password for 'https://example.invalid': "},
          {"TALVENDO_GIT_ASKPASS_MODE=1", "TALVENDO_GIT_ASKPASS_TOKEN=t"});
}

BENCHMARK(BM_GitVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Version)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_AskPass)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Collects the mean real time of each benchmark for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double git = times_["BM_GitVersion/min_time:1.000"];
    if (git <= 0) return;
    std::printf("ratio --version / git --version: %.2f\n", times_["BM_Version/min_time:1.000"] / git);
    std::printf("ratio askpass / git --version:   %.2f\n", times_["BM_AskPass/min_time:1.000"] / git);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
