#include "runner/repositories/git_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "base/context.h"
#include "base/oserror.h"
#include "base/process.h"
#include "runner/repositories/command_git_view.h"
#include "runnertools/command_sandbox.h"
#include "testkit/git_repo.h"
#include "testkit/other_uid.h"
#include "testkit/testkit.h"

namespace {

using testkit::ctx;
using testkit::real;

namespace fs = std::filesystem;

// Runs git for setting up a fixture; a failure fails the test.
std::string git(const std::string& dir, std::vector<std::string> args) {
  base::ProcessOptions p;
  p.argv = {"git", "-C", dir};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  auto r = base::runProcess(ctx(), p);
  EXPECT_TRUE(r && r->success()) << args[0] << ": " << (r ? r->stderrData : r.error().text());
  return r ? r->stdoutData : "";
}

void initRepository(const std::string& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "--quiet"});
  git(dir, {"config", "user.name", "Runner Test"});
  git(dir, {"config", "user.email", "runner@example.invalid"});
}

// The canonical form of a fixture directory (TMPDIR may itself hold a link).

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- runGit ----

// A shell alias lets one git call print exactly what a case needs.
std::vector<std::string> emit(const std::string& shell) { return {"-c", "alias.emit=!" + shell, "emit"}; }

TEST(RunGit, OutputIsTrimmedAndBoundedAtOneMebibyte) {
  testkit::TempDir dir;
  struct Case {
    const char* name;
    std::string shell;
    std::optional<std::string> want;  // nullopt: the bound error
  };
  const Case cases[] = {
      {"surrounding blank lines", "printf '\\n\\n  two words \\n\\t\\n'", "two words"},
      {"standard error merged", "printf out; printf ' err' >&2", "out err"},
      {"exactly the bound", "head -c 1048576 /dev/zero | tr '\\000' x",
       std::string(runner::repositories::kGitOutputLimit, 'x')},
      {"one byte past the bound", "head -c 1048577 /dev/zero | tr '\\000' x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = runner::repositories::runGit(ctx(), dir.str(), emit(c.shell));
    if (c.want) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().text();
      EXPECT_EQ(*out, *c.want) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().text(), "git output exceeded local bound") << c.name;
    }
  }
}

// A failure keeps Git's explaining lines (redacted) after the exit status,
// and nothing else of its output.
TEST(RunGit, FailuresAreCausesWithGitsExplanation) {
  testkit::TempDir dir;
  auto notRepo = runner::repositories::runGit(ctx(), dir.str(), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(notRepo);
  EXPECT_EQ(notRepo.error().text(),
            "git command failed: exit status 128: fatal: not a git repository (or any of the parent directories): "
            ".git");
  auto chatty = runner::repositories::runGit(ctx(), dir.str(),
                                             emit("echo progress; echo \"fatal: cannot write " + dir.str() +
                                                  "/x: No space left on device\"; "
                                                  "exit 128"));
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().text(),
            "git command failed: exit status 128: fatal: cannot write [redacted] No space left on device");
  ASSERT_NE(base::find<base::ExitError>(notRepo.error()), nullptr);
  EXPECT_EQ(base::find<base::ExitError>(notRepo.error())->exitCode, 128);

  auto timeout = base::Context::withTimeout(ctx(), std::chrono::milliseconds(100));
  auto killed = runner::repositories::runGit(timeout, dir.str(), emit("sleep 10"));
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().text().starts_with("git command failed: ")) << killed.error().text();
  EXPECT_TRUE(base::is(killed.error(), base::deadlineExceeded())) << killed.error().text();

  auto canceled = base::Context::withCancel(ctx());
  canceled.cancel();
  auto notStarted = runner::repositories::runGit(canceled, dir.str(), {"version"});
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(notStarted.error().text(), "git command failed: context canceled");
}

