/*
 * Checks what is reported about a Git worktree and that looking at it stays free of outside
 * influence. Real repositories are arranged in temporary directories, inspected, and compared
 * field by field or by error text. Many tests run under two seals, which differ in whether the
 * user's global configuration counts. Where a test expects something not to happen, such as a
 * filter, a hook or a fetch, it usually runs plain Git on the same repository too, after the
 * inspection, to show that the arrangement would have triggered it.
 */
#include "gitwork/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/context.h"
#include "base/git_command.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/strings.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using testkit::ctx;
using testkit::real;

namespace fs = std::filesystem;
using testkit::errorText;

// With committed false the branch is unborn: HEAD names a branch that has no commit yet.
struct SnapshotCase {
  std::string name;
  std::function<void(testkit::GitRepo&)> arrange;
  bool committed;
  bool dirty;
};

// Dirty covers modified, staged and untracked files, while ignored files do not count. An unborn
// branch is reported as a normal snapshot with an empty head, not as an error.
TEST(InspectTest, SnapshotFieldsFollowTheWorktreeState) {
  const std::vector<SnapshotCase> cases = {
      {"clean", [](auto&) {}, true, false},
      {"modified", [](auto& r) { testkit::writeFile(r.dir() + "/a.txt", "changed\n"); }, true, true},
      {"staged", [](auto& r) { testkit::writeFile(r.dir() + "/b.txt", "new\n"); r.git({"add", "b.txt"}); }, true, true},
      {"untracked", [](auto& r) { testkit::writeFile(r.dir() + "/c.txt", "loose\n"); }, true, true},
      {"ignored only", [](auto& r) {
         testkit::writeFile(r.dir() + "/.git/info/exclude", "*.log\n");
         testkit::writeFile(r.dir() + "/x.log", "noise\n");
       }, true, false},
      {"unborn", [](auto&) {}, false, false},
      {"unborn untracked", [](auto& r) { testkit::writeFile(r.dir() + "/c.txt", "loose\n"); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    testkit::GitRepo repo(tmp.join("repo"));
    std::string head;
    if (c.committed) head = repo.commitFile("a.txt", "one\n");
    c.arrange(repo);
    // Inspecting from a subdirectory shows that Root is found by going up. Git does not track
    // empty directories, so creating these leaves the clean cases clean.
    fs::create_directories(tmp.join("repo/sub/dir"));
    // The unborn cases name a base that does not exist yet and the others name none; the counts
    // are absent either way.
    auto snap = gitwork::Inspect(ctx(), tmp.join("repo/sub/dir"), c.committed ? "" : "refs/heads/main");
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(snap->Root, real(tmp.join("repo")));
    EXPECT_EQ(snap->GitDir, real(tmp.join("repo/.git")));
    EXPECT_EQ(snap->CommonDir, real(tmp.join("repo/.git")));
    EXPECT_EQ(snap->BranchRef, "refs/heads/main");
    EXPECT_EQ(snap->HeadOID, head);
    EXPECT_EQ(snap->ObjectFormat, "sha1");
    EXPECT_EQ(snap->Dirty, c.dirty);
    EXPECT_FALSE(snap->AheadCount.has_value());
    EXPECT_FALSE(snap->BehindCount.has_value());
  }
}

// GitDir and CommonDir do not appear in the encoded text. Empty strings and absent counts are left
// out, while dirty is written even when false.
TEST(InspectTest, SnapshotJsonLeavesOutTheEmptyHeadAndAbsentCounts) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  auto snap = gitwork::Inspect(ctx(), repo.dir(), "refs/heads/main");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(*base::json::encode(*snap), "{\"root\":\"" + real(repo.dir()) +
                                            "\",\"branch_ref\":\"refs/heads/main\",\"object_format\":\"sha1\","
                                            "\"dirty\":false}");
  snap->HeadOID = "abc";
  // Zero is a count that is present, so it must be written; only an absent one is dropped.
  snap->AheadCount = 0;
  snap->BehindCount = 4;
  snap->Root.clear();
  EXPECT_EQ(*base::json::encode(*snap),
            "{\"branch_ref\":\"refs/heads/main\",\"head_oid\":\"abc\",\"object_format\":\"sha1\",\"dirty\":false,"
            "\"ahead_count\":0,\"behind_count\":4}");
}

TEST(InspectTest, Sha256RepositoryReportsItsObjectFormat) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"), "sha256");
  const std::string head = repo.commitFile("a.txt", "one\n");
  auto snap = gitwork::Inspect(ctx(), repo.dir(), "");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->ObjectFormat, "sha256");
  // A sha256 object ID has 64 digits where sha1 has 40, so nothing may cut the head to the shorter
  // length.
  EXPECT_EQ(snap->HeadOID.size(), 64u);
  EXPECT_EQ(snap->HeadOID, head);
}

