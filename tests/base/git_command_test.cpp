/*
 * Checks how git commands are put together and run: the guard settings a profile adds, the order
 * of the arguments, and the environment the child process gets. Some tests compare exact lists
 * without starting anything. Others run real git in temporary repositories with planted hooks,
 * configuration files and variables, and look at what git did or printed; runGit takes their
 * commands through gitProcess and runProcess. The hook test and the environment test end with an
 * unguarded git run, which proves that the planted trap works and that the earlier passes mean
 * something.
 */
#include "base/git_command.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Every named profile.
constexpr std::array kProfiles = {base::kGitObjects,      base::kGitWorktree, base::kGitAgentWorktree,
                                  base::kGitPrivateClone, base::kGitRemote,   base::kGitLocalFetch};

// A git that starts but exits with an error is still a result, and callers judge it by success().
// If there is no result at all, the failure is recorded and an empty one returned, so the caller's
// checks still run.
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
  // Armed after the commit, since committing also moves a ref and could leave the marker before a
  // profile is tried.
  repo.armMarkerPrograms(tmp.join("markers"));
  const std::string marker = tmp.join("markers/reference-transaction-ran");

  for (const base::GitProfile& profile : kProfiles) {
    SCOPED_TRACE(std::string(profile.name));
    const Args guards = base::gitGuards(profile);
    ASSERT_GE(guards.size(), base::gitFixedGuards().size());
    EXPECT_EQ(Args(guards.begin(), guards.begin() + static_cast<std::ptrdiff_t>(base::gitFixedGuards().size())),
              base::gitFixedGuards());
    const auto ran =
        runGit({.profile = profile, .args = {"update-ref", "refs/heads/moved", "HEAD"}, .dir = repo.dir()});
    EXPECT_TRUE(ran.success()) << ran.stdoutData << ran.stderrData;
    // The marker is not removed between rounds: once one profile lets the hook run, the later ones
    // fail as well, so the first failure is the one to look at.
    EXPECT_FALSE(fs::exists(marker));
  }
  // Has to come after the loop, because the marker it creates would fail the check there.
  repo.git({"update-ref", "refs/heads/bare", "HEAD"});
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
  // Rows follow the order of kProfiles and are compared by index. Guard order counts too: hooks
  // come first, then credentials, work tree settings and protocol rules where a profile has them.
  const std::vector<std::pair<std::string, Args>> want = {
      {"objects", hooks},
      {"worktree", concat(concat(concat(hooks, worktree), noTransport), noSubmodules)},
      {"agent worktree", concat(concat(concat(concat(hooks, noCredentials), worktree), noTransport), noSubmodules)},
      {"private clone", concat(concat(hooks, noCredentials), worktree)},
      {"remote", concat(hooks, noCredentials)},
      {"local fetch", concat(concat(hooks, noCredentials), {"-c", "protocol.file.allow=always"})},
  };
  // A profile added to kProfiles without a row here stops the test at this line; the loop below
  // would pass over it.
  ASSERT_EQ(kProfiles.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kProfiles[i].name, want[i].first);
    EXPECT_EQ(base::gitGuards(kProfiles[i]), want[i].second) << want[i].first;
  }
}

// A work tree's commands start no transport (a promisor remote would); a
// fetch from a repository on this machine may use the file transport alone.
TEST(GitProfiles, TransportsFollowTheProfile) {
  testkit::TempDir tmp;
  testkit::GitRepo source(tmp.join("source"));
  source.commitFile("a.txt", "a\n");
  testkit::GitRepo target(tmp.join("target"));
  // Fetching from a path uses Git's file transport. The refspec writes to a ref outside
  // refs/heads, so no branch of the target moves.
  const Args fetch = {"fetch", "--quiet", "--no-tags", source.dir(), "HEAD:refs/fetched"};
  struct Case {
    base::GitProfile profile;
    bool fetched;
  };
  for (const Case& c :
       {Case{base::kGitWorktree, false}, Case{base::kGitAgentWorktree, false}, Case{base::kGitLocalFetch, true}}) {
    const auto ran = runGit({.profile = c.profile, .args = fetch, .dir = target.dir()});
    EXPECT_EQ(ran.success(), c.fetched) << c.profile.name << ": " << ran.stderrData;
    // A fetch can fail for many reasons, such as a wrong path; the message shows that the
    // transport rule stopped it.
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
  // Git takes -C, --git-dir and its global -c before the subcommand, so guards and settings must
  // precede it. The third command brings its own -c pair, which the builder has to step over to
  // find status and put --ignore-submodules=all right behind it. Nothing is run here, so the paths
  // need not exist.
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
  };
  for (const auto& c : cases) EXPECT_EQ(base::gitArguments(c.command), c.want) << c.name;
}