// The directory given is the repository Git works on, and its configuration
// the only one Git reads, whatever variables the runner itself was started
// with (for example from inside a Git hook).
TEST(RunGit, InheritedVariablesCannotRedirectGit) {
  testkit::TempDir dir;
  const std::string mine = dir.join("mine"), other = dir.join("other");
  initRepository(mine);
  initRepository(other);
  git(mine, {"config", "talvendo.repositoryFingerprint", "fp-mine"});
  git(other, {"config", "talvendo.repositoryFingerprint", "fp-other"});
  testkit::writeFile(dir.join("global"), "[talvendo]\n\trepositoryFingerprint = fp-global\n");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"GIT_DIR", {{"GIT_DIR", other + "/.git"}}, {"config", "--get", "talvendo.repositoryFingerprint"}, "fp-mine"},
      {"GIT_WORK_TREE", {{"GIT_WORK_TREE", other}}, {"rev-parse", "--show-toplevel"}, real(mine)},
      {"GIT_CONFIG_PARAMETERS",
       {{"GIT_CONFIG_PARAMETERS", "'talvendo.repositoryfingerprint'='fp-injected'"}},
       {"config", "--get", "talvendo.repositoryFingerprint"},
       "fp-mine"},
      {"GIT_CONFIG_COUNT",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "talvendo.repositoryFingerprint"}, {"GIT_CONFIG_VALUE_0", "x"}},
       {"config", "--get", "talvendo.repositoryFingerprint"},
       "fp-mine"},
      {"user configuration",
       {{"GIT_CONFIG_GLOBAL", dir.join("global")}},
       {"config", "--get-all", "talvendo.repositoryFingerprint"},
       "fp-mine"},
      {"other variables stay out", {{"QS_RUN_GIT_PROBE", "kept"}}, emit("printf %s \"$QS_RUN_GIT_PROBE\""), ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    auto out = runner::repositories::runGit(ctx(), mine, c.args);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

// An agent can write the repository's configuration: hooks, fsmonitor and
// filter drivers it names must never run inside the runner's own commands.
TEST(RunGit, NeverRunsProgramsTheRepositoryConfigurationNames) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir.join("repo"));
  repo.commitFile("a.txt", "one\n");
  const auto markers = repo.armMarkerPrograms(dir.join("markers"));
  testkit::writeFile(repo.dir() + "/a.txt", "two\n");  // a modified file: status runs the clean filter

  const std::vector<std::vector<std::string>> commands = {
      {"status", "--porcelain=v1", "--untracked-files=normal"},
      {"worktree", "add", "-b", "side", dir.join("side")},
      {"-C", dir.join("side"), "status", "--porcelain=v1"},
      {"worktree", "remove", dir.join("side")},
  };
  for (const auto& args : commands) {
    auto out = runner::repositories::runGit(ctx(), repo.dir(), args);
    ASSERT_TRUE(out) << args[0] << ": " << out.error().text();
  }
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;

  // The fixture itself is armed: Git without the guards runs them.
  repo.git({"status", "--porcelain"});
  EXPECT_TRUE(fs::exists(dir.join("markers/fsmonitor-ran")));
}

