/*
 * Runs a WorktreeManager against real Git repositories in temporary directories and checks what it
 * removes, keeps or refuses. CleanupFixture provisions one worktree; the tests then change the
 * disk, the assignment row or the cleanup target and compare error texts, files, refs and
 * branches. Cleanup and PreserveRetainedChanges work from the local row and need its terminal
 * acknowledgement, while the retention calls work from a target naming the expected identities and
 * head. Order matters twice: preservation makes a dirty worktree clean enough for Cleanup, and a
 * worktree must be gone before CleanupRetentionLocalRef deletes its branch.
 */
#include "runner/worktrees/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/run_cgroup.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/diagnostics.h"
#include "runner/worktrees/manager.h"
#include "runner/worktrees/marker.h"
#include "testkit/background.h"
#include "testkit/git_repo.h"
#include "testkit/records.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using testkit::ctx;
using testkit::real;

namespace fs = std::filesystem;
using runner::worktrees::WorktreeManager;
using testkit::errorText;

// A registered repository on "main" with a provisioned, terminally
// acknowledged worktree "worktree-1" on "feature/one" at main's head.
struct CleanupFixture {
  // Declared first and so destroyed last: the repository and the manager's root both lie under it.
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  // The bare object ID of main's first commit, without a newline. It serves as the assignment's
  // base_oid and as the expected head in target().
  std::string base;
  std::shared_ptr<WorktreeManager> manager;
  runner::state::Repository registered;
  runner::state::LocalAssignment local;
  // Filled by the log sink that the constructor installs.
  std::vector<std::string> logLines;