TEST(InspectTest, CountsAgainstTheBaseRef) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "base\n");
  repo.git({"checkout", "--quiet", "-b", "work"});
  // The loop number is the file's content, so each round has a change to commit. Work ends five
  // commits past the fork and main two.
  for (int i = 0; i < 5; ++i) repo.commitFile("w.txt", std::to_string(i), "work");
  repo.git({"checkout", "--quiet", "main"});
  for (int i = 0; i < 2; ++i) repo.commitFile("m.txt", std::to_string(i), "main");
  repo.git({"checkout", "--quiet", "work"});

  struct Case {
    std::string base;
    // Behind comes before ahead. Seen from work against main that is 2 and 5: the two commits only
    // main has, then the five only work has.
    std::optional<int64_t> behind, ahead;
  };
  // A base that does not exist gives absent counts and no error, just like an empty one; a branch
  // compared with itself gives zeros, which are present.
  for (const Case& c : std::vector<Case>{{"refs/heads/main", 2, 5},
                                         {"refs/heads/work", 0, 0},
                                         {"refs/heads/no-such-branch", std::nullopt, std::nullopt},
                                         {"", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.base);
    auto snap = gitwork::Inspect(ctx(), repo.dir(), c.base);
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(snap->BranchRef, "refs/heads/work");
    EXPECT_EQ(snap->BehindCount, c.behind);
    EXPECT_EQ(snap->AheadCount, c.ahead);
  }
}

// The linked worktree's Git directory holds its own HEAD, which is why the branch is ticket
// although the main worktree is on another.
TEST(InspectTest, LinkedWorktreeHasItsOwnGitDirAndTheSharedCommonDir) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.addWorktree(tmp.join("wt"), "ticket");
  auto snap = gitwork::Inspect(ctx(), tmp.join("wt"), "");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->Root, real(tmp.join("wt")));
  EXPECT_EQ(snap->GitDir, real(tmp.join("repo/.git/worktrees/wt")));
  EXPECT_EQ(snap->CommonDir, real(tmp.join("repo/.git")));
  EXPECT_EQ(snap->BranchRef, "refs/heads/ticket");
}

TEST(InspectTest, RefusesADetachedHeadAndADirectoryOutsideGit) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.git({"checkout", "--quiet", "--detach"});
  EXPECT_EQ(errorText(gitwork::Inspect(ctx(), repo.dir(), "")),
            "detached HEAD is not supported; checkout a ticket branch");

  fs::create_directories(tmp.join("plain"));
  // Git's upward search for a repository stops at directories named here, so the result does not
  // hang on what lies above the temporary directory.
  testkit::ScopedEnv env("GIT_CEILING_DIRECTORIES", tmp.str());
  EXPECT_EQ(errorText(gitwork::Inspect(ctx(), tmp.join("plain"), "")),
            "not a Git worktree: git rev-parse --show-toplevel: exit status 128: fatal: not a git repository (or any "
            "of the parent directories): .git");
}

// The bound is inclusive: 1048576 bytes are returned whole, and one more turns the call into an
// error rather than a shortened output.
TEST(GitTest, OutputIsBoundedAtOneMebibyte) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  for (const size_t size : {size_t{1048576}, size_t{1048577}}) {
    SCOPED_TRACE(size);
    testkit::writeFile(tmp.join("blob"), std::string(size, 'a'));
    // hash-object ends its output with a line end, which must go before the ID can serve as an
    // argument and as part of the expected message.
    const std::string oid(base::trimSpace(repo.git({"hash-object", "-w", tmp.join("blob")})));
    auto out = gitwork::git(ctx(), repo.dir(), {"cat-file", "blob", oid});
    if (size == 1048576) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->size(), size);
    } else {
      EXPECT_EQ(errorText(out), "git cat-file blob " + oid + ": git output exceeded local bound");
    }
  }
}