// The guards are asked of Git once and kept while the configuration files
// hold the same bytes. A filter named after that first answer, in any file
// Git reads (the repository's, the common one of a linked worktree, the
// user's and the one GIT_CONFIG_GLOBAL names), must still never run.
TEST(RunGit, ConfigurationWrittenAfterACachedAnswerIsGuardedToo) {
  struct Case {
    std::string name;
    bool linkedWorktree;     // run in a linked worktree instead of the main one
    bool pinnedGitDir;       // with the worktree's GIT_DIR given, as runs are
    std::string configFile;  // where the filter is written, under the test dir
  };
  const Case cases[] = {
      {"repository config", false, false, "repo/.git/config"},
      {"common config of a linked worktree", true, false, "repo/.git/config"},
      {"common config, GIT_DIR given", true, true, "repo/.git/config"},
      {"worktree's own config.worktree", true, false, "repo/.git/worktrees/side/config.worktree"},
      {"HOME's .gitconfig", false, false, "home/.gitconfig"},
      {"XDG configuration", false, false, "xdg/git/config"},
      {"GIT_CONFIG_GLOBAL", false, false, "global-config"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::GitRepo repo(dir.join("repo"));
    repo.commitFile("a.txt", "one\n");
    std::string worktree = repo.dir();
    if (c.linkedWorktree) {
      worktree = repo.addWorktree(dir.join("side"), "side");
      repo.git({"config", "extensions.worktreeConfig", "true"});
    }
    fs::create_directories(dir.join("home"));
    ScopedEnv env({{"HOME", dir.join("home")},
                   {"XDG_CONFIG_HOME", dir.join("xdg")},
                   {"GIT_CONFIG_GLOBAL", c.configFile == "global-config" ? dir.join("global-config") : ""}});
    if (c.configFile != "global-config") ::unsetenv("GIT_CONFIG_GLOBAL");
    const auto extraEnv = c.pinnedGitDir ? runner::repositories::worktreeGitCommandEnvironment(worktree, repo.dir())
                                         : std::map<std::string, std::string>{};
    ASSERT_EQ(extraEnv.empty(), !c.pinnedGitDir) << c.name;
    testkit::writeFile(worktree + "/a.txt", "two\n");  // modified: status runs the clean filter
    const std::vector<std::string> status = {"status", "--porcelain=v1"};
    ASSERT_TRUE(runner::repositories::runGit(ctx(), worktree, status, extraEnv)) << c.name;

    const std::string marker = dir.join("filter-ran");
    testkit::writeFile(dir.join("filter"), "#!/bin/sh\ntouch '" + marker + "'\nexec cat\n", 0755);
    fs::create_directories(fs::path(dir.join(c.configFile)).parent_path());
    std::ofstream(dir.join(c.configFile), std::ios::app)
        << "[filter \"marker\"]\n\tclean = " << dir.join("filter") << "\n";
    testkit::writeFile(repo.dir() + "/.git/info/attributes", "* filter=marker\n");

    auto out = runner::repositories::runGit(ctx(), worktree, status, extraEnv);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    // The fixture is armed: Git without the guards runs the filter.
    base::ProcessOptions plain;
    plain.argv = {"git", "-C", worktree, "status", "--porcelain=v1"};
    ASSERT_TRUE(base::runProcess(ctx(), plain)) << c.name;
    EXPECT_TRUE(fs::exists(marker)) << c.name;
  }
}

TEST(RunGit, NeverTakesGitFromARelativePathEntry) {
  testkit::TempDir dir;
  fs::create_directories(dir.join("bin"));
  testkit::writeFile(dir.join("bin/git"), "#!/bin/sh\ntouch '" + dir.join("ran") + "'\n", 0755);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  std::string text;
  {
    // Passed over for the git of a later, absolute entry.
    ScopedEnv env({{"PATH", "bin:" + std::string(getenv("PATH"))}});
    auto out = runner::repositories::runGit(ctx(), dir.str(), {"version"});
    text = out ? *out : out.error().text();
  }
  fs::current_path(before);
  EXPECT_TRUE(text.starts_with("git version ")) << text;
  EXPECT_FALSE(fs::exists(dir.join("ran")));
}

// ---- canonicalExistingDir ----

TEST(CanonicalExistingDir, ResolvesLinksAndRefusesWhatIsNoDirectory) {
  testkit::TempDir tmp;
  const std::string root = real(tmp.str());
  fs::create_directories(root + "/a/b");
  testkit::writeFile(root + "/file", "x");
  fs::create_directory_symlink(root + "/a", root + "/link");
  fs::create_symlink(root + "/gone", root + "/broken");
  fs::create_symlink(root + "/file", root + "/filelink");

  struct Case {
    std::string path;
    std::string want;     // the canonical path, or
    std::string wantErr;  // the error text
  };
  const Case cases[] = {
      {root + "/a/b", root + "/a/b", ""},
      {root + "/a/b/", root + "/a/b", ""},
      {root + "//a/./b/../b", root + "/a/b", ""},
      {root + "/link/b", root + "/a/b", ""},
      {"", "", "empty path"},
      {" \t\n", "", "empty path"},
      {root + "/file", "", "path is not a directory"},
      {root + "/filelink", "", "path is not a directory"},
      {root + "/missing", "", "lstat " + root + "/missing: no such file or directory"},
      {root + "/broken", "", "lstat " + root + "/broken: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = runner::repositories::canonicalExistingDir(c.path);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.path;
    }
  }
  EXPECT_TRUE(base::isNotExist(runner::repositories::canonicalExistingDir(root + "/broken").error()));
}

TEST(CanonicalExistingDir, RelativePathsStartAtTheWorkingDirectory) {
  testkit::TempDir tmp;
  const std::string root = real(tmp.str());
  fs::create_directories(root + "/sub");
  const auto before = fs::current_path();
  fs::current_path(root);
  auto sub = runner::repositories::canonicalExistingDir("sub");
  auto here = runner::repositories::canonicalExistingDir(".");
  fs::current_path(before);
  ASSERT_TRUE(sub && here);
  EXPECT_EQ(*sub, root + "/sub");
  EXPECT_EQ(*here, root);
}

// ---- insideRoots ----

TEST(InsideRoots, IsLexicalContainmentByWholeElements) {
  const std::vector<std::string> roots = {"/r/a", "/srv/repos"};
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"/r/a", true},            // the root itself
      {"/r/a/x/y", true},        // below
      {"/r/a/..x", true},        // a name that merely starts with dots
      {"/srv/repos/one", true},  // the second root
      {"/r/ab", false},          // a sibling that extends the root's name
      {"/r", false},             // the parent
      {"/r/a/../b", false},      // cleaned before comparing
      {"/srv", false},
      {"relative/path", false},  // cannot be made relative to an absolute root
  };
  for (const auto& c : cases) EXPECT_EQ(runner::repositories::insideRoots(c.path, roots), c.want) << c.path;
  EXPECT_FALSE(runner::repositories::insideRoots("/r/a", {}));
  EXPECT_TRUE(runner::repositories::insideRoots("/anything", {"/"}));
}

