// Export cost: a portable artifact of a 20,000-commit range against the Git
// steps it is made of run directly (the object format, both commits and their
// ancestry checked, every object enumerated and sized, a bare repository
// borrowing the objects, the synthetic ref, the bundle created, verified and
// its heads listed, then hashed and copied), and against a raw
// `git bundle create --version=3` of the same range, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/sha256.h"
#include "gitartifact/bundle.h"
#include "ratio_reporter.h"

namespace {

// Builds one throwaway repository, then times three ways of bundling the same commit range and
// reports the export's time as a ratio to each of the other two. main calls makeRepository first,
// which fills the shared Repository with its directory and the first and last commit. The
// benchmarks read those fields and take a fresh output name for each run, so no run meets an
// earlier bundle. The outputs gather in the repository's directory until main removes it after the
// last benchmark.
constexpr int kCommits = 20'000;
constexpr int kRepetitions = 5;

struct Repository {
  std::string dir;
  std::string base;
  std::string head;
  int next = 0;
  // Counts up before naming, so the first call gives out-1.bundle and no two calls give the same
  // path.
  std::string out() { return dir + "/out-" + std::to_string(++next) + ".bundle"; }
};

Repository& repository() {
  static Repository repo;
  return repo;
}

// The fixed environment keeps the user's and the system's Git configuration out of the timings.
// The output limit is 64 MiB; the longest object list here is about 60,000 lines of 41 bytes, some
// 2.5 MB.
base::Result<base::ProcessResult> gitIn(const std::string& dir, const std::vector<std::string>& args,
                                        std::optional<std::string> input = {}) {
  base::ProcessOptions p;
  p.argv = {"git", "-C", dir};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};
  p.stdinData = std::move(input);
  p.stdoutLimit = 64 << 20;
  return base::runProcess(base::Context::background(), p);
}

base::Result<base::ProcessResult> git(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
  return gitIn(repository().dir, args, std::move(input));
}

// Two checks in one: the call gave a process result at all, and that process reports success.
bool succeeded(const base::Result<base::ProcessResult>& r) { return r && r->success(); }

// kCommits commits on main, each changing one of a hundred files, through
// fast-import.
bool makeRepository() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/artifact-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so dir must be a writable string and holds the real path
  // only afterwards.
  if (!mkdtemp(dir.data())) return false;
  // Must be set before the first git() call, which takes its directory from here.
  repository().dir = dir;
  if (auto r = git({"init", "--quiet"}); !r || !r->success()) return false;
  std::string stream;
  for (int i = 1; i <= kCommits; ++i) {
    const std::string content = "line " + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter Bench <bench@example.invalid> " +
              std::to_string(1700000000 + i) + " +0000\ndata 7\ncommit\n";
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    // The count after "data" must be the exact byte length of the content, or fast-import would
    // read the following commands wrongly.
    stream += "M 100644 inline f" + std::to_string(i % 100) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  }
  if (auto r = git({"fast-import", "--quiet"}, stream); !r || !r->success()) return false;
  // History is linear, so exactly one commit has no parent and the output is a single line.
  auto base = git({"rev-list", "--max-parents=0", "main"});
  auto head = git({"rev-parse", "main"});
  if (!base || !head) return false;
  // Keeps the 40 hex digits of a SHA-1 name and drops the newline, which would spoil the arguments
  // built from it.
  repository().base = base->stdoutData.substr(0, 40);
  repository().head = head->stdoutData.substr(0, 40);
  return true;
}

void BM_RawBundleCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto& repo = repository();
    // Excluding base leaves 19,999 commits in the bundle and makes base its prerequisite.
    auto r = git({"bundle", "create", "--quiet", "--version=3", repo.out(), "main", "^" + repo.base});
    if (!r || !r->success()) {
      state.SkipWithError("git bundle create failed");
      return;
    }
  }
}