  CleanupFixture() {
    base = repo.commitFile("a.txt", "one\n");
    manager = *WorktreeManager::create(tmp.join("worktrees"));
    registered.UUID = "repo-1";
    registered.Path = real(repo.dir());
    local.Assignment = testkit::probeAssignment();
    local.Assignment.base_oid = base;
    auto snap = manager->Provision(ctx(), registered, local.Assignment);
    EXPECT_TRUE(snap) << snap.error().text();
    // Provision receives the assignment and not the row, so the fixture stores the path and the
    // acknowledgement itself.
    local.WorktreePath = path();
    local.TerminalAcknowledged = true;
    // Installed after Provision, so logLines holds what the tested calls log and nothing from the
    // set-up. A test that counts the lines relies on this.
    logging::Init([this](std::string_view line) { logLines.emplace_back(line); });
  }
  // The installed sink points at this object, so it is replaced here, before logLines is
  // destroyed.
  ~CleanupFixture() { logging::Init(); }
  // Built from the root rather than read from the row, so it still names the worktree after a case
  // clears or redirects WorktreePath.
  std::string path() const { return manager->root() + "/worktree-1"; }
  // Moves feature/one one commit past main. The result is cut to the 40 digits of the object ID,
  // which drops the newline that rev-parse prints.
  std::string commitInWorktree(const std::string& file) const {
    testkit::writeFile(path() + "/" + file, "work\n");
    testkit::runGitIn(path(), {"add", file});
    testkit::runGitIn(path(), {"commit", "-q", "-m", "work"});
    return testkit::runGitIn(path(), {"rev-parse", "HEAD"}).substr(0, 40);
  }
  // `git branch --list` succeeds with no output for an unknown name, so the output decides and not
  // the exit status. Asking the main repository is enough, because linked worktrees share its
  // branches.
  bool branchExists(const std::string& name) const {
    return !repo.git({"branch", "--list", name}).empty();
  }
  // A target that matches the provisioned worktree exactly; cases spoil one field at a time. The
  // work UUID comes from the assignment because the clean-up compares it with the marker.
  // binding_uuid stays unset, since a local ref clean-up refuses a target that has one.
  runnerprotocol::DeliveryCleanupTarget target() const {
    runnerprotocol::DeliveryCleanupTarget t;
    t.repository_uuid = "repo-1";
    t.work_uuid = local.Assignment.ticket_git_work_uuid;
    t.executor_uuid = "instance-1";
    t.worktree_uuid = "worktree-1";
    t.branch_ref = "refs/heads/feature/one";
    t.expected_oid = base;
    return t;
  }
  bool logged(std::string_view text) const {
    return std::ranges::any_of(logLines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// ---- Cleanup ----

TEST(CleanupTest, RefusesWithoutTouchingTheWorktree) {
  struct Case {
    const char* name;
    std::function<void(CleanupFixture&)> arrange;
    const char* want;
  };
  // In the second case the row points at the registered repository itself, so a clean-up that
  // believed the stored path would aim at the main checkout.
  const Case cases[] = {
      {"not acknowledged", [](CleanupFixture& f) { f.local.TerminalAcknowledged = false; },
       "cleanup_not_acknowledged: terminal acknowledgement is required before cleanup"},
      {"path outside the root", [](CleanupFixture& f) { f.local.WorktreePath = f.registered.Path; },
       "cleanup_path_mismatch: retained worktree failed canonical-path verification"},
      {"modified file", [](CleanupFixture& f) { testkit::writeFile(f.path() + "/a.txt", "changed\n"); },
       "cleanup_retained_dirty: worktree is dirty and was retained for inspection"},
      {"untracked file", [](CleanupFixture& f) { testkit::writeFile(f.path() + "/new.txt", "new\n"); },
       "cleanup_retained_dirty: worktree is dirty and was retained for inspection"},
  };
  for (const auto& c : cases) {
    // Each case gets its own fixture, because arrange changes both the disk and the row.
    CleanupFixture f;
    c.arrange(f);
    // Taken after arrange, so the planted change itself must survive the refusal as well.
    const auto before = testkit::snapshotTree(f.path());
    EXPECT_EQ(errorText(f.manager->Cleanup(ctx(), f.registered, f.local)), c.want) << c.name;
    EXPECT_EQ(testkit::snapshotTree(f.path()), before) << c.name;
    EXPECT_TRUE(f.branchExists("feature/one")) << c.name;
  }
}

// feature/one still points at main's head, so Git counts it as merged and the branch goes with the
// worktree. Nothing is retained, hence no "[worktree]" line in the log.
TEST(CleanupTest, RemovesACleanWorktreeAndDeletesAMergedBranch) {
  CleanupFixture f;
  ASSERT_TRUE(f.manager->Cleanup(ctx(), f.registered, f.local));
  EXPECT_FALSE(fs::exists(f.path()));
  EXPECT_FALSE(f.branchExists("feature/one"));
  EXPECT_FALSE(f.logged("[worktree]"));
}

// A clean-up repeated after an interruption, or of a row stopped before its
// path was stored, removes what is left and counts what is gone as removed.
TEST(CleanupTest, ARepeatedOrPathlessCleanupRemovesWhatIsLeft) {
  auto halfMade = [](CleanupFixture& f) {
    // What a kill between `git worktree add` and the marker leaves.
    const std::string gitDir = testkit::runGitIn(f.path(), {"rev-parse", "--path-format=absolute", "--git-dir"});
    // The marker lies in the worktree's own Git directory, not among its checked-out files.
    // rev-parse ends its output with a newline, which must be trimmed before the path is extended.
    fs::remove(std::string(base::trimSpace(gitDir)) + "/talvendo/runner-assignment.json");
    // Git does not remove or prune a locked worktree on a plain request, so the clean-up has to
    // get past the lock as well.
    f.repo.git({"worktree", "lock", "--reason", "initializing", f.path()});
    f.local.WorktreePath.clear();
  };
  const std::vector<std::pair<const char*, std::function<void(CleanupFixture&)>>> cases = {
      {"already removed",
       [](CleanupFixture& f) {
         // This takes away the directory and its registration but leaves feature/one, so the
         // clean-up still has a branch to delete.
         f.repo.git({"worktree", "remove", f.path()});
       }},
      {"no stored path", [](CleanupFixture& f) { f.local.WorktreePath.clear(); }},
      {"no stored path, no marker, locked", halfMade},
      {"no stored path, only the locked registration",
       [&](CleanupFixture& f) {
         halfMade(f);
         // With the directory gone and no stored path, the repository's registration is the one
         // trace of the worktree left on disk besides the branch.
         fs::remove_all(f.path());
       }},
  };
  for (const auto& [name, arrange] : cases) {
    CleanupFixture f;
    arrange(f);
    auto cleaned = f.manager->Cleanup(ctx(), f.registered, f.local);
    ASSERT_TRUE(cleaned) << name << ": " << cleaned.error().text();
    EXPECT_FALSE(fs::exists(f.path())) << name;
    // A registration can outlive its directory, so the missing path alone does not prove the
    // removal complete.
    EXPECT_EQ(f.repo.git({"worktree", "list", "--porcelain"}).find("worktree-1"), std::string::npos) << name;
    EXPECT_FALSE(f.branchExists("feature/one")) << name;
    // Repeating it changes nothing and still succeeds.
    EXPECT_TRUE(f.manager->Cleanup(ctx(), f.registered, f.local)) << name;
  }
}

// The extra commit is not on main, so deleting the branch would lose work. Cleanup still succeeds:
// the worktree goes, the branch stays, and the reason is logged at INFO instead of being returned
// as an error.
TEST(CleanupTest, KeepsAnUnmergedBranchAndLogsIt) {
  CleanupFixture f;
  f.commitInWorktree("b.txt");
  ASSERT_TRUE(f.manager->Cleanup(ctx(), f.registered, f.local));
  EXPECT_FALSE(fs::exists(f.path()));
  EXPECT_TRUE(f.branchExists("feature/one"));
  ASSERT_EQ(f.logLines.size(), 1u);
  // The raw strings show the backslashes that the logger puts before inner quotes. The closing
  // quote straight after "merged." also requires that no further Git output follows in the
  // message.
  EXPECT_NE(f.logLines[0].find(R"(level=INFO msg="[worktree] retained branch \"feature/one\" after cleanup )"
                               R"((not safely deletable): git command failed: exit status 1: error: The branch )"
                               R"('feature/one' is not fully merged.")"),
            std::string::npos)
      << f.logLines[0];
}

// ---- PreserveRetainedChanges ----

TEST(PreserveTest, PinsModifiedAndUntrackedFilesWithoutTheStashList) {
  CleanupFixture f;
  testkit::writeFile(f.path() + "/a.txt", "changed\n");
  fs::create_directory(f.path() + "/dir");
  testkit::writeFile(f.path() + "/dir/new.txt", "new\n");
  // The empty list is the baseline for the same check after the call. Linked worktrees share one
  // stash list, so an entry made here would show up in the main checkout.
  EXPECT_EQ(f.repo.git({"stash", "list"}), "");
  auto ref = f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local);
  ASSERT_TRUE(ref) << ref.error().text();
  // The ref is built from the worktree UUID and the execution UUID, so two executions in one
  // worktree get separate refs.
  EXPECT_EQ(*ref, "refs/sabrel/retained/worktree-1/execution-1");
  EXPECT_EQ(f.repo.git({"stash", "list"}), "");
  // The ref names a commit shaped like a stash: its own tree holds the tracked changes, the first
  // parent is the old head and the third parent holds the untracked files.
  EXPECT_EQ(f.repo.git({"show", *ref + ":a.txt"}), "changed\n");
  EXPECT_EQ(f.repo.git({"show", *ref + "^3:dir/new.txt"}), "new\n");
  EXPECT_EQ(f.repo.git({"log", "-1", "--format=%s", *ref}),
            "On feature/one: sabrel retry: retained changes of execution execution-1\n");
  EXPECT_EQ(f.repo.git({"rev-parse", *ref + "^1"}), f.base + "\n");
  EXPECT_EQ(testkit::runGitIn(f.path(), {"status", "--porcelain"}), "");
  // Checked separately because `git status` does not report an empty directory that was left
  // behind.
  EXPECT_FALSE(fs::exists(f.path() + "/dir"));
  // Git's own stash reader sees the three parts.
  EXPECT_EQ(testkit::runGitIn(f.path(), {"stash", "show", "--include-untracked", "--name-only", *ref}),
            "a.txt\ndir/new.txt\n");
  // The worktree was dirty before preservation, so this success depends on the call above. The ref
  // lives in the shared repository and therefore outlasts the worktree.
  EXPECT_TRUE(f.manager->Cleanup(ctx(), f.registered, f.local));
  EXPECT_EQ(f.repo.git({"rev-parse", "--verify", "--quiet", *ref}).empty(), false);
}

TEST(PreserveTest, TrackedChangesAloneAndNothingAtAll) {
  CleanupFixture f;
  testkit::writeFile(f.path() + "/a.txt", "changed\n");
  auto ref = f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local);
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(f.repo.git({"show", *ref + ":a.txt"}), "changed\n");
  EXPECT_EQ(testkit::runGitIn(f.path(), {"status", "--porcelain"}), "");

  // Constructing a second fixture moves the log sink to it, so clean.logged() sees just the lines
  // of this half.
  CleanupFixture clean;
  auto none = clean.manager->PreserveRetainedChanges(ctx(), clean.registered, clean.local);
  ASSERT_TRUE(none) << none.error().text();
  // Having nothing to preserve is a success with an empty ref name. Callers must check for it
  // before they use the name as a ref.
  EXPECT_EQ(*none, "");
  EXPECT_EQ(clean.repo.git({"for-each-ref", "refs/sabrel/"}), "");
  EXPECT_EQ(clean.repo.git({"stash", "list"}), "");
  EXPECT_TRUE(clean.logged("[worktree] no uncommitted changes to preserve for execution execution-1"));
}

TEST(PreserveTest, RefusesWithoutAcknowledgement) {
  CleanupFixture f;
  testkit::writeFile(f.path() + "/new.txt", "new\n");
  f.local.TerminalAcknowledged = false;
  EXPECT_EQ(errorText(f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local)),
            "preserve_not_acknowledged: terminal acknowledgement is required before preserving changes");
  // The refusal comes before any change: the untracked file has not been moved into a commit.
  EXPECT_TRUE(fs::exists(f.path() + "/new.txt"));
}