// ---- worktreeGitCommandEnvironment ----

struct WorktreeEnvironment : ::testing::Test {
  testkit::TempDir tmp;
  std::string root = real(tmp.str());
  std::string repo = root + "/repo";
  std::string worktree = root + "/worktrees/w1";

  void SetUp() override {
    initRepository(repo);
    git(repo, {"commit", "--quiet", "--allow-empty", "-m", "base"});
    git(repo, {"worktree", "add", "--quiet", "-b", "work", worktree});
  }

  void writeLink(const std::string& content) {
    fs::remove(worktree + "/.git");
    testkit::writeFile(worktree + "/.git", content);
  }
};

TEST_F(WorktreeEnvironment, PinsALinkedWorktreeToItsGitDirectory) {
  const std::map<std::string, std::string> want = {
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_DIR", repo + "/.git/worktrees/w1"},
      {"GIT_WORK_TREE", worktree},
  };
  EXPECT_EQ(runner::repositories::worktreeGitCommandEnvironment(worktree, repo), want);

  // The first "gitdir:" line decides, white space around it ignored.
  writeLink("# note\n  gitdir:   " + repo + "/.git/worktrees/w1  \ngitdir: /elsewhere\n");
  EXPECT_EQ(runner::repositories::worktreeGitCommandEnvironment(worktree, repo), want);
}

TEST_F(WorktreeEnvironment, GivesNothingUnlessTheLinkIsSoundAndInside) {
  const std::string outside = root + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, repo + "/.git/escape");
  fs::create_directories(root + "/x");  // where repo/.git/escape/../x really leads

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"relative gitdir", [&] { writeLink("gitdir: ../repo/.git/worktrees/w1\n"); }},
      {"no gitdir line", [&] { writeLink("worktree: " + repo + "\n"); }},
      {"empty gitdir", [&] { writeLink("gitdir:\n"); }},
      {"gitdir outside the repository", [&] { writeLink("gitdir: " + outside + "\n"); }},
      {"dot-dot out of the repository", [&] { writeLink("gitdir: " + repo + "/../outside\n"); }},
      {"link inside the repository leading out", [&] { writeLink("gitdir: " + repo + "/.git/escape\n"); }},
      {"dot-dot after a link", [&] { writeLink("gitdir: " + repo + "/.git/escape/../x\n"); }},
      {"missing gitdir", [&] { writeLink("gitdir: " + repo + "/.git/worktrees/none\n"); }},
      {".git is a link to a link file",
       [&] {
         testkit::writeFile(root + "/linkfile", "gitdir: " + repo + "/.git/worktrees/w1\n");
         fs::remove(worktree + "/.git");
         fs::create_symlink(root + "/linkfile", worktree + "/.git");
       }},
      {".git missing", [&] { fs::remove(worktree + "/.git"); }},
  };
  EXPECT_TRUE(runner::repositories::worktreeGitCommandEnvironment(worktree, repo).size() == 3);
  // The main worktree: its .git is a directory.
  EXPECT_TRUE(runner::repositories::worktreeGitCommandEnvironment(repo, repo).empty());
  EXPECT_TRUE(runner::repositories::worktreeGitCommandEnvironment(worktree, "").empty());
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_TRUE(runner::repositories::worktreeGitCommandEnvironment(worktree, repo).empty()) << c.name;
  }
}

// ---- makeCommandGitView ----

