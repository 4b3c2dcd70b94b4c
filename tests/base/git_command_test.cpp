#include "base/git_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

base::ProcessResult runGit(const base::GitCommand& command) {
  auto ran = base::runProcess(testkit::ctx(), base::gitProcess(command));
  EXPECT_TRUE(ran) << ran.error().text();
  return ran ? *ran : base::ProcessResult{};
}

// A hook is the one program nearly every command can start (update-ref runs
// reference-transaction), so every profile switches hooks off before
// anything else; the bare command shows the planted hook is live.
TEST(GitProfiles, EveryProfileCarriesTheFixedGuardsFirst) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "a\n");
  repo.armMarkerPrograms(tmp.join("markers"));
  const std::string marker = tmp.join("markers/reference-transaction-ran");

  ASSERT_EQ(base::gitProfiles().size(), 6u);
  for (const base::GitProfile& profile : base::gitProfiles()) {
    SCOPED_TRACE(std::string(profile.name));
    const Args guards = base::gitGuards(profile);
    ASSERT_GE(guards.size(), base::gitFixedGuards().size());
    EXPECT_EQ(Args(guards.begin(), guards.begin() + static_cast<std::ptrdiff_t>(base::gitFixedGuards().size())),
              base::gitFixedGuards());
    const auto ran =
        runGit({.profile = profile, .args = {"update-ref", "refs/heads/moved", "HEAD"}, .dir = repo.dir()});
    EXPECT_TRUE(ran.success()) << ran.stdoutData << ran.stderrData;
    EXPECT_FALSE(fs::exists(marker));
  }
  const auto bare = runGit({.args = {"update-ref", "refs/heads/bare", "HEAD"},
                            .dir = repo.dir(),
                            .guards = base::GitGuardSource::Arguments});
  EXPECT_TRUE(bare.success()) << bare.stderrData;
  EXPECT_TRUE(fs::exists(marker));
}

// What each use adds; the call sites rely on these lists staying as they are.
TEST(GitProfiles, EachAddsWhatItsUseNeeds) {
  const Args hooks = {"-c", "core.hooksPath=/dev/null"};
  const Args worktree = {"--no-pager",           "-c", "core.pager=cat",         "-c",
                         "core.fsmonitor=false", "-c", "submodule.recurse=false"};
  const Args noTransport = {"-c", "protocol.allow=never"};
  const Args noSubmodules = {"-c", "diff.ignoreSubmodules=all"};
  const Args noCredentials = {"-c", "credential.helper="};
  using testkit::concat;
  const std::vector<std::pair<std::string, Args>> want = {
      {"objects", hooks},
      {"worktree", concat(concat(concat(hooks, worktree), noTransport), noSubmodules)},
      {"agent worktree", concat(concat(concat(concat(hooks, noCredentials), worktree), noTransport), noSubmodules)},
      {"private clone", concat(concat(hooks, noCredentials), worktree)},
      {"remote", concat(hooks, noCredentials)},
      {"local fetch", concat(concat(hooks, noCredentials), {"-c", "protocol.file.allow=always"})},
  };
  ASSERT_EQ(base::gitProfiles().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(base::gitProfiles()[i].name, want[i].first);
    EXPECT_EQ(base::gitGuards(base::gitProfiles()[i]), want[i].second) << want[i].first;
  }
}

// A work tree's commands start no transport (a promisor remote would); a
// fetch from a repository on this machine may use the file transport alone.
TEST(GitProfiles, TransportsFollowTheProfile) {
  testkit::TempDir tmp;
  testkit::GitRepo source(tmp.join("source"));
  source.commitFile("a.txt", "a\n");
  testkit::GitRepo target(tmp.join("target"));
  const Args fetch = {"fetch", "--quiet", "--no-tags", source.dir(), "HEAD:refs/fetched"};
  struct Case {
    base::GitProfile profile;
    bool fetched;
  };
  for (const Case& c :
       {Case{base::kGitWorktree, false}, Case{base::kGitAgentWorktree, false}, Case{base::kGitLocalFetch, true}}) {
    const auto ran = runGit({.profile = c.profile, .args = fetch, .dir = target.dir()});
    EXPECT_EQ(ran.success(), c.fetched) << c.profile.name << ": " << ran.stderrData;
    if (!c.fetched) {
      EXPECT_NE(ran.stderrData.find("transport 'file' not allowed"), std::string::npos) << ran.stderrData;
    }
  }
}

TEST(GitArguments, LocationGuardsSettingsThenTheCommand) {
  struct Case {
    std::string name;
    base::GitCommand command;
    Args want;
  };
  const std::vector<Case> cases = {
      {"objects at a directory",
       {.profile = base::kGitObjects, .args = {"rev-parse", "HEAD"}, .dir = "/r"},
       {"git", "-C", "/r", "-c", "core.hooksPath=/dev/null", "rev-parse", "HEAD"}},
      {"own program, git directory and work tree, settings before the command",
       {.profile = base::kGitObjects,
        .args = {"add", "--all"},
        .program = "/usr/bin/git",
        .gitDir = "/g",
        .workTree = "/w",
        .settings = {"-c", "user.name=n"}},
       {"/usr/bin/git", "--git-dir=/g", "--work-tree=/w", "-c", "core.hooksPath=/dev/null", "-c", "user.name=n", "add",
        "--all"}},
      {"a comparing command of a profile that ignores submodules takes the option",
       {.profile = base::kGitWorktree, .args = {"-c", "x.y=z", "status", "--porcelain"}},
       testkit::concat(testkit::concat(Args{"git"}, base::gitGuards(base::kGitWorktree)),
                       {"-c", "x.y=z", "status", "--ignore-submodules=all", "--porcelain"})},
      {"guards given in the arguments: nothing added",
       {.args = {"status"}, .dir = "/r", .guards = base::GitGuardSource::Arguments},
       {"git", "-C", "/r", "status"}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::gitArguments(c.command), c.want) << c.name;
}

TEST(SealedGitEnvironment, KeepsTheNamedVariablesThenSeals) {
  const Args environ = {"HOME=/root", "PATH=/bin", "LC_ALL=de_DE.UTF-8", "GIT_DIR=/elsewhere", "TMPDIR=/t", "odd"};
  struct Case {
    std::string name;
    base::GitSeal seal;
    Args want;
  };
  const std::vector<Case> cases = {
      {"the least seal",
       {.kept = {"PATH", "LC_ALL"}},
       {"PATH=/bin", "LC_ALL=de_DE.UTF-8", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null"}},
      {"every part, the locale replacing the kept one",
       {.kept = {"TMPDIR", "PATH", "LC_ALL"},
        .optionalLocks = base::GitOptionalLocks::Off,
        .systemFiles = base::GitSystemFiles::Off,
        .locale = base::GitLocale::C,
        .set = {"A=1"}},
       {"PATH=/bin", "TMPDIR=/t", "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null", "GIT_ATTR_NOSYSTEM=1", "LC_ALL=C", "A=1"}},
      {"a set entry replaces the kept one",
       {.kept = {"HOME", "PATH"}, .set = {"HOME=/dev/null"}},
       {"PATH=/bin", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
        "HOME=/dev/null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::sealedGitEnvironment(c.seal, environ), c.want) << c.name;
}

}  // namespace