// ---- retention clean-ups ----

TEST(RetentionWorkspaceTest, StateOfTheWorkspaceDecides) {
  struct Case {
    const char* name;
    std::function<void(CleanupFixture&, runnerprotocol::DeliveryCleanupTarget&)> arrange;
    const char* want;  // "true", "false" or the error
  };
  const Case cases[] = {
      {"present and exact", [](CleanupFixture&, auto&) {}, "true"},
      {"expected OID in upper case",
       [](CleanupFixture& f, auto& t) { std::ranges::transform(f.base, t.expected_oid.begin(), ::toupper); }, "true"},
      {"marker of another execution",
       [](CleanupFixture& f, auto&) {
         // The marker now names another execution and lease but the same work. The removal still
         // goes ahead, so those two fields take no part in the identity check.
         auto a = f.local.Assignment;
         a.runner_execution_uuid = "execution-9";
         a.workspace_lease_uuid = "lease-9";
         ASSERT_TRUE(runner::worktrees::writeMarker(ctx(), f.path(), a));
       },
       "true"},
      {"absent",
       [](CleanupFixture& f, auto&) {
         // An absent worktree is a success that returns false, which tells the caller that nothing
         // had to be removed.
         f.repo.git({"worktree", "remove", f.path()});
       },
       "false"},
      {"symbolic link",
       [](CleanupFixture& f, auto& t) {
         // The link leads to a valid worktree, but the name under the root is itself a link.
         // Following it would delete worktree-1 under another name.
         t.worktree_uuid = "worktree-link";
         fs::create_directory_symlink(f.path(), f.manager->root() + "/worktree-link");
       },
       "cleanup_path_mismatch: claimed worktree failed private path verification"},
      {"head moved", [](CleanupFixture& f, auto&) { f.commitInWorktree("b.txt"); },
       "cleanup_head_mismatch: claimed worktree head does not match the terminal Git work"},
      {"marker of another work", [](CleanupFixture&, auto& t) { t.work_uuid = "work-9"; },
       "worktree_marker_mismatch: claimed worktree marker does not match cleanup identity"},
      {"dirty", [](CleanupFixture& f, auto&) { testkit::writeFile(f.path() + "/new.txt", "x"); },
       "cleanup_retained_dirty: worktree is dirty and was retained for inspection"},
      {"link to the repository's main Git directory",
       [](CleanupFixture& f, auto&) {
         // With this link, Git commands run in the worktree would act on the main checkout's head
         // and index.
         testkit::writeFile(f.path() + "/.git", "gitdir: " + f.registered.Path + "/.git\n");
       },
       "worktree_git_link_invalid: worktree Git link does not name its own Git directory in the registered "
       "repository"},
      {"another repository", [](CleanupFixture&, auto& t) { t.repository_uuid = "repo-2"; },
       "cleanup_repository_mismatch: cleanup target does not match the registered repository"},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    // Built before arrange, so when a case moves the head the target still expects the old commit.
    auto t = f.target();
    c.arrange(f, t);
    auto got = f.manager->CleanupRetentionWorkspace(ctx(), f.registered, t);
    // Folds the three outcomes into one string: removed, nothing there, or the error text.
    const std::string text = got ? (*got ? "true" : "false") : got.error().text();
    EXPECT_EQ(text, c.want) << c.name;
    // The path is gone exactly when the call succeeded, and "false" counts as success because the
    // worktree was already absent.
    EXPECT_EQ(fs::exists(f.path()), !got) << c.name;
    // Removing the workspace leaves the branch in place even on success; deleting it is the
    // separate step CleanupRetentionLocalRef.
    EXPECT_TRUE(f.branchExists("feature/one")) << c.name;
  }
}