TEST(GitTest, FailureNamesTheArgumentsTheStatusAndTheOutput) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  EXPECT_EQ(errorText(gitwork::git(ctx(), repo.dir(), {"rev-parse", "--verify", "nope"})),
            "git rev-parse --verify nope: exit status 128: fatal: Needed a single revision");
  // On success the output comes without its final line end. The blob in the bound test has none,
  // so there the size is unchanged.
  EXPECT_EQ(*gitwork::git(ctx(), repo.dir(), {"config", "--local", "core.bare"}), "false");
}

TEST(GitTest, NeverRunsAGitFoundThroughARelativePathEntry) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  fs::create_directories(tmp.join("bin"));
  testkit::writeFile(tmp.join("bin/git"), "#!/bin/sh\ntouch '" + tmp.join("planted-ran") + "'\n", 0755);
  const auto cwd = fs::current_path();
  // The relative entry "bin" is looked up from the working directory, so only from here does it
  // lead to the planted program.
  fs::current_path(tmp.path());
  std::string text;
  {
    // The inner scope puts PATH back before the working directory is restored. The text is kept
    // and checked only after both are as they were.
    testkit::ScopedEnv env("PATH", "bin:/usr/bin:/bin");
    // The relative entry is passed over for the system's git.
    text = errorText(gitwork::Inspect(ctx(), repo.dir(), ""));
  }
  fs::current_path(cwd);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(fs::exists(tmp.join("planted-ran")));
}

// The developer's seal and the runner's.
const std::pair<std::string, base::GitSeal> kSeals[] = {{"user", base::userGitSeal()}, {"local", base::localGitSeal()}};

// The snapshot is of the worktree given, whatever Git variables this process
// was started with (a `git` alias or hook running the command sets GIT_DIR).
TEST(InspectTest, InheritedGitVariablesAreIgnored) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  const std::string head = repo.commitFile("a.txt", "one\n");
  repo.git({"checkout", "--quiet", "-b", "ticket"});
  // The decoy differs in each field checked below: it has another root, another branch and head,
  // and an untracked file that makes it dirty. A leaked variable would therefore show.
  testkit::GitRepo decoy(tmp.join("decoy"));
  decoy.commitFile("b.txt", "decoy\n");
  testkit::writeFile(decoy.dir() + "/untracked.txt", "x\n");
  testkit::DecoyGitEnvironment env(decoy);

  for (const auto& [name, seal] : kSeals) {
    auto snap = gitwork::Inspect(ctx(), repo.dir(), "", seal);
    ASSERT_TRUE(snap) << name << ": " << snap.error().text();
    EXPECT_EQ(snap->Root, real(repo.dir())) << name;
    EXPECT_EQ(snap->BranchRef, "refs/heads/ticket") << name;
    EXPECT_EQ(snap->HeadOID, head) << name;
    EXPECT_FALSE(snap->Dirty) << name;
  }
}

// Settings handed down in the environment are not the developer's
// configuration: an excludes file they name hides nothing.
TEST(InspectTest, InheritedSettingsAreIgnored) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.git({"checkout", "--quiet", "-b", "ticket"});
  testkit::writeFile(repo.dir() + "/scratch.log", "x\n");
  testkit::writeFile(tmp.join("ignore"), "scratch.log\n");
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Git accepts settings from the environment in two forms, one quoted list and a count with
  // numbered keys and values. Both are used here to set the same excludes file.
  const std::pair<std::string, Env> cases[] = {
      {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'core.excludesFile'='" + tmp.join("ignore") + "'"}}},
      {"GIT_CONFIG_COUNT",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.excludesFile"},
        {"GIT_CONFIG_VALUE_0", tmp.join("ignore")}}},
  };
  for (const auto& [variable, vars] : cases) {
    // Lives for one round, so the first form is gone before the second is tried.
    testkit::ScopedEnv env(vars);
    for (const auto& [name, seal] : kSeals) {
      auto snap = gitwork::Inspect(ctx(), repo.dir(), "", seal);
      ASSERT_TRUE(snap) << variable << ", " << name << ": " << snap.error().text();
      // The untracked scratch.log makes the worktree dirty; a clean result would mean that the
      // excludes file had been obeyed.
      EXPECT_TRUE(snap->Dirty) << variable << ", " << name;
    }
    // The fixture is live: Git in this environment takes the setting.
    base::ProcessOptions plain;
    plain.argv = {"git", "-C", repo.dir(), "status", "--porcelain"};
    const auto ran = base::runProcess(ctx(), plain);
    ASSERT_TRUE(ran && ran->success()) << variable;
    // Empty output means that plain Git did hide the file, so the dirty snapshots above are not
    // due to a setting without effect.
    EXPECT_EQ(ran->stdoutData, "") << variable;
  }
}