// The export's Git steps one after another, with what it does between them
// (the object list handed to the sizing, the alternates file, the digest
// and the copy) done as plainly as possible.
bool gitSteps(const std::string& out) {
  auto& repo = repository();
  // The chain stops at the first command that fails, so later steps can rely on both commits
  // existing and on base being an ancestor of head.
  if (!succeeded(git({"rev-parse", "--show-object-format"})) ||
      !succeeded(git({"rev-parse", "--verify", repo.base + "^{commit}"})) ||
      !succeeded(git({"rev-parse", "--verify", repo.head + "^{commit}"})) ||
      !succeeded(git({"merge-base", "--is-ancestor", repo.base, repo.head}))) {
    return false;
  }
  // Without object names each line is a bare id, the form in which cat-file reads its input below,
  // one object per line.
  auto listed = git({"rev-list", "--objects", "--no-object-names", repo.head, "^" + repo.base});
  if (!succeeded(listed) ||
      !succeeded(git({"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"}, listed->stdoutData))) {
    return false;
  }
  // Sits beside the output, as out-7.bundle.git for out-7.bundle, and so is as unique as the
  // output's name.
  const std::string bare = out + ".git";
  // The path must be absolute: a relative line in the alternates file would be resolved from the
  // bare repository's own objects directory.
  auto objects = git({"rev-parse", "--path-format=absolute", "--git-path", "objects"});
  if (!succeeded(objects) || !succeeded(gitIn(repo.dir, {"init", "--quiet", "--bare", "--object-format=sha1", bare}))) {
    return false;
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next Git command reads it.
  std::ofstream(bare + "/objects/info/alternates") << objects->stdoutData;
  const std::string bundle = bare + "/artifact.bundle";
  // The ref is written only in the bare repository, which finds the commit through the alternates.
  // Verification runs in the source repository, because that is where the prerequisite base
  // exists.
  if (!succeeded(gitIn(bare, {"update-ref", "refs/talvendo/artifacts/a", repo.head})) ||
      !succeeded(gitIn(bare, {"bundle", "create", "--quiet", "--version=3", bundle, "refs/talvendo/artifacts/a",
                              "^" + repo.base})) ||
      !succeeded(git({"bundle", "verify", "--quiet", bundle})) || !succeeded(git({"bundle", "list-heads", bundle}))) {
    return false;
  }
  std::ifstream in(bundle, std::ios::binary);
  base::Sha256 digest;
  std::string chunk(1 << 16, '\0');
  // The last, short read fails but still delivers bytes, which the gcount test lets through. A
  // bundle of 150,000 bytes gives two full chunks of 65,536, then 18,928, and the next read ends
  // the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    digest.update(std::string_view(chunk.data(), static_cast<size_t>(in.gcount())));
  }
  (void)digest.hexDigest();
  std::error_code err;
  // The bundle lies inside the bare directory, so the copy has to come before the removal. Both
  // count towards the measured time.
  std::filesystem::copy_file(bundle, out, err);
  std::filesystem::remove_all(bare, err);
  return !err;
}

void BM_GitSteps(benchmark::State& state) {
  for (auto _ : state) {
    if (!gitSteps(repository().out())) {
      state.SkipWithError("a Git step failed");
      return;
    }
  }
}

void BM_Export(benchmark::State& state) {
  const gitartifact::Exporter exporter{};
  for (auto _ : state) {
    auto& repo = repository();
    // The fields are filled by position, so their order must follow the declaration of Identity.
    const gitartifact::Identity id{"art-1", "org-1",   "repo-1", "work-1",  "del-1",  "ses-1",
                                   "exe-1", "lease-1", "sha1",   repo.base, repo.head};
    auto r = exporter.Export(base::Context::background(), repo.dir, repo.out(), id);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
}

// Real time is used because the Git work happens in child processes, whose CPU time the
// benchmark's own clock would miss. One iteration in each repetition makes every repetition a
// single run.
void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_RawBundleCreate)->Apply(repeated);
BENCHMARK(BM_Export)->Apply(repeated);
BENCHMARK(BM_GitSteps)->Apply(repeated);

}  // namespace

int main(int argc, char** argv) {
  if (!makeRepository()) {
    std::fprintf(stderr, "artifact_export_bench: cannot build the repository\n");
    return 1;
  }
  // The ratios find their benchmarks by name, so these strings must match the function names
  // registered above.
  bench::runWithRatios(argc, argv,
                       {bench::ratioOf("export / its Git steps", "BM_Export", "BM_GitSteps"),
                        bench::ratioOf("export / git bundle create", "BM_Export", "BM_RawBundleCreate")},
                       bench::Interleaving::Random);
  std::error_code ignored;
  std::filesystem::remove_all(repository().dir, ignored);
  return 0;
}