// A run killed with its serve may still have commands that write into its
// worktree, whatever the row's last error says: while a process carries the
// marks of the execution and its worktree, neither
// the clean-up nor the preservation before a retry touches the worktree;
// once the last one is gone they proceed.
TEST(CleanupTest, AWorktreeIsLeftAloneWhileItsRunMayStillLive) {
  struct Case {
    const char* name;
    std::function<base::Result<>(CleanupFixture&)> operate;
  };
  const Case cases[] = {
      {"clean-up", [](CleanupFixture& f) { return f.manager->Cleanup(ctx(), f.registered, f.local); }},
      {"preservation",
       [](CleanupFixture& f) -> base::Result<> {
         // TRY passes an error on and the ref name is dropped, which gives both operations the
         // same return type.
         TRY(f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local));
         return {};
       }},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    // A mark of this test process alone: others run agents of the fixture's.
    f.local.Assignment.runner_execution_uuid = "execution-alive-" + std::to_string(::getpid());
    f.local.RunMayLive = true;
    // The execution UUID changed after provisioning, so the marker is written again to agree with
    // the row.
    ASSERT_TRUE(runner::worktrees::writeMarker(ctx(), f.path(), f.local.Assignment));
    // Gives preservation something to take. It also fixes the order of checks: the error expected
    // below is cleanup_run_alive and not cleanup_retained_dirty, so live processes are looked for
    // before dirt.
    testkit::writeFile(f.path() + "/new.txt", "written by a command\n");
    // Held in an optional so that the test can end the process midway, while an early return from
    // a failed assertion still destroys it.
    std::optional<testkit::BackgroundProcess> command;
    // The process only sleeps and never writes to the worktree: the two marks in its environment
    // are what must hold the worktree.
    command.emplace(
        std::vector<std::string>{"/bin/sleep", "600"},
        std::vector<std::string>{"QUARNEL_RUNNER_EXECUTION_UUID=" + f.local.Assignment.runner_execution_uuid,
                                 "QUARNEL_WORKTREE_UUID=" + f.local.Assignment.worktree_uuid});
    const auto before = testkit::snapshotTree(f.path());
    auto refused = c.operate(f);
    EXPECT_EQ(errorText(refused),
              "cleanup_run_alive: the execution's run still has live processes; its worktree is left alone")
        << c.name;
    EXPECT_EQ(testkit::snapshotTree(f.path()), before) << c.name;
    command.reset();  // killed and reaped
    // Cleanup would otherwise refuse the untracked file as dirty. For preservation this leaves
    // nothing to save, which also counts as success.
    fs::remove(f.path() + "/new.txt");
    EXPECT_TRUE(c.operate(f)) << c.name;
  }
}