// The developer's global excludes keep a file they ignore everywhere from
// making their ticket branch dirty; the runner's worktrees answer to their
// repository alone.
TEST(InspectTest, TheUsersGlobalExcludesApplyUnderTheirSealAlone) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.git({"checkout", "--quiet", "-b", "ticket"});
  testkit::writeFile(repo.dir() + "/scratch.log", "x\n");
  fs::create_directories(tmp.join("home"));
  testkit::writeFile(tmp.join("home/ignore"), "scratch.log\n");
  testkit::writeFile(tmp.join("home/.gitconfig"), "[core]\n\texcludesFile = " + tmp.join("home/ignore") + "\n");
  // GIT_CONFIG_GLOBAL would replace the .gitconfig in HOME if it were set, so it has to be unset
  // for the prepared file to be read.
  testkit::ScopedEnv env({{"HOME", tmp.join("home")},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"GIT_CONFIG_GLOBAL", std::nullopt},
                          {"GIT_CONFIG_NOSYSTEM", std::nullopt}});
  for (const auto& [name, seal] : kSeals) {
    auto snap = gitwork::Inspect(ctx(), repo.dir(), "", seal);
    ASSERT_TRUE(snap) << name << ": " << snap.error().text();
    // The same untracked file gives two answers: clean under the user's seal, which reads the
    // excludes, and dirty under the local one.
    EXPECT_EQ(snap->Dirty, name == "local") << name;
  }
}

// The fixture's programs do run under plain Git, so their absence after
// inspection shows that inspection switched them off.
TEST(InspectTest, NeverRunsProgramsTheRepositoryConfigurationNames) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.git({"checkout", "--quiet", "-b", "ticket"});
  // The programs are armed only after the checkout, as a checkout sets off the post-checkout hook
  // and would leave its marker too early.
  const auto markers = repo.armMarkerPrograms(tmp.join("markers"));
  // The new content is as long as the old, so size alone cannot settle that the file changed. Git
  // has to read it, which is where a clean filter would come in.
  testkit::writeFile(repo.dir() + "/a.txt", "two\n");
  // EnsureIdentity writes the executor identity below this directory, so it is kept out of the
  // user's own.
  testkit::ScopedEnv env("XDG_CONFIG_HOME", tmp.join("config"));

  auto snap = gitwork::Inspect(ctx(), repo.dir(), "refs/heads/main");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_TRUE(snap->Dirty);
  ASSERT_TRUE(gitwork::EnsureIdentity(ctx(), repo.dir(), *snap));
  // This must come before the plain Git commands below, which create these markers.
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;

  repo.git({"status", "--porcelain"});
  EXPECT_TRUE(fs::exists(tmp.join("markers/fsmonitor-ran")));
  EXPECT_TRUE(fs::exists(tmp.join("markers/filter-ran")));
  // The checkout succeeds despite the modified file because main and ticket hold the same commit,
  // so a.txt need not be replaced.
  repo.git({"checkout", "--quiet", "main"});
  EXPECT_TRUE(fs::exists(tmp.join("markers/post-checkout-ran")));
}

// A repository planted at a submodule's path brings its own configuration;
// .gitmodules asks Git to look into it.
TEST(InspectTest, NeverRunsProgramsANestedRepositoryNames) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.git({"checkout", "--quiet", "-b", "ticket"});
  // Planted after the checkout, so that until the inspection no command has a chance to enter the
  // nested repository and leave a marker.
  const auto markers = repo.plantNestedRepository("sub", tmp.join("markers"));

  auto snap = gitwork::Inspect(ctx(), repo.dir(), "refs/heads/main");
  ASSERT_TRUE(snap) << snap.error().text();
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
  // Plain status does enter the nested repository and runs its filter, which shows that the
  // inspection kept out of it.
  repo.git({"status", "--porcelain"});
  EXPECT_TRUE(fs::exists(tmp.join("markers/filter-ran")));
}

