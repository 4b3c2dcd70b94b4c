// Short tool calls of one session side by side: workspace.list_files of a
// directory of 2,000 files through a real session's socket by 1, 2, 4 and
// 16 clients at once, each call on its own connection as the protocol has
// it, against the same tool called directly by as many threads (the raw
// equivalent, which scales with the cores). Prints the calls per second of
// both, their ratio, and how the server's rate grows with the clients.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "runnertools/executor.h"
#include "runnertools/session.h"
#include "unix_round_trip.h"

namespace {

constexpr int kEntries = 2000;  // the policy's default listing bound
constexpr const char* kArguments = R"({"path":"list"})";

class NoCommands final : public runnertools::CommandRunner {
 public:
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec&) const override {
    return {{}, runnertools::commandRunnerError("command_invalid", "no commands in this benchmark")};
  }
};

struct Fixture {
  std::string dir;
  std::unique_ptr<runnertools::Session> session;
  std::shared_ptr<runnertools::Executor> executor;
  std::atomic<uint64_t> nextRequest = 0;

  std::string listRequest() {
    return R"({"protocol_version":"runner-local-tools-v2","request_id":"r)" + std::to_string(++nextRequest) +
           R"(","authorization":")" + session->authorization() +
           R"(","tool_name":"workspace.list_files","arguments":)" + kArguments + "}\n";
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool setUp() {
  Fixture& f = fixture();
  const char* tmp = ::getenv("TMPDIR");
  f.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tool-calls-bench-XXXXXX";
  if (::mkdtemp(f.dir.data()) == nullptr) return false;
  const std::string workspace = f.dir + "/ws";
  std::filesystem::create_directories(workspace + "/list");
  for (int i = 0; i < kEntries; ++i) std::ofstream(workspace + "/list/file-" + std::to_string(i) + ".txt") << i;
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  policy.AllowedTools = {{"workspace.list_files", true}};
  auto session =
      runnertools::Session::start(base::Context::background(), {.ControlRoot = f.dir + "/control",
                                                                .ExecutionIdentity = "bench",
                                                                .WorkspaceRoot = workspace,
                                                                .Policy = policy,
                                                                .CommandRunner = std::make_shared<NoCommands>()});
  auto executor = runnertools::Executor::create(workspace, nullptr, policy);
  if (!session || !executor) return false;
  f.session = std::move(*session);
  f.executor = std::move(*executor);
  return true;
}

void tearDown() {
  Fixture& f = fixture();
  if (f.session) (void)f.session->close();
  std::error_code ignored;
  if (!f.dir.empty()) std::filesystem::remove_all(f.dir, ignored);
}

void BM_ListFilesThroughServer(benchmark::State& state) {
  for (auto _ : state) {
    const std::string answer = bench::roundTrip(fixture().session->socketPath(), fixture().listRequest());
    if (answer.find(R"("success":true)") == std::string::npos) {
      state.SkipWithError("the tool call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListFilesDirect(benchmark::State& state) {
  for (auto _ : state) {
    auto result = fixture().executor->execute(base::Context::background(), "workspace.list_files", kArguments);
    if (!result || (*result)["count"] != kEntries) {
      state.SkipWithError("the tool failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void clients(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  for (int n : {1, 2, 4, 16}) b->Threads(n);
}

BENCHMARK(BM_ListFilesThroughServer)->Apply(clients);
BENCHMARK(BM_ListFilesDirect)->Apply(clients);

// The console table, then one line per client count with the median calls
// per second of the server and of the direct calls.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[run.threads][run.run_name.function_name] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const double single = rateOf(1, "BM_ListFilesThroughServer");
    for (const auto& [threads, rates] : rates_) {
      const double server = rateOf(threads, "BM_ListFilesThroughServer");
      const double direct = rateOf(threads, "BM_ListFilesDirect");
      std::printf("%2d clients: %8.0f calls/s through the server, %8.0f called directly", threads, server, direct);
      if (direct > 0) std::printf(", ratio server / direct %.2f", server / direct);
      if (single > 0) std::printf(", %.2fx the server's single client", server / single);
      std::printf("\n");
    }
  }

 private:
  double rateOf(int threads, const std::string& name) const {
    const auto byThreads = rates_.find(threads);
    if (byThreads == rates_.end()) return 0;
    const auto rate = byThreads->second.find(name);
    return rate == byThreads->second.end() ? 0 : rate->second;
  }

  std::map<int, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!setUp()) {
    std::fprintf(stderr, "tool_calls_bench: cannot prepare the workspace and session\n");
    tearDown();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tearDown();
  return 0;
}