// A process of such a run that shed the execution's mark is still in the
// run's control group: it holds the worktree as a marked one does, and once
// it is gone the clean-up proceeds and removes the empty group.
TEST(CleanupTest, AProcessInTheRunsControlGroupHoldsTheWorktreeWithoutTheMark) {
  auto place = base::findRunGroupPlace();
  // Whether a control group can be made depends on the host, so the test is skipped there rather
  // than failed.
  if (!place) GTEST_SKIP() << "no control group can be made: " << place.error().text();
  CleanupFixture f;
  f.local.Assignment.runner_execution_uuid = "execution-group-" + std::to_string(::getpid());
  ASSERT_TRUE(runner::worktrees::writeMarker(ctx(), f.path(), f.local.Assignment));
  f.local.LastErrorCode = "runner_local_server_shutdown_failed";
  // Cleanup is not handed this object, so it must find the group from the row. The name is
  // therefore made from the two UUIDs that the row holds.
  auto group = base::RunGroup::create(
      *place, base::runGroupName(f.local.Assignment.runner_execution_uuid, f.local.Assignment.worktree_uuid));
  if (!group) GTEST_SKIP() << "no control group can be made: " << group.error().text();
  base::SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = group->dirFd();
  // The empty list passes none of the marks that the test above sets, so membership in the group
  // is the child's one tie to the run.
  const pid_t unmarked = MUST(base::spawnChild("/bin/sleep", {"sleep", "600"}, {}, settings));
  const auto before = testkit::snapshotTree(f.path());

  auto refused = f.manager->Cleanup(ctx(), f.registered, f.local);
  EXPECT_EQ(errorText(refused),
            "cleanup_run_alive: the execution's run still has live processes; its worktree is left alone");
  EXPECT_EQ(testkit::snapshotTree(f.path()), before);
  ::kill(unmarked, SIGKILL);
  // kill returns before the process has ended. Waiting for it here makes sure that the second
  // Cleanup does not race with the exit.
  ASSERT_EQ(::waitpid(unmarked, nullptr, 0), unmarked);
  EXPECT_TRUE(f.manager->Cleanup(ctx(), f.registered, f.local));
  // The group object is still in scope, so it is Cleanup and not a destructor that removed the
  // directory.
  EXPECT_FALSE(fs::exists(group->path()));
}