TEST(SealedGitEnvironment, KeepsTheNamedVariablesThenSeals) {
  // Passed in as a list, so the result does not depend on the environment of the test run. The
  // last entry has no equals sign and appears in no expected result; neither do GIT_DIR and
  // GIT_CONFIG_PARAMETERS, which would steer Git elsewhere or inject settings.
  const Args environ = {"HOME=/root",
                        "PATH=/bin",
                        "LC_ALL=de_DE.UTF-8",
                        "GIT_DIR=/elsewhere",
                        "GIT_CONFIG_GLOBAL=/g",
                        "XDG_CONFIG_HOME=/x",
                        "GIT_CONFIG_SYSTEM=/s",
                        "GIT_CONFIG_NOSYSTEM=0",
                        "GIT_CONFIG_PARAMETERS='a.b'='c'",
                        "TMPDIR=/t",
                        "odd"};
  struct Case {
    std::string name;
    base::GitSeal seal;
    Args want;
  };
  // Kept variables come out in the order of the environment, not of the kept list: the second row
  // names TMPDIR before PATH but gets PATH first. The seal's own settings come next and the set
  // entries last. A name both kept and set appears once, with the later value, as LC_ALL and HOME
  // show.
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
      // Each seal exactly: what it lets through, what it sets.
      {"the user's seal: their configuration's locations pass, nothing blanks them",
       base::userGitSeal(),
       {"HOME=/root", "PATH=/bin", "GIT_CONFIG_GLOBAL=/g", "XDG_CONFIG_HOME=/x", "GIT_CONFIG_SYSTEM=/s",
        "GIT_CONFIG_NOSYSTEM=0", "TMPDIR=/t", "GIT_TERMINAL_PROMPT=0", "LC_ALL=C"}},
      {"the local seal: no configuration but the repository's, no system attributes",
       base::localGitSeal(),
       {"PATH=/bin", "TMPDIR=/t", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_CONFIG_SYSTEM=/dev/null", "GIT_ATTR_NOSYSTEM=1", "LC_ALL=C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::sealedGitEnvironment(c.seal, environ), c.want) << c.name;
}

// Whatever this process was started with (from inside a hook, by a user
// with a configuration of their own), Git reads the repository it was given
// and that repository's configuration alone; under the user's seal, their
// global and the system's configuration besides.
TEST(GitProcess, GitSeesOnlyTheSealedEnvironment) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.git({"config", "probe.key", "repo"});
  testkit::GitRepo other(tmp.join("other"));
  other.git({"config", "probe.key", "other"});
  const std::string config = tmp.join("config");
  testkit::writeFile(config, "[probe]\n\tkey = planted\n");
  // With XDG_CONFIG_HOME absent, Git looks for its second global file under .config in HOME, so
  // this one directory supplies both.
  fs::create_directories(tmp.join("home/.config/git"));
  testkit::writeFile(tmp.join("home/.gitconfig"), "[probe]\n\tkey = home\n");
  testkit::writeFile(tmp.join("home/.config/git/config"), "[probe]\n\tkey = xdg\n");

  // --get-all prints one line per value in the order the files are read, so the output shows which
  // files Git used and not just the winning value.
  const Args probe = {"config", "--get-all", "probe.key"};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    Args args;
    std::string want;
    base::GitSeal seal = base::localGitSeal();
  };
  // Some rows clear a second variable so that the planted one can take effect: GIT_CONFIG_NOSYSTEM
  // can make Git skip the system file, and GIT_CONFIG_GLOBAL replaces both files under HOME. The
  // user's system row points GIT_CONFIG_GLOBAL at /dev/null, which keeps the global settings of
  // whoever runs the tests out of the output. An alias starting with an exclamation mark runs in a
  // shell, so printf shows the variable as the child got it.
  const std::vector<Case> cases = {
      {"GIT_DIR", {{"GIT_DIR", other.dir() + "/.git"}}, probe, "repo\n"},
      {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'probe.key'='injected'"}}, probe, "repo\n"},
      {"GIT_CONFIG_COUNT",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "probe.key"}, {"GIT_CONFIG_VALUE_0", "injected"}},
       probe,
       "repo\n"},
      {"GIT_CONFIG_GLOBAL", {{"GIT_CONFIG_GLOBAL", config}}, probe, "repo\n"},
      {"GIT_CONFIG_SYSTEM", {{"GIT_CONFIG_SYSTEM", config}, {"GIT_CONFIG_NOSYSTEM", std::nullopt}}, probe, "repo\n"},
      {"HOME and XDG_CONFIG_HOME",
       {{"HOME", tmp.join("home")}, {"XDG_CONFIG_HOME", std::nullopt}, {"GIT_CONFIG_GLOBAL", std::nullopt}},
       probe,
       "repo\n"},
      {"a variable of this process outside the kept ones",
       {{"QS_GIT_PROBE", "leaked"}},
       {"-c", "alias.emit=!printf %s \"$QS_GIT_PROBE\"", "emit"},
       ""},
      {"a kept variable", {{"TMPDIR", "/kept"}}, {"-c", "alias.emit=!printf %s \"$TMPDIR\"", "emit"}, "/kept"},
      {"the locale", {{"LC_ALL", "de_DE.UTF-8"}}, {"-c", "alias.emit=!printf %s \"$LC_ALL\"", "emit"}, "C"},
      // The user's seal reads their files and still nothing that steers Git.
      {"GIT_DIR, user", {{"GIT_DIR", other.dir() + "/.git"}}, probe, "repo\n", base::userGitSeal()},
      {"GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT, user",
       {{"GIT_CONFIG_PARAMETERS", "'probe.key'='injected'"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "probe.key"},
        {"GIT_CONFIG_VALUE_0", "injected"}},
       probe,
       "repo\n",
       base::userGitSeal()},
      {"GIT_CONFIG_GLOBAL, user", {{"GIT_CONFIG_GLOBAL", config}}, probe, "planted\nrepo\n", base::userGitSeal()},
      {"GIT_CONFIG_SYSTEM, user",
       {{"GIT_CONFIG_SYSTEM", config}, {"GIT_CONFIG_NOSYSTEM", std::nullopt}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
       probe,
       "planted\nrepo\n",
       base::userGitSeal()},
      {"HOME and XDG_CONFIG_HOME, user",
       {{"HOME", tmp.join("home")}, {"XDG_CONFIG_HOME", std::nullopt}, {"GIT_CONFIG_GLOBAL", std::nullopt}},
       probe,
       "xdg\nhome\nrepo\n",
       base::userGitSeal()},
  };
  for (const auto& c : cases) {
    // Must exist before runGit, whose child gets its kept variables from this process; it is
    // destroyed at the end of the row, before the next row sets its own.
    testkit::ScopedEnv env(c.env);
    const auto ran = runGit({.profile = base::kGitObjects, .args = c.args, .dir = repo.dir(), .seal = c.seal});
    EXPECT_TRUE(ran.success()) << c.name << ": " << ran.stderrData;
    EXPECT_EQ(ran.stdoutData, c.want) << c.name;
  }
  // The fixture is live: unsealed, Git reads what the variables name.
  testkit::ScopedEnv env("GIT_CONFIG_GLOBAL", config);
  // Filled in by hand rather than by gitProcess, so no seal is applied and the planted variable
  // reaches Git. The global file is read before the repository's, hence planted comes first.
  base::ProcessOptions plain;
  plain.argv = {"git", "-C", repo.dir(), "config", "--get-all", "probe.key"};
  const auto ran = base::runProcess(testkit::ctx(), plain);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdoutData, "planted\nrepo\n");
}

}  // namespace
