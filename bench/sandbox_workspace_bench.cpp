// The sandbox workspace's cost against the raw tools: unpacking a 100 MB
// archive of 2,000 files against `unzip -q` of the same archive, and
// packaging a result commit against `git bundle create` of the same commit,
// all in the same run. Prints both ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "bench_report.h"
#include "sandboxworkspace/git.h"
#include "sandboxworkspace/unpack.h"

namespace {

// Times each workspace operation beside a raw command that does the same job on the same data,
// then prints how many times longer it took. Both sides share one fixture, built on first use: an
// archive with its digest, the unpacked tree, and a repository holding an input commit and a
// result commit. The unpack pair reads the archive; the packaging pair needs the recorded commits.
// A command or workspace call that fails during that setup aborts the program, since later steps
// build on earlier ones.
constexpr int kFiles = 2000;
constexpr int kFileBytes = 50000;

const base::Context& ctx() {
  static const base::Context c = base::Context::background();
  return c;
}

// Waits for the command and returns its standard output. A failed start or an unsuccessful exit
// aborts, so callers use the output unchecked and no failed command is timed as a fast one.
std::string run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions options;
  options.argv = std::move(argv);
  options.stdinData = std::move(input);
  auto result = base::runProcess(ctx(), options);
  if (!result || !result->success()) {
    std::fprintf(stderr, "%s failed: %s\n", options.argv[0].c_str(), result ? result->stderrData.c_str() : "");
    std::abort();
  }
  return result->stdoutData;
}

// One archive and one recorded repository for the whole run, removed at exit.
struct Fixture {
  std::filesystem::path dir;
  std::string archive;
  std::string digest;
  std::string workspace;
  sandboxworkspace::Git git;
  int counter = 0;

  Fixture() {
    char pattern[] = "/tmp/qs-sandbox-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    archive = (dir / "upload.zip").string();
    // Random bytes hardly compress, so the archive stays near 100 MB even though it is deflated.
    // The modulus spreads the files over 40 directories of 50: i = 41 becomes src/d1/f41.bin.
    run({"python3", "-c",
         "import os, sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for i in range(int(sys.argv[2])):\n"
         "        z.writestr('src/d%d/f%d.bin' % (i % 40, i), os.urandom(int(sys.argv[3])))\n",
         archive, std::to_string(kFiles), std::to_string(kFileBytes)});
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
    digest = run({"sha256sum", archive}).substr(0, 64);
    workspace = (dir / "workspace").string();
    std::filesystem::create_directory(workspace);
    if (!sandboxworkspace::unpack(archive, digest, workspace, {})) std::abort();
    git.GitDir = (dir / "git").string();
    if (!git.initInput(ctx(), workspace)) std::abort();
    // Has to come after initInput: the seven appended bytes make the tree differ from the recorded
    // input, which gives commitResult a change to commit.
    std::FILE* f = std::fopen((workspace + "/src/d0/f0.bin").c_str(), "a");
    std::fputs("changed", f);
    std::fclose(f);
    if (!git.commitResult(ctx(), workspace, {})) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  // The counter is shared by all benchmarks and never reset, so each call gets a directory of its
  // own, such as unpack1 and then unpack2.
  std::string fresh(const std::string& name) {
    auto path = dir / (name + std::to_string(++counter));
    std::filesystem::create_directory(path);
    return path.string();
  }
};

Fixture& fixture() {
  // Built by the first benchmark that asks, before its timed loop starts, so the setup is in no
  // measurement.
  static Fixture f;
  return f;
}

void BM_Unpack(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string target = f.fresh("unpack");
    if (!sandboxworkspace::unpack(f.archive, f.digest, target, {})) state.SkipWithError("unpack failed");
    // Deleting 2,000 files is not part of unpacking, so the clock stops for it. Removal also keeps
    // at most one unpacked copy on disk besides the fixture's workspace.
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
}

void BM_Unzip(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string target = f.fresh("unzip");
    run({"unzip", "-q", f.archive, "-d", target});
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
}

void BM_Package(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string out = f.fresh("package");
    if (!f.git.buildPackage(ctx(), f.workspace, out, true, {})) state.SkipWithError("package failed");
  }
}

void BM_GitBundle(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string out = f.fresh("bundle") + "/result.bundle";
    // Bundles the sandbox branch straight from the fixture's repository; no work tree is needed.
    run({"git", "--git-dir=" + f.git.GitDir, "bundle", "create", "--quiet", "--version=3", out, "refs/heads/sandbox"});
  }
}

// Wall time is compared because the raw commands work in child processes, whose CPU time the
// benchmark thread's clock would miss. Three fixed iterations bound the run.
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Package)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GitBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void printSummary(const bench::Times& times) {
  auto ratio = [&](const char* ours, const char* raw, const char* label, double target) {
    const double o = bench::timeOf(times, ours);
    const double r = bench::timeOf(times, raw);
    // A time that is missing or zero prints no line, which also keeps the division defined.
    if (o <= 0 || r <= 0) return;
    // The target is only printed; exceeding it does not change the exit status. For example, 650
    // ms against 500 ms prints 1.30.
    std::printf("ratio %s: %.2f (target: at most %.1f)\n", label, o / r, target);
  };
  ratio("BM_Unpack", "BM_Unzip", "unpack / unzip -q", 1.3);
  ratio("BM_Package", "BM_GitBundle", "package / git bundle create", 1.1);
}

}  // namespace

int main(int argc, char** argv) { return bench::runWithSummary(argc, argv, printSummary); }