// The second retention step. The branch is deleted when its worktree is gone, no other worktree
// has it checked out and it still points at the expected commit; otherwise it stays and the error
// names the reason.
TEST(RetentionLocalRefTest, StateOfTheBranchDecides) {
  struct Case {
    const char* name;
    std::function<void(CleanupFixture&, runnerprotocol::DeliveryCleanupTarget&)> arrange;
    const char* want;
    bool branchAfter;
  };
  // Uses a fresh target, so a case's own changes do not affect this step. A failed ASSERT here
  // leaves just the lambda, and the case goes on to its own checks.
  auto removeWorktree = [](CleanupFixture& f) {
    ASSERT_TRUE(f.manager->CleanupRetentionWorkspace(ctx(), f.registered, f.target()));
  };
  // The last case also leaves the worktree in place, yet it expects the validation error and not
  // local_ref_workspace_present: the target is validated before the disk is looked at.
  const Case cases[] = {
      {"workspace removed, branch exact", [&](CleanupFixture& f, auto&) { removeWorktree(f); }, "true", false},
      {"branch already gone",
       [&](CleanupFixture& f, auto&) {
         removeWorktree(f);
         f.repo.git({"branch", "-D", "feature/one"});
       },
       "false", false},
      {"workspace present", [](CleanupFixture&, auto&) {},
       "local_ref_workspace_present: local branch is retained while its worktree still exists", true},
      {"checked out elsewhere",
       [&](CleanupFixture& f, auto&) {
         removeWorktree(f);
         // Git refuses to check out one branch in two worktrees, so the first had to be removed
         // before this command could work.
         f.repo.git({"worktree", "add", "-q", f.tmp.join("other"), "feature/one"});
       },
       "local_ref_still_checked_out: local branch is still attached to a Git worktree", true},
      {"branch moved",
       [&](CleanupFixture& f, auto&) {
         removeWorktree(f);
         // The new commit lands on main and the branch is forced onto it. The branch is then fully
         // merged and still refused, because the target expects the earlier commit: being merged
         // is not enough.
         f.repo.git({"branch", "-f", "feature/one", f.repo.commitFile("c.txt", "c\n")});
       },
       "local_ref_head_mismatch: local branch no longer points to the terminal Git head", true},
      {"binding UUID given", [](CleanupFixture&, auto& t) { t.binding_uuid = "binding-1"; },
       "cleanup_target_invalid: local ref cleanup target failed protocol validation", true},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    auto t = f.target();
    c.arrange(f, t);
    auto got = f.manager->CleanupRetentionLocalRef(ctx(), f.registered, t);
    const std::string text = got ? (*got ? "true" : "false") : got.error().text();
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(f.branchExists("feature/one"), c.branchAfter) << c.name;
  }
}

