// What a profile command's view of the registered repository costs to set
// up as the repository's packed refs grow (300k and 1M refs, 19 and 63 MB),
// against the command alone: `git rev-parse HEAD` in the linked worktree,
// run plainly. The set-up is repositories::makeCommandGitView into a fresh
// directory, what a run's first Git-using command now pays once, and its
// removal. The same command through the view is set beside it too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tree.h"
#include "ratio_reporter.h"
#include "runner/repositories/command_git_view.h"

namespace {

// Measures how the cost of a command's Git view depends on the number of packed refs. For each
// size main builds a repository with a linked worktree, stores it in the shared map under its ref
// count, and registers three benchmarks and two ratios for it. The benchmarks look their
// repository up again by that count when they run, after all the registrations. Everything is
// created below one temporary root, which main removes at the end, also when the building failed.
struct Repository {
  std::string repo;
  std::string worktree;
};

// main must set this before makeRepository or a benchmark runs, since both create their paths
// below it.
std::string root;
// Keyed by ref count. The benchmarks use at(), which throws for a missing key, so main stores the
// entry before it registers them.
std::map<int, Repository> repositories;

base::Result<std::string> git(const std::string& dir, std::vector<std::string> args,
                              const std::map<std::string, std::string>& env = {}) {
  base::ProcessOptions p;
  p.argv = {"git", "-C", dir};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  // With no variables given, p.env stays unset. Otherwise the command gets only this fixed list
  // plus the given pairs, each joined as name=value.
  if (!env.empty()) {
    p.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    for (const auto& [name, value] : env) p.env->push_back(name + "=" + value);
  }
  auto r = TRY(base::runProcess(base::Context::background(), p));
  if (!r.success()) return base::fail("git " + args.front() + ": " + r.stderrData);
  return r.stdoutData;
}

// A repository whose packed-refs holds refs tags, and a linked worktree.
base::Result<Repository> makeRepository(int refs) {
  Repository r{root + "/repo-" + std::to_string(refs), root + "/worktree-" + std::to_string(refs)};
  TRY(git(root, {"init", "-q", "-b", "main", r.repo}));
  std::ofstream(r.repo + "/a.txt") << "a\n";
  TRY(git(r.repo, {"add", "a.txt"}));
  // The identity is passed on the command line, so the commit does not depend on a configured
  // user.
  TRY(git(r.repo, {"-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-qm", "a"}));
  // The newline Git prints must go, as this id starts each line of packed-refs.
  const std::string head = std::string(base::trimSpace(TRY(git(r.repo, {"rev-parse", "HEAD"}))));
  {
    // Writing the file directly avoids creating up to a million refs through Git. The inner block
    // closes the stream, so that the worktree command below reads a complete file.
    std::ofstream packed(r.repo + "/.git/packed-refs");
    // This header promises sorted names, which Git's lookup relies on. The tags point straight at
    // a commit, so there are no peeled values to list.
    packed << "# pack-refs with: peeled fully-peeled sorted \n";
    char name[32];
    for (int i = 0; i < refs; ++i) {
      // Zero padding to seven digits keeps numeric and byte order the same: t0000002 comes before
      // t0000010, while t2 would come after t10. The largest index used, 999999, still fits.
      std::snprintf(name, sizeof name, "refs/tags/t%07d", i);
      packed << head << ' ' << name << '\n';
    }
  }
  // Needs a branch of its own, because Git refuses to check out main in a second worktree.
  TRY(git(r.repo, {"worktree", "add", "-q", "-b", "work", r.worktree}));
  return r;
}

void BM_ViewSetUp(benchmark::State& state, int refs) {
  const Repository& r = repositories.at(refs);
  // The timed part includes making the temporary directory and removing the tree. Each pass starts
  // from an empty directory, so nothing is reused from the one before.
  for (auto _ : state) {
    auto dir = base::makeTempDir(root, "view-");
    auto view = dir ? runner::repositories::makeCommandGitView(base::Context::background(), r.worktree, r.repo, *dir)
                    : base::Result<runner::repositories::CommandGitView>(base::fail(dir.error()));
    // An empty environment counts as a failure, as a view that sets nothing would give a
    // meaningless time.
    if (!view || view->environment.empty()) {
      state.SkipWithError(view ? "the view is empty" : view.error().text().c_str());
      return;
    }
    // Keeps the compiler from dropping the result of rootsNow(), so that the call stays part of
    // the measured cost.
    benchmark::DoNotOptimize(view->rootsNow());
    (void)base::removeTree(*dir);
  }
}

// The denominator of both ratios: the same command as through the view, but with no variables
// passed.
void BM_CommandAlone(benchmark::State& state, int refs) {
  const Repository& r = repositories.at(refs);
  for (auto _ : state) {
    if (!git(r.worktree, {"rev-parse", "HEAD"})) {
      state.SkipWithError("git rev-parse failed");
      return;
    }
  }
}

void BM_CommandThroughTheView(benchmark::State& state, int refs) {
  const Repository& r = repositories.at(refs);
  auto dir = base::makeTempDir(root, "through-");
  // Made once, before the loop, so only the command itself is timed. The directory stays until
  // main removes the root.
  auto view = dir ? runner::repositories::makeCommandGitView(base::Context::background(), r.worktree, r.repo, *dir)
                  : base::Result<runner::repositories::CommandGitView>(base::fail(dir.error()));
  if (!view) {
    state.SkipWithError(view.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!git(r.worktree, {"rev-parse", "HEAD"}, view->environment)) {
      state.SkipWithError("git rev-parse through the view failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = ::getenv("TMPDIR");
  root = std::string(tmp && *tmp ? tmp : "/tmp") + "/command-git-view-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;
  std::vector<bench::Ratio> ratios;
  bool ready = true;
  for (const auto& [refs, label] : {std::pair{300000, "300k"}, std::pair{1000000, "1M"}}) {
    auto made = makeRepository(refs);
    if (!made) {
      std::fprintf(stderr, "command_git_view_bench: %s\n", made.error().text().c_str());
      ready = false;
      // One failed size ends the set-up: no benchmark runs, not even those already registered, and
      // the exit status is 1.
      break;
    }
    repositories[refs] = *made;
    const std::string suffix = std::string("/") + label;
    // A plain copy for the lambdas to capture by value, since they run after this loop has ended.
    const int n = refs;
    benchmark::RegisterBenchmark(("BM_ViewSetUp" + suffix).c_str(), [n](benchmark::State& s) {
      BM_ViewSetUp(s, n);
    })->Apply(bench::repeated);
    benchmark::RegisterBenchmark(("BM_CommandAlone" + suffix).c_str(), [n](benchmark::State& s) {
      BM_CommandAlone(s, n);
    })->Apply(bench::repeated);
    benchmark::RegisterBenchmark(("BM_CommandThroughTheView" + suffix).c_str(), [n](benchmark::State& s) {
      BM_CommandThroughTheView(s, n);
    })->Apply(bench::repeated);
    // Built from the same suffix as the registrations, for example BM_ViewSetUp/300k, because the
    // ratio finds its two benchmarks by name.
    ratios.push_back(bench::ratioOf(std::string("view set-up with ") + label + " packed refs / the command alone",
                                    "BM_ViewSetUp" + suffix, "BM_CommandAlone" + suffix));
    ratios.push_back(
        bench::ratioOf(std::string("the command through the view with ") + label + " packed refs / the command alone",
                       "BM_CommandThroughTheView" + suffix, "BM_CommandAlone" + suffix));
  }
  if (ready) bench::runWithRatios(argc, argv, std::move(ratios), bench::Interleaving::Random);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return ready ? 0 : 1;
}