// The view's configuration holds the keys Git needs to read the repository,
// each with a plain word for its value, and nothing of what starts a program
// or names a path, plain words though their values are here; a worktree whose common directory lies outside the
// repository gets no view at all.
TEST_F(WorktreeEnvironment, TheCommandGitViewKeepsOnlyPlainReadingConfiguration) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.filemode", "false"},
           {"core.fsmonitor", "true"},
           {"core.hooksPath", "hooks"},
           {"core.sshCommand", "ssh"},
           {"core.symlinks", "true ; touch planted"},
           {"core.ignorecase", "true"},
           {"extensions.worktreeConfig", "true"},
       }) {
    git(repo, {"config", key, value});
  }
  const std::string viewDir = root + "/view";
  fs::create_directories(viewDir);
  auto view = runner::repositories::makeCommandGitView(testkit::ctx(), worktree, repo, viewDir);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_FALSE(view->readOnlyRoots.empty());
  EXPECT_EQ(git(root, {"config", "--file", viewDir + "/config", "--list"}),
            "core.filemode=false\ncore.ignorecase=true\ncore.repositoryformatversion=0\n"
            "extensions.worktreeconfig=true\n");

  // The worktree's directory naming another repository's common directory.
  const std::string elsewhere = root + "/elsewhere";
  git(root, {"init", "--quiet", elsewhere});
  testkit::writeFile(repo + "/.git/worktrees/w1/commondir", elsewhere + "/.git\n");
  const std::string secondView = root + "/view2";
  fs::create_directories(secondView);
  auto outside = runner::repositories::makeCommandGitView(testkit::ctx(), worktree, repo, secondView);
  ASSERT_TRUE(outside) << outside.error().text();
  EXPECT_TRUE(outside->readOnlyRoots.empty());
  EXPECT_TRUE(outside->environment.empty());
}

// What a profile command sees of the registered repository, run with real
// Git in the real command sandbox under each backend: Git works in the
// worktree, while the checkout's ignored files, its configuration (a remote
// URL carrying a token) and its other worktrees stay out of reach.
class CommandGitViewTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    git(root_, {"init", "--quiet", "-b", "main", repo_});
    git(repo_, {"config", "user.name", "a"});
    git(repo_, {"config", "user.email", "a@b"});
    git(repo_, {"remote", "add", "origin", "https://user:s3cret-token@example.com/app.git"});
    git(repo_, {"config", "credential.helper", "store --file=" + repo_ + "/.git/credentials"});
    testkit::writeFile(repo_ + "/.gitignore", "secret.env\n");
    testkit::writeFile(repo_ + "/a.txt", "one\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "--quiet", "-m", "base"});
    git(repo_, {"pack-refs", "--all"});
    testkit::writeFile(repo_ + "/secret.env", "TOKEN=operator-secret\n");
    git(repo_, {"worktree", "add", "--quiet", "-b", "work", worktree_});
    git(repo_, {"worktree", "add", "--quiet", "-b", "other", root_ + "/worktrees/other"});
    fs::create_directories(viewDir_);
    auto view = runner::repositories::makeCommandGitView(testkit::ctx(), worktree_, repo_, viewDir_);
    ASSERT_TRUE(view) << view.error().text();
    view_ = std::move(*view);
  }

  runnertools::CommandOutcome run(const std::string& script) {
    auto helpers = runnertools::findCommandSandboxHelpers("/usr/bin:/bin");
    helpers.Landlock = QS_LANDLOCK_HELPER_PATH;
    helpers.Reaper = QS_REAPER_PATH;
    auto config = runnertools::defaultCommandSandboxConfig();
    config.OuterCgroupEnforced = true;
    auto runner = runnertools::SandboxCommandRunner::create(helpers, GetParam(), config);
    EXPECT_TRUE(runner) << runner.error().text();
    runnertools::CommandSpec spec;
    spec.Argv = {"/bin/sh", "-c", script};
    spec.WorkspaceRoot = worktree_;
    spec.Timeout = std::chrono::seconds(20);
    spec.MaxOutputBytes = 1 << 20;
    spec.ReadOnlyRoots = view_.rootsNow();
    spec.Environment = view_.environment;
    return runner->Run(testkit::ctx(), spec);
  }

  testkit::TempDir dir_;
  std::string root_ = testkit::real(dir_.str());
  std::string repo_ = root_ + "/repo";
  std::string worktree_ = root_ + "/worktrees/w1";
  std::string viewDir_ = root_ + "/view";
  runner::repositories::CommandGitView view_;
};