// The option goes directly behind the command, before its arguments and ahead of any "--". Finding
// the command means stepping over global options and their values; a later argument that merely
// looks like a command is left alone.
TEST(GitTest, SubmodulesAreIgnoredByEveryCommandThatComparesTheWorktree) {
  using Args = std::vector<std::string>;
  std::vector<std::pair<Args, Args>> cases = {
      {{"-c", "a.b=c", "--literal-pathspecs", "diff", "--", "x"},
       {"-c", "a.b=c", "--literal-pathspecs", "diff", "--ignore-submodules=all", "--", "x"}},
      {{"add", "--", "status"}, {"add", "--", "status"}},
      {{}, {}},
  };
  // Each comparing command, alone and after the global options that take
  // a value; as such a value it is no command.
  for (const std::string command : {"status", "diff", "diff-index", "diff-files"}) {
    const Args ignored = {command, "--ignore-submodules=all", "HEAD"};
    // With -C sub before it, {"-C", "sub", "diff", "HEAD"} must become {"-C", "sub", "diff",
    // "--ignore-submodules=all", "HEAD"}.
    for (const Args& before : {Args{}, Args{"-C", "sub"}, Args{"-c", "a.b=c"}, Args{"-C", "sub", "-c", "a.b=c"}}) {
      Args in = before, want = before;
      in.insert(in.end(), {command, "HEAD"});
      want.insert(want.end(), ignored.begin(), ignored.end());
      cases.emplace_back(in, want);
    }
    // Here the word is the directory given to -C and the command is log, which does not compare
    // the worktree, so the arguments stay as they are.
    cases.push_back({{"-C", command, "log"}, {"-C", command, "log"}});
    // The word is used up as the value of -c and no command follows, so nothing may be added.
    cases.push_back({{"-c", command}, {"-c", command}});
  }
  for (const auto& [in, want] : cases) EXPECT_EQ(base::withSubmodulesIgnored(in), want) << testing::PrintToString(in);
}

TEST(InspectTest, ConfigGuardsSwitchOffEveryNamedFilterAndTransport) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  // With no filter and no transport configured there is nothing to switch off, and the list is
  // empty.
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir()), std::vector<std::string>{});
  // Only clean and required are set for this filter, yet all four of its settings are overridden.
  // The name holds a capital and a blank, and both must survive, as Git compares this part of a
  // key exactly.
  repo.git({"config", "filter.Lf x.clean", "cat"});
  repo.git({"config", "filter.Lf x.required", "true"});
  repo.git({"config", "protocol.ext.allow", "always"});
  // The general setting gets no guard of its own; the expected list overrides the named transport
  // ext alone.
  repo.git({"config", "protocol.allow", "always"});
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir()),
            (std::vector<std::string>{"-c", "filter.Lf x.clean=", "-c", "filter.Lf x.smudge=", "-c",
                                      "filter.Lf x.process=", "-c", "filter.Lf x.required=false", "-c",
                                      "protocol.ext.allow=never"}));
  // Git splits a -c argument at its first equals sign, so "filter.a=b.clean=" would set filter.a
  // to "b.clean=" and leave the filter on. Such a name is refused with an error instead.
  repo.git({"config", "filter.a=b.clean", "cat"});
  EXPECT_EQ(errorText(gitwork::configGuards(ctx(), repo.dir())), "filter name \"a=b\" cannot be switched off");
}

