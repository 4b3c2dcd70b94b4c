// Runs a program's benchmarks with the console output and then prints its
// summary lines (rates, ratios) from the real time of each benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Real time per iteration of each benchmark, by function name, in the
// benchmark's own unit.
using Times = std::map<std::string, double>;

// The time of the benchmark named; 0 when it did not run.
inline double timeOf(const Times& times, const std::string& name) {
  const auto it = times.find(name);
  return it == times.end() ? 0.0 : it->second;
}

// benchmark::Initialize, the run, summary(times) after the console table,
// benchmark::Shutdown. Returns the exit status for main.
inline int runWithSummary(int argc, char** argv, std::function<void(const Times&)> summary) {
  class Reporter : public benchmark::ConsoleReporter {
   public:
    explicit Reporter(std::function<void(const Times&)> summary) : summary_(std::move(summary)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
      ConsoleReporter::Finalize();
      summary_(times_);
    }

   private:
    std::function<void(const Times&)> summary_;
    Times times_;
  };
  benchmark::Initialize(&argc, argv);
  Reporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