TEST_P(CommandGitViewTest, GitWorksInTheWorktree) {
  testkit::writeFile(worktree_ + "/a.txt", "two\n");
  const auto outcome =
      run("git status --porcelain && git log --format=%s && git rev-parse --abbrev-ref HEAD && "
          "git diff --stat | tail -1 && git cat-file -p HEAD:a.txt");
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.ExitCode, 0) << outcome.result.Stderr;
  EXPECT_EQ(outcome.result.Stdout, " M a.txt\nbase\nwork\n 1 file changed, 1 insertion(+), 1 deletion(-)\none\n");
}

// The repository's own packed refs and shallow list, read where they are:
// a "git pack-refs" or "git gc" of the repository during the run, which
// moves the branch out of refs/ into a new packed-refs, and a new shallow
// list are what the next command sees. The view holds links, no copy.
TEST_P(CommandGitViewTest, TheNextCommandSeesTheRepositoryAsItIsNow) {
  const std::string head = "git rev-parse --abbrev-ref HEAD && git log --format=%s";
  auto outcome = run(head);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.Stdout, "work\nbase\n") << outcome.result.Stderr;
  for (const char* name : {"packed-refs", "shallow"}) {
    EXPECT_TRUE(fs::is_symlink(viewDir_ + "/" + name)) << name;
    EXPECT_EQ(fs::read_symlink(viewDir_ + "/" + name), repo_ + "/.git/" + name) << name;
  }

  testkit::writeFile(worktree_ + "/a.txt", "two\n");
  git(worktree_, {"commit", "--quiet", "-am", "second"});
  git(repo_, {"gc", "--quiet"});
  ASSERT_FALSE(fs::exists(repo_ + "/.git/refs/heads/work"));
  outcome = run(head + " && git status --porcelain");
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.ExitCode, 0) << outcome.result.Stderr;
  EXPECT_EQ(outcome.result.Stdout, "work\nsecond\nbase\n");

  // Granted only while a regular file, never a link the repository points
  // elsewhere; the shallow list only once there is one.
  auto expected = view_.readOnlyRoots;
  expected.push_back(repo_ + "/.git/packed-refs");
  EXPECT_EQ(view_.rootsNow(), expected);
  fs::rename(repo_ + "/.git/packed-refs", repo_ + "/.git/packed-refs.real");
  fs::create_symlink(repo_ + "/.git/packed-refs.real", repo_ + "/.git/packed-refs");
  EXPECT_EQ(view_.rootsNow(), view_.readOnlyRoots);
}

TEST_P(CommandGitViewTest, TheCheckoutStaysOutOfReach) {
  struct Case {
    std::string name, script;
  };
  const Case cases[] = {
      {"an ignored file of the checkout", "cat " + repo_ + "/secret.env"},
      {"a tracked file of the checkout", "cat " + repo_ + "/a.txt"},
      {"the checkout's configuration", "cat " + repo_ + "/.git/config"},
      {"the other worktrees", "ls " + repo_ + "/.git/worktrees | grep -q other"},
      {"another worktree's directory", "ls " + repo_ + "/.git/worktrees/other"},
      {"the remote through Git", "git config --get remote.origin.url"},
      {"the credential helper through Git", "git config --get credential.helper"},
      {"the remotes through Git", "git remote | grep -q ."},
      {"the checkout's configuration through the refs link", "cat \"$GIT_COMMON_DIR/refs/../config\""},
      {"the checkout's files through the objects link", "cat \"$GIT_COMMON_DIR/objects/../../secret.env\""},
      {"a ref written through the refs link",
       "echo " + std::string(40, '0') + " > \"$GIT_COMMON_DIR/refs/heads/work\""},
      {"another worktree's branch deleted", "git update-ref -d refs/heads/other"},
      {"a commit", "git -c user.name=a -c user.email=a@b commit --allow-empty --quiet -m x"},
      {"the view's configuration rewritten", "echo '[remote \"x\"]' >> \"$GIT_COMMON_DIR/config\""},
  };
  const std::string base = git(repo_, {"rev-parse", "main"});
  for (const Case& c : cases) {
    const auto outcome = run(c.script);
    ASSERT_FALSE(outcome.error) << c.name << ": " << outcome.error->text();
    EXPECT_NE(outcome.result.ExitCode, 0) << c.name << ": " << outcome.result.Stdout;
    EXPECT_EQ(outcome.result.Stdout.find("s3cret"), std::string::npos) << c.name;
    EXPECT_EQ(outcome.result.Stdout.find("operator-secret"), std::string::npos) << c.name;
  }
  EXPECT_EQ(git(repo_, {"rev-parse", "work"}), base);
  EXPECT_EQ(git(repo_, {"rev-parse", "other"}), base);
  // Unconfined the same Git reads the remote: the view, not Git, keeps it out.
  EXPECT_EQ(git(worktree_, {"config", "--get", "remote.origin.url"}),
            "https://user:s3cret-token@example.com/app.git\n");
  EXPECT_EQ(testkit::readFile(viewDir_ + "/config"), "[core]\n\tfilemode = true\n\trepositoryformatversion = 0\n");
}

