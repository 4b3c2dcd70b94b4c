// The command sandbox's own cost: /bin/true through the runner (validation,
// scratch directory, prlimit and bubblewrap with the full argument vector,
// the outer control group switch on) against plain bubblewrap running
// /bin/true with the same namespaces and a minimal file system, in the same
// run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/process.h"
#include "ratio_reporter.h"
#include "runnertools/command_sandbox.h"

namespace {

struct Fixture {
  std::string dir;
  std::string workspace;
  std::unique_ptr<runnertools::SandboxCommandRunner> runner;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool setUp() {
  Fixture& f = fixture();
  const char* tmp = ::getenv("TMPDIR");
  f.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/sandbox-bench-XXXXXX";
  if (::mkdtemp(f.dir.data()) == nullptr) return false;
  f.workspace = f.dir + "/ws";
  std::filesystem::create_directories(f.workspace);
  runnertools::SandboxConfig config = runnertools::defaultSandboxConfig();
  config.OuterCgroupEnforced = true;
  const char* path = ::getenv("PATH");
  auto runner = runnertools::SandboxCommandRunner::create(runnertools::findSandboxHelpers(path ? path : ""),
                                                          std::string(runnertools::kBubblewrapBackend), config);
  if (!runner) {
    std::fprintf(stderr, "sandbox_bench: %s\n", runner.error().text().c_str());
    return false;
  }
  f.runner = std::make_unique<runnertools::SandboxCommandRunner>(std::move(*runner));
  return true;
}

void BM_SandboxRunnerTrue(benchmark::State& state) {
  runnertools::CommandSpec spec;
  spec.Argv = {"/bin/true"};
  spec.WorkspaceRoot = fixture().workspace;
  spec.Timeout = std::chrono::seconds(30);
  spec.MaxOutputBytes = 4096;
  for (auto _ : state) {
    auto outcome = fixture().runner->Run(base::Context::background(), spec);
    if (outcome.error || outcome.result.ExitCode != 0) {
      state.SkipWithError("the sandboxed /bin/true failed");
      return;
    }
  }
}

void BM_PlainBubblewrapTrue(benchmark::State& state) {
  base::ProcessOptions p;
  p.argv = {"bwrap",
            "--unshare-user",
            "--unshare-pid",
            "--unshare-ipc",
            "--unshare-uts",
            "--unshare-net",
            "--die-with-parent",
            "--new-session",
            "--ro-bind",
            "/usr",
            "/usr",
            "--ro-bind-try",
            "/bin",
            "/bin",
            "--ro-bind-try",
            "/lib",
            "/lib",
            "--ro-bind-try",
            "/lib64",
            "/lib64",
            "--proc",
            "/proc",
            "--dev",
            "/dev",
            "--bind",
            fixture().workspace,
            "/workspace",
            "--chdir",
            "/workspace",
            "/bin/true"};
  for (auto _ : state) {
    auto r = base::runProcess(base::Context::background(), p);
    if (!r || !r->success()) {
      state.SkipWithError("plain bwrap failed");
      return;
    }
  }
}

BENCHMARK(BM_SandboxRunnerTrue)->Apply(bench::repeated);
BENCHMARK(BM_PlainBubblewrapTrue)->Apply(bench::repeated);

}  // namespace

int main(int argc, char** argv) {
  const bool ready = setUp();
  if (ready) {
    bench::runWithRatios(argc, argv,
                         {bench::ratioOf("sandbox runner /bin/true / plain bwrap /bin/true", "BM_SandboxRunnerTrue",
                                         "BM_PlainBubblewrapTrue")});
  }
  std::error_code ignored;
  if (!fixture().dir.empty()) std::filesystem::remove_all(fixture().dir, ignored);
  return ready ? 0 : 1;
}