// An agent plants a repository at a submodule's path whose HEAD is the
// recorded commit: `stash create` would run its filter. Preservation hides
// it while Git looks, and puts it back.
TEST(PreserveTest, NeverRunsTheProgramsOfANestedRepository) {
  CleanupFixture f;
  testkit::GitRepo nested(f.path() + "/sub");
  nested.commitFile("inner.txt", "inner\n");
  // `ignore = none` makes Git look inside the submodule for changes, which is what would bring the
  // nested repository's programs into play.
  testkit::writeFile(f.path() + "/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
  // Adding a directory that is a repository of its own records its head commit as a submodule
  // entry, not its files.
  testkit::runGitIn(f.path(), {"add", "--", ".gitmodules", "sub"});
  testkit::runGitIn(f.path(), {"commit", "-q", "--no-verify", "-m", "submodule"});
  // Armed after the commits, so the set-up cannot trigger the programs. The returned paths are
  // files that exist once a program has run.
  const auto markers = nested.armMarkerPrograms(f.tmp.join("markers"));
  // "INNER" is as long as "inner", so the file size gives nothing away. Together with the changed
  // time set below, Git has to read the content, and so run the filter, to learn whether the file
  // differs.
  testkit::writeFile(nested.dir() + "/inner.txt", "INNER\n");
  const auto old = fs::last_write_time(nested.dir() + "/inner.txt") - std::chrono::hours(24);
  fs::last_write_time(nested.dir() + "/inner.txt", old);
  testkit::writeFile(f.path() + "/a.txt", "changed\n");

  auto ref = f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local);
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(f.repo.git({"show", *ref + ":a.txt"}), "changed\n");
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
  // The nested Git directory must be back under its own name, with nothing left under the
  // temporary one.
  EXPECT_TRUE(fs::is_directory(nested.dir() + "/.git"));
  EXPECT_FALSE(fs::exists(nested.dir() + "/.git.sabrel-hidden"));
  // The planted programs are live: Git's own stash runs them.
  testkit::runGitIn(f.path(), {"stash", "create"});
  // The control for the loop above: without it, absent marker files could just mean that the
  // programs never worked. One is enough, since this single command need not trigger them all.
  EXPECT_TRUE(std::ranges::any_of(markers, [](const std::string& m) { return fs::exists(m); }));
}