// The Landlock helper of an unprivileged runner on a host without user
// namespaces (the filter in front of it refuses unshare): Landlock alone,
// with the same grants, and the same outcome.
TEST_P(CommandGitViewTest, UnprivilegedWithoutNamespacesTheSameHolds) {
  if (GetParam() != "landlock") GTEST_SKIP() << "only the Landlock helper runs without namespaces";
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string scratch = root_ + "/scratch";
  fs::create_directories(scratch);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), testkit::otherUid(), testkit::otherUid()), 0) << entry.path();
  }
  ASSERT_EQ(::chown(dir_.str().c_str(), testkit::otherUid(), testkit::otherUid()), 0);
  testkit::writeFile(worktree_ + "/a.txt", "two\n");
  ::chown((worktree_ + "/a.txt").c_str(), testkit::otherUid(), testkit::otherUid());
  // Refuses unshare (x86-64 272, aarch64 97), then runs its arguments.
  const std::string withoutNamespaces =
      "import ctypes, os, struct, sys\n"
      "libc = ctypes.CDLL(None)\n"
      "nr = 272 if os.uname().machine == 'x86_64' else 97\n"
      "code = struct.pack('HBBI', 0x20, 0, 0, 0) + struct.pack('HBBI', 0x15, 0, 1, nr) + "
      "struct.pack('HBBI', 0x06, 0, 0, 0x00050001) + struct.pack('HBBI', 0x06, 0, 0, 0x7fff0000)\n"
      "buffer = ctypes.create_string_buffer(code)\n"
      "program = struct.pack('HxxxxxxP', 4, ctypes.addressof(buffer))\n"
      "assert libc.prctl(38, 1, 0, 0, 0) == 0 and libc.prctl(22, 2, program, 0, 0) == 0\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  base::ProcessOptions options;
  options.argv = {"/usr/bin/setpriv",
                  "--reuid=" + testkit::otherUidText(),
                  "--regid=" + testkit::otherUidText(),
                  "--clear-groups",
                  "/usr/bin/python3",
                  "-c",
                  withoutNamespaces,
                  QS_LANDLOCK_HELPER_PATH,
                  "--workspace",
                  worktree_,
                  "--working-directory",
                  ".",
                  "--scratch",
                  scratch,
                  "--deny-network",
                  "--deny-entry",
                  ".git",
                  "--deny-entry",
                  ".talvendo"};
  for (const std::string& root : view_.rootsNow()) options.argv.insert(options.argv.end(), {"--read-only-root", root});
  options.argv.insert(options.argv.end(),
                      {"--", "/bin/sh", "-c",
                       "git status --porcelain; git log --format=%s; git config remote.origin.url; echo remote:$?; "
                       "cat " +
                           repo_ + "/secret.env; echo secret:$?; cat " + repo_ +
                           "/.git/config; echo config:$?; "
                           "ls " +
                           repo_ + "/.git/worktrees; echo worktrees:$?"});
  options.dir = worktree_;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + scratch, "GIT_CONFIG_NOSYSTEM=1",
                                         "GIT_CONFIG_GLOBAL=/dev/null"};
  for (const auto& [name, value] : view_.environment) options.env->push_back(name + "=" + value);
  auto ran = base::runProcess(testkit::ctx(), options);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exitCode, 0) << ran->stderrData;
  EXPECT_EQ(ran->stdoutData, " M a.txt\nbase\nremote:1\nsecret:1\nconfig:1\nworktrees:2\n") << ran->stderrData;
}

INSTANTIATE_TEST_SUITE_P(Backends, CommandGitViewTest, ::testing::Values("landlock", "bubblewrap"));

}  // namespace