// The guards are kept while the files Git reads hold the same bytes: under
// the developer's seal their global configuration is one of them.
TEST(InspectTest, ConfigGuardsSeeAChangeOfTheUsersGlobalConfiguration) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  fs::create_directories(tmp.join("home"));
  // The machine's own system file stays out of it.
  testkit::writeFile(tmp.join("no-system"), "");
  testkit::ScopedEnv env({{"HOME", tmp.join("home")},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"GIT_CONFIG_GLOBAL", std::nullopt},
                          {"GIT_CONFIG_NOSYSTEM", std::nullopt},
                          {"GIT_CONFIG_SYSTEM", tmp.join("no-system")}});
  using Guards = std::vector<std::string>;
  // Asked once under each seal before the file exists, so that an answer has already been given
  // for this repository when the configuration changes.
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()), Guards{});
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::localGitSeal()), Guards{});
  // The file did not exist at the first question; its appearance alone must make the earlier empty
  // answer invalid.
  testkit::writeFile(tmp.join("home/.gitconfig"), "[filter \"home\"]\n\tclean = cat\n");
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()),
            (Guards{"-c", "filter.home.clean=", "-c", "filter.home.smudge=", "-c", "filter.home.process=", "-c",
                    "filter.home.required=false"}));
  // Git under the runner's seal never reads that file.
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::localGitSeal()), Guards{});

  // A global file named but empty, or the system file turned off, is another
  // set of files: neither answer is served for the other environment.
  const Guards home = *gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal());
  {
    // The variable is set but empty, which takes the place of HOME's file, so its filter must
    // vanish from the answer. Once the scope ends, the former guards have to return.
    testkit::ScopedEnv none("GIT_CONFIG_GLOBAL", "");
    EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()), Guards{});
  }
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()), home);
  testkit::writeFile(tmp.join("system"), "[filter \"sys\"]\n\tclean = cat\n");
  // Sending the global file to /dev/null leaves the system file as the only source, so the
  // expected guards name sys and no longer home.
  testkit::ScopedEnv system({{"GIT_CONFIG_SYSTEM", tmp.join("system")}, {"GIT_CONFIG_GLOBAL", "/dev/null"}});
  const Guards sys{"-c", "filter.sys.clean=", "-c", "filter.sys.smudge=", "-c", "filter.sys.process=", "-c",
                   "filter.sys.required=false"};
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()), sys);
  {
    // Turns the system file off for this scope only; the question after it must get the sys guards
    // back.
    testkit::ScopedEnv off("GIT_CONFIG_NOSYSTEM", "true");
    EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()), Guards{});
  }
  EXPECT_EQ(*gitwork::configGuards(ctx(), repo.dir(), base::userGitSeal()), sys);
}

// A partial clone fetches a missing object from its promisor remote through
// whatever transport the configuration allows; the ahead and behind count
// needs the merge base and so would fetch.
TEST(InspectTest, NeverFetchesMissingObjectsThroughTheConfiguredTransport) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  // The commit both branches grow from, and so the merge base that a count between them needs.
  const std::string fork = repo.commitFile("a.txt", "fork\n");
  repo.commitFile("a.txt", "main\n");
  repo.git({"checkout", "--quiet", "-b", "work", fork});
  repo.commitFile("b.txt", "work\n");
  // A loose object is stored under its first two digits as directory and the rest as file name.
  // Removing it leaves a repository whose merge base is missing, as in a partial clone.
  fs::remove(tmp.join("repo/.git/objects/" + fork.substr(0, 2) + "/" + fork.substr(2)));
  // Git heeds the partialClone extension in a repository of format version 1, so this setting
  // belongs with the next one.
  repo.git({"config", "core.repositoryformatversion", "1"});
  repo.git({"config", "extensions.partialClone", "origin"});
  repo.git({"config", "remote.origin.promisor", "true"});
  // The ext transport runs the command in the URL, where "% " stands for a blank inside an
  // argument. A fetch would therefore leave the file fetch-ran.
  repo.git({"config", "remote.origin.url", "ext::sh -c touch% " + tmp.join("fetch-ran")});
  repo.git({"config", "protocol.ext.allow", "always"});

  auto snap = gitwork::Inspect(ctx(), repo.dir(), "refs/heads/main");
  ASSERT_TRUE(snap) << snap.error().text();
  // The missing commit costs only the counts; the rest of the snapshot is still delivered.
  EXPECT_FALSE(snap->AheadCount.has_value());
  EXPECT_FALSE(fs::exists(tmp.join("fetch-ran")));

  base::ProcessOptions plain;
  // The three dots ask for commits on either side since the merge base, so Git must read the
  // removed commit and tries to fetch it.
  plain.argv = {"git", "-C", repo.dir(), "rev-list", "--left-right", "--count", "refs/heads/main...HEAD"};
  // Only that the process ran is required, not that it succeeded: the touch command delivers no
  // object, and the marker is what counts.
  ASSERT_TRUE(base::runProcess(ctx(), plain));
  EXPECT_TRUE(fs::exists(tmp.join("fetch-ran"))) << "the fixture must fetch under plain Git";
}

}  // namespace