// What an agent plants to make the runner's own preserve and clean fail for
// good, so that every safe retry of the worktree is refused: a .gitmodules
// line Git refuses to parse (`update = !command`, fatal to `stash create`),
// an untracked repository of its own (`clean -d` keeps it), both at once.
// The retry's preserve and cleanup still leave nothing behind, and nothing
// planted runs.
TEST(PreserveTest, PlantedFilesNeverBlockARetryForGood) {
  struct Case {
    std::string name;
    bool commandInGitmodules;
    bool untrackedRepository;
  } cases[] = {
      {"an update command in .gitmodules", true, false},
      {"an untracked nested repository", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupFixture f;
    // Created by the planted update command if Git ever runs it.
    const std::string ran = f.tmp.join("planted-command-ran");
    testkit::GitRepo sub(f.path() + "/sub");
    sub.commitFile("inner.txt", "inner\n");
    testkit::writeFile(f.path() + "/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n");
    testkit::runGitIn(f.path(), {"add", "--", ".gitmodules", "sub"});
    testkit::runGitIn(f.path(), {"commit", "-q", "--no-verify", "-m", "submodule"});
    // Not checked out, as a fresh worktree has it: Git cannot remove a
    // worktree with a submodule checked out.
    fs::remove_all(sub.dir());
    // Git leaves an empty directory for a submodule that is not checked out. Without it the
    // submodule would show as deleted and add a change of its own.
    fs::create_directory(sub.dir());
    // Makes the worktree dirty in every case, so the first Cleanup has a reason to refuse and
    // preservation has content to save.
    testkit::writeFile(f.path() + "/a.txt", "changed\n");
    if (c.commandInGitmodules) {
      // Overwrites the committed file without committing again, so the line Git refuses to parse
      // is itself one of the changes to preserve.
      testkit::writeFile(f.path() + "/.gitmodules",
                         "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tupdate = !touch " + ran + "\n");
    }
    // Stays empty when no repository is planted, and the loop at the end then has nothing to
    // check.
    std::vector<std::string> markers;
    if (c.untrackedRepository) {
      testkit::GitRepo planted(f.path() + "/planted");
      planted.commitFile("p.txt", "p\n");
      markers = planted.armMarkerPrograms(f.tmp.join("markers"));
    }

    auto first = f.manager->Cleanup(ctx(), f.registered, f.local);
    ASSERT_FALSE(first);
    // The planted files must lead to the ordinary dirty refusal and not to some other Git failure,
    // since a retry answers that refusal by preserving the changes.
    EXPECT_EQ(runner::diagnosticCode(first.error()), "cleanup_retained_dirty");
    auto ref = f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local);
    ASSERT_TRUE(ref) << errorText(ref);
    EXPECT_EQ(f.repo.git({"show", *ref + ":a.txt"}), "changed\n");
    // The same call that was refused above. It passes now because preservation also cleared away
    // what was planted, including the nested repository that `git clean -d` would keep.
    auto cleaned = f.manager->Cleanup(ctx(), f.registered, f.local);
    EXPECT_TRUE(cleaned) << errorText(cleaned);
    EXPECT_FALSE(fs::exists(f.path()));
    EXPECT_FALSE(fs::exists(ran));
    for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
  }
}

// ---- programs the repository's configuration names ----

TEST(CleanupTest, NeverRunsProgramsTheRepositoryConfigurationNames) {
  CleanupFixture f;
  // Cleanup uses up the first worktree, so the retention calls need another. Only the worktree and
  // the branch differ; the work UUID stays the same and still matches target().
  auto second = f.local.Assignment;
  second.worktree_uuid = "worktree-2";
  second.branch_ref = "refs/heads/feature/two";
  ASSERT_TRUE(f.manager->Provision(ctx(), f.registered, second));
  // Armed after both worktrees exist, so provisioning is not part of this check. The linked
  // worktrees share the main repository's configuration and so see the programs too.
  const auto markers = f.repo.armMarkerPrograms(f.tmp.join("markers"));
  // One tracked and one untracked change send preservation through both kinds of content before
  // Cleanup runs.
  testkit::writeFile(f.path() + "/a.txt", "changed\n");
  testkit::writeFile(f.path() + "/new.txt", "new\n");
  auto ref = f.manager->PreserveRetainedChanges(ctx(), f.registered, f.local);
  ASSERT_TRUE(ref) << ref.error().text();
  ASSERT_TRUE(f.manager->Cleanup(ctx(), f.registered, f.local));
  // Redirected to the second worktree. The expected commit needs no change, because feature/two
  // was provisioned from the same base.
  auto t = f.target();
  t.worktree_uuid = "worktree-2";
  t.branch_ref = second.branch_ref;
  auto removed = f.manager->CleanupRetentionWorkspace(ctx(), f.registered, t);
  ASSERT_TRUE(removed) << removed.error().text();
  // Must follow the workspace removal above; with the worktree still present the branch would be
  // retained with an error.
  auto deleted = f.manager->CleanupRetentionLocalRef(ctx(), f.registered, t);
  ASSERT_TRUE(deleted) << deleted.error().text();
  // True means that the branch was deleted by this call, where false would mean that it was
  // already gone.
  EXPECT_TRUE(*deleted);
  // Checked once at the end, so it covers preservation, Cleanup and both retention steps together.
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
}

}  // namespace
