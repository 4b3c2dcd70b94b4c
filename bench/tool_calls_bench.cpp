// Tool calls of one session through a real session's socket, each call on
// its own connection as the protocol has it, in the same run:
// - a lone client's workspace.read_file of a 45-byte file against a minimal
//   one-thread server making the same checks (framing, strict decoding,
//   token, replay guard, then the executor's policy gate and read): what a
//   single call costs beyond what it must;
// - workspace.list_files of a directory of 2,000 files (a call of some
//   milliseconds) by 1, 2, 4, 8 and 16 clients at once, against the same
//   tool called directly by as many threads (the raw equivalent, which
//   scales with the cores).
// Prints the round trip's ratio to the minimal server, the calls per second
// of the listing through the server and directly, their ratio, and how the
// server's rate grows with the clients.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line_server.h"
#include "ratio_reporter.h"
#include "runnertools/executor.h"
#include "runnertools/session.h"
#include "unix_round_trip.h"

namespace {

constexpr int kEntries = 2000;  // the policy's default listing bound
constexpr const char* kArguments = R"({"path":"list"})";
constexpr std::string_view kSmallFile = "forty-five bytes that a lone client reads...\n";
static_assert(kSmallFile.size() == 45);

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
  std::unique_ptr<bench::MinimalServer> minimal;
  std::atomic<uint64_t> nextRequest = 0;

  std::string request(std::string_view tool, std::string_view arguments) {
    return R"({"protocol_version":"runner-local-tools-v2","request_id":"r)" + std::to_string(++nextRequest) +
           R"(","authorization":")" + session->authorization() + R"(","tool_name":")" + std::string(tool) +
           R"(","arguments":)" + std::string(arguments) + "}\n";
  }
  std::string listRequest() { return request("workspace.list_files", kArguments); }
  std::string readRequest() { return request("workspace.read_file", R"({"path":"small.txt"})"); }
  std::string minimalPath() const { return dir + "/minimal.sock"; }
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
  std::ofstream(workspace + "/small.txt") << kSmallFile;
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  policy.AllowedTools = {{"workspace.list_files", true}, {"workspace.read_file", true}};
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
  f.minimal = std::make_unique<bench::MinimalServer>(f.minimalPath(), f.session->authorization(), f.executor);
  return true;
}

void tearDown() {
  Fixture& f = fixture();
  f.minimal.reset();
  if (f.session) (void)f.session->close();
  std::error_code ignored;
  if (!f.dir.empty()) std::filesystem::remove_all(f.dir, ignored);
}

// Times a lone client's workspace.read_file calls through the server at
// socketPath.
void readFileRoundTrips(benchmark::State& state, const std::string& socketPath) {
  for (auto _ : state) {
    const std::string answer = bench::roundTrip(socketPath, fixture().readRequest());
    if (answer.find(R"("success":true)") == std::string::npos) {
      state.SkipWithError("the read_file call failed");
      return;
    }
  }
}

void BM_ReadFileThroughServer(benchmark::State& state) { readFileRoundTrips(state, fixture().session->socketPath()); }

void BM_ReadFileMinimalServer(benchmark::State& state) { readFileRoundTrips(state, fixture().minimalPath()); }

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
  for (int n : {1, 2, 4, 8, 16}) b->Threads(n);
}

BENCHMARK(BM_ReadFileThroughServer)->Apply(bench::repeated);
BENCHMARK(BM_ReadFileMinimalServer)->Apply(bench::repeated);
BENCHMARK(BM_ListFilesThroughServer)->Apply(clients);
BENCHMARK(BM_ListFilesDirect)->Apply(clients);

constexpr int kManyClients = 8;

// The console table and the round trip's ratio, then one line per client
// count with the median calls per second of the server and of the direct
// calls, and the ratio of many clients to one.
class RateReporter : public bench::RatioReporter {
 public:
  RateReporter()
      : RatioReporter({bench::ratioOf("lone client's read_file round trip / minimal server with the same checks",
                                      "BM_ReadFileThroughServer", "BM_ReadFileMinimalServer")}) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[run.threads][run.run_name.function_name] = rate->second.value;
    }
    RatioReporter::ReportRuns(runs);
  }

  void Finalize() override {
    RatioReporter::Finalize();
    const double single = rateOf(1, "BM_ListFilesThroughServer");
    if (const double many = rateOf(kManyClients, "BM_ListFilesThroughServer"); single > 0 && many > 0) {
      std::printf("ratio list_files through the server, %d clients / 1 client: %.2f\n", kManyClients, many / single);
    }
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
  bench::initialize(argc, argv, bench::Interleaving::Random);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tearDown();
  return 0;
}
