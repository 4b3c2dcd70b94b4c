// The console report of a benchmark program, followed by one line per ratio
// of median real times (benchmarks run with repetitions and aggregates).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Median real time of each benchmark, by function name.
using Medians = std::map<std::string, double>;

struct Ratio {
  std::string label;
  std::function<double(const Medians&)> value;  // NaN or <= 0 is not printed
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& ratio : ratios_) {
      const double value = ratio.value(medians_);
      if (value > 0) std::printf("ratio %s: %.2f\n", ratio.label.c_str(), value);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  Medians medians_;
};

// The ratio of two medians; 0 when either is missing.
inline Ratio ratioOf(std::string label, std::string numerator, std::string denominator) {
  return {std::move(label), [numerator, denominator](const Medians& m) {
            const auto n = m.find(numerator);
            const auto d = m.find(denominator);
            return n == m.end() || d == m.end() || d->second <= 0 ? 0.0 : n->second / d->second;
          }};
}

inline void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
}

// How the repetitions of a program's benchmarks are ordered.
enum class Interleaving {
  AsDeclared,
  // At random, so that a busy machine slows each benchmark alike; a flag on
  // the command line still decides (a later flag wins).
  Random,
};

// benchmark::Initialize with the program's flags, in the order asked.
inline void initialize(int argc, char** argv, Interleaving order) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (order == Interleaving::Random) args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

// benchmark::Initialize, the run with the console table and the ratio lines,
// benchmark::Shutdown. Returns the exit status for main.
inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios,
                         Interleaving order = Interleaving::AsDeclared) {
  initialize(argc, argv, order);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
