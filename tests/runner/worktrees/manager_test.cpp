/*
 * Drives WorktreeManager and its helpers for refs, markers and private writes against real Git
 * repositories in temporary directories. Most tests build a ManagerFixture, prepare a branch or a
 * retained worktree, and call provision: the first call creates the worktree and its private
 * files, and a later call for the same worktree UUID verifies what is there. Refusals are compared
 * by their full diagnostic text, so changing a message or the order of the checks can fail a test.
 * One test runs adds, discards and removals of a single repository on many threads.
 */
#include "runner/worktrees/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "runner/diagnostics.h"
#include "runner/worktrees/marker.h"
#include "runner/worktrees/private_write.h"
#include "runner/worktrees/refs.h"
#include "testkit/git_repo.h"
#include "testkit/records.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using testkit::ctx;
using testkit::real;

namespace fs = std::filesystem;
using runner::worktrees::WorktreeManager;
using runner::worktrees::WorktreeSnapshot;
using testkit::errorText;

// A registered repository with "main" at Base, a side line Head -> Tip above
// it that main does not contain, and a manager over a fresh root.
struct ManagerFixture {
  // The directory is declared first because the repository and the manager's root live inside it;
  // members are destroyed in reverse, so it outlasts them.
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  std::string base, head, tip;
  std::shared_ptr<WorktreeManager> manager;
  runner::state::Repository registered;

  ManagerFixture() {
    // The three commits form one line, base then head then tip. Going back to main leaves the
    // checkout clean and main at base, which provisioning requires, and leaves side checked out
    // nowhere.
    base = repo.commitFile("a.txt", "one\n");
    repo.git({"checkout", "-q", "-b", "side"});
    head = repo.commitFile("a.txt", "two\n");
    tip = repo.commitFile("a.txt", "three\n");
    repo.git({"checkout", "-q", "main"});
    manager = *WorktreeManager::create(tmp.join("worktrees"));
    registered.UUID = "repo-1";
    registered.Path = real(repo.dir());
  }
  // The identifiers and refs come from the probe assignment, with feature/one as branch and main
  // as target. The base has to be replaced because the commit id is known only once the repository
  // exists.
  runnerprotocol::Assignment assignment(const std::string& mode = "", const std::string& headOID = "") const {
    auto a = testkit::probeAssignment();
    a.base_oid = base;
    a.provisioning_mode = mode;
    a.head_oid = headOID;
    return a;
  }
  base::Result<WorktreeSnapshot> provision(const runnerprotocol::Assignment& a) {
    return manager->Provision(ctx(), registered, a);
  }
  std::string path(const std::string& uuid = "worktree-1") const { return manager->root() + "/" + uuid; }
  // Git keeps a linked worktree's own data under the main repository's .git/worktrees, here in a
  // directory named after the worktree UUID. Files kept there are outside the checkout and so do
  // not make it dirty.
  std::string privateDir(const std::string& uuid = "worktree-1") const {
    return real(repo.dir()) + "/.git/worktrees/" + uuid + "/talvendo";
  }
  std::string code(const base::Error& err) const { return runner::diagnosticCode(err); }
};

// ---- provisioning: branch state x mode ----

TEST(ProvisionTest, BranchStateAndModeDecideTheAdoptionRuleOrRefusal) {
  // Commit ids differ from fixture to fixture, so the rows name commits by word and the oid lambda
  // below turns each word into the id of the current fixture.
  struct Case {
    const char* name;
    const char* branchAt;  // "", "base", "head", "tip"
    const char* mode;
    const char* headOID;  // "", "base", "head"
    const char* wantRule;
    const char* wantHead;  // on success
    const char* wantError;
  };
  // The direction of descent decides. With the branch at tip and head acknowledged, head is an
  // ancestor, so the branch is adopted and tip is reported. With the branch at head and tip
  // acknowledged, the branch lacks a known commit and is refused. Resume needs an exact match,
  // except that a missing branch is made anew when the acknowledged head is the base, since no
  // work can be lost then.
  const Case cases[] = {
      {"create, no branch", "", "", "", "", "base", ""},
      {"create mode named, no branch", "", "create", "", "", "base", ""},
      {"create, branch at the base", "base", "create", "", "base", "base", ""},
      {"create, branch at the head", "head", "", "head", "head", "head", ""},
      {"create, head equals base, branch at it", "base", "", "base", "base", "base", ""},
      {"create, branch descends from the head", "tip", "", "head", "head_descendant", "tip", ""},
      {"create, branch above the base, no head", "head", "", "", "", "",
       "branch_diverged: assignment branch already exists and holds unpublished commits above the assignment base"},
      {"create, branch behind the acknowledged head", "head", "", "tip", "", "",
       "branch_diverged: assignment branch already exists and holds unpublished commits above the assignment base"},
      {"resume, tip at the head", "head", "resume", "head", "", "head", ""},
      {"resume, branch missing", "", "resume", "head", "", "",
       "resume_branch_missing: safe retry branch is not available locally"},
      {"resume, branch missing, head is the base", "", "resume", "base", "", "base", ""},
      {"resume, tip moved", "tip", "resume", "head", "", "",
       "resume_branch_head_mismatch: safe retry branch head does not match the acknowledged Git head"},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    auto oid = [&](std::string_view which) -> std::string {
      if (which == "base") return f.base;
      if (which == "head") return f.head;
      if (which == "tip") return f.tip;
      return "";
    };
    // The branch is created without being checked out, so no other worktree holds it and the
    // result depends on its commit and the mode alone.
    if (*c.branchAt) f.repo.git({"branch", "feature/one", oid(c.branchAt)});
    auto got = f.provision(f.assignment(c.mode, oid(c.headOID)));
    EXPECT_EQ(errorText(got), c.wantError) << c.name;
    if (!got) {
      // A refused assignment must leave no directory at its path, or the next attempt would take
      // it for a retained worktree.
      EXPECT_FALSE(fs::exists(f.path())) << c.name;
      continue;
    }
    EXPECT_EQ(got->AdoptionRule, c.wantRule) << c.name;
    EXPECT_EQ(got->HeadOID, oid(c.wantHead)) << c.name;
    EXPECT_EQ(got->Path, f.path()) << c.name;
    EXPECT_EQ(got->BranchRef, "refs/heads/feature/one") << c.name;
    EXPECT_FALSE(got->Dirty) << c.name;
  }
}

TEST(ProvisionTest, CountsAreTakenAgainstTheTargetRef) {
  ManagerFixture f;
  f.repo.git({"branch", "feature/one", f.tip});
  // The branch holds head and tip above main, so two commits ahead and none behind. Counting from
  // the acknowledged head instead would give one.
  auto got = f.provision(f.assignment("", f.head));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->AheadCount, std::optional<int64_t>(2));
  EXPECT_EQ(got->BehindCount, std::optional<int64_t>(0));
}

TEST(ProvisionTest, PreconditionsRefuseBeforeAnythingChanges) {
  ManagerFixture f;
  const auto before = testkit::snapshotTree(f.manager->root());
  // The long ref is 11 bytes of refs/heads/ plus 240, so 251, one over the limit. In the last row
  // the base is a real commit of the repository, but main does not point at it, so existence alone
  // is not accepted.
  testkit::checkRows<runnerprotocol::Assignment>(
      f.assignment(),
      {
          {"no execution", [](auto& a) { a.runner_execution_uuid.clear(); },
           "invalid_assignment: assignment contract validation failed"},
          {"unsafe worktree UUID", [](auto& a) { a.worktree_uuid = "../x"; },
           "invalid_worktree_uuid: worktree UUID is not a safe opaque identifier"},
          {"251-byte branch ref", [](auto& a) { a.branch_ref = "refs/heads/" + std::string(240, 'b'); },
           "invalid_git_ref: assignment refs must be bounded full local branch refs"},
          {"target missing", [](auto& a) { a.target_ref = "refs/heads/nope"; },
           "base_oid_mismatch: assignment base OID does not match the local target ref"},
          {"base elsewhere", [&](auto& a) { a.base_oid = f.head; },
           "base_oid_mismatch: assignment base OID does not match the local target ref"},
      },
      [&](const auto& a) { return f.provision(a); });
  // Compared once after all rows, so a directory or file left behind by any refusal shows up here.
  EXPECT_EQ(testkit::snapshotTree(f.manager->root()), before);
}

TEST(ProvisionTest, UpperCaseBaseOIDIsTheSameCommit) {
  ManagerFixture f;
  auto a = f.assignment();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. The result is later compared with the lower-case id that Git reports.
  for (auto& c : a.base_oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = f.provision(a);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->HeadOID, f.base);
}

// Refs the assignment's own validation may already refuse: checked again
// here, in the repository, before anything is touched.
TEST(CheckRefTest, OnlyBoundedFullBranchRefsGitAccepts) {
  ManagerFixture f;
  const std::string bounded = "invalid_git_ref: assignment refs must be bounded full local branch refs";
  const std::string invalid = "invalid_git_ref: assignment contains an invalid Git ref";
  // The two messages separate two stages. A wrong prefix or too many bytes gives the bounded
  // message; a name with the right prefix and size that Git's own ref rules reject gives the
  // other. The prefix is 11 bytes, so 239 more reach exactly 250 and pass, while 240 do not.
  const std::pair<std::string, std::string> cases[] = {
      {"refs/heads/feature/one", ""},
      {"refs/heads/" + std::string(239, 'b'), ""},  // 250 bytes
      {"refs/heads/" + std::string(240, 'b'), bounded},
      {"refs/tags/v1", bounded},
      {"HEAD", bounded},
      {"refs/heads/", invalid},
      {"refs/heads/a..b", invalid},
      {"refs/heads/x.lock", invalid},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(errorText(runner::worktrees::checkRef(ctx(), f.registered.Path, ref)), want) << ref;
  }
}

// ---- re-verification ----

TEST(ReverifyTest, ALaterCallReturnsAFreshSnapshotWithoutARule) {
  ManagerFixture f;
  // The branch exists beforehand so that the first call has an adoption rule to report. The second
  // call adopts nothing, and its empty rule is how a caller can tell the two apart.
  f.repo.git({"branch", "feature/one", f.base});
  auto first = f.provision(f.assignment());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->AdoptionRule, "base");
  // Uncommitted work is allowed in the assignment's worktree and merely reported as dirty, unlike
  // in the registered checkout, where it refuses the call.
  testkit::writeFile(f.path() + "/new.txt", "x\n");
  auto again = f.provision(f.assignment());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->AdoptionRule, "");
  EXPECT_TRUE(again->Dirty);
  EXPECT_EQ(again->HeadOID, f.base);
}

TEST(ReverifyTest, RefusesWhenTheTargetMovedOrTheCheckoutIsDirty) {
  struct Case {
    const char* name;
    std::function<void(ManagerFixture&)> change;
    const char* want;
  };
  // The commit in the first row moves main, while the assignment still carries the old base. The
  // other rows leave main alone and touch the registered checkout, not the assignment's worktree.
  const Case cases[] = {
      {"target moved", [](ManagerFixture& f) { f.repo.commitFile("b.txt", "moved\n"); },
       "base_oid_mismatch: assignment base OID does not match the local target ref"},
      {"untracked file in the checkout", [](ManagerFixture& f) { testkit::writeFile(f.repo.dir() + "/stray", "x"); },
       "repository_dirty: registered repository worktree must be clean before provisioning"},
      {"modified file in the checkout", [](ManagerFixture& f) { testkit::writeFile(f.repo.dir() + "/a.txt", "x"); },
       "repository_dirty: registered repository worktree must be clean before provisioning"},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    // The worktree must already exist, so that the rows prove these preconditions are checked
    // again on later calls and not just when it is created.
    ASSERT_TRUE(f.provision(f.assignment())) << c.name;
    c.change(f);
    EXPECT_EQ(errorText(f.provision(f.assignment())), c.want) << c.name;
  }
}

// The runner's worktrees answer to their repository alone: a file that only
// the global excludes of the user the runner runs as name is still untracked.
TEST(ReverifyTest, TheUsersGlobalExcludesHideNothing) {
  ManagerFixture f;
  ASSERT_TRUE(f.provision(f.assignment()));
  fs::create_directories(f.tmp.join("home"));
  testkit::writeFile(f.tmp.join("home/ignore"), "scratch.log\n");
  testkit::writeFile(f.tmp.join("home/.gitconfig"), "[core]\n\texcludesFile = " + f.tmp.join("home/ignore") + "\n");
  // Git prefers GIT_CONFIG_GLOBAL over the file in HOME, so it is cleared along with the others.
  // Plain Git would then read the prepared excludes and hide scratch.log; the worktree must be
  // reported dirty all the same.
  testkit::ScopedEnv env({{"HOME", f.tmp.join("home")},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"GIT_CONFIG_GLOBAL", std::nullopt},
                          {"GIT_CONFIG_NOSYSTEM", std::nullopt}});
  testkit::writeFile(f.path() + "/scratch.log", "x\n");
  auto again = f.provision(f.assignment());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Dirty);
}

TEST(ReverifyTest, OwnershipChecksOfTheExistingWorktree) {
  // A row can alter the disk through change, the next request through edit, or both. An empty want
  // means that the worktree is still accepted.
  struct Case {
    const char* name;
    std::function<void(ManagerFixture&)> change;
    std::function<void(runnerprotocol::Assignment&)> edit;
    const char* want;
  };
  auto marker = [](ManagerFixture& f) { return f.privateDir() + "/runner-assignment.json"; };
  // The oversized marker is one byte more than 64 KiB and made of spaces, so it is not JSON
  // either; the bound error shows that size is judged ahead of content. The work UUID is stored in
  // the marker but does not decide ownership, so a different one passes.
  const Case cases[] = {
      {"another execution's marker", [](ManagerFixture&) {}, [](auto& a) { a.runner_execution_uuid = "execution-2"; },
       "worktree_marker_mismatch: retained worktree belongs to another assignment"},
      {"another lease", [](ManagerFixture&) {}, [](auto& a) { a.workspace_lease_uuid = "lease-2"; },
       "worktree_marker_mismatch: retained worktree belongs to another assignment"},
      {"another work is not checked", [](ManagerFixture&) {}, [](auto& a) { a.ticket_git_work_uuid = "work-2"; }, ""},
      {"marker missing", [&](ManagerFixture& f) { fs::remove(marker(f)); }, [](auto&) {},
       "worktree_marker_missing: retained worktree marker is unavailable"},
      {"marker of 65,537 bytes", [&](ManagerFixture& f) { testkit::writeFile(marker(f), std::string(65537, ' ')); },
       [](auto&) {}, "worktree_marker_invalid: retained worktree marker exceeds its bound"},
      {"marker not JSON", [&](ManagerFixture& f) { testkit::writeFile(marker(f), "{"); }, [](auto&) {},
       "worktree_marker_invalid: retained worktree marker is invalid"},
      {"extra key and upper-case base",
       [&](ManagerFixture& f) {
         // This marker also omits ticket_git_work_uuid, so a missing work UUID is tolerated as
         // well as an unknown key. The base is compared without regard to letter case.
         std::string base = f.base;
         for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         testkit::writeFile(marker(f), R"({"extra": 1, "runner_execution_uuid": "execution-1",
           "workspace_lease_uuid": "lease-1", "repository_uuid": "repo-1", "worktree_uuid": "worktree-1",
           "branch_ref": "refs/heads/feature/one", "base_oid": ")" +
                                           base + "\"}");
       },
       [](auto&) {}, ""},
      {"switched branch",
       [](ManagerFixture& f) {
         testkit::runGitIn(f.path(), {"checkout", "-q", "-b", "other"});
       },
       [](auto&) {}, "worktree_branch_mismatch: retained worktree is on another branch"},
      // The worktree's own Git directory, which the link check accepts,
      // made to read another repository that has the branch.
      {"objects and refs of another repository",
       [](ManagerFixture& f) {
         // Git uses commondir to find a linked worktree's shared objects and refs. HEAD still
         // names feature/one, which the other repository has too, so the branch check finds
         // nothing wrong; the commit it resolves to is what gives the swap away.
         testkit::GitRepo other(f.tmp.join("other"));
         other.commitFile("b.txt", "foreign\n");
         other.git({"branch", "feature/one"});
         testkit::writeFile(real(f.repo.dir()) + "/.git/worktrees/worktree-1/commondir", real(other.dir()) + "/.git\n");
       },
       [](auto&) {}, "worktree_head_unknown: worktree head is not a commit of the registered repository"},
      {"detached HEAD",
       [](ManagerFixture& f) {
         // A detached HEAD names no branch, so it ends as a failed inspection and not as a branch
         // mismatch.
         testkit::runGitIn(f.path(), {"checkout", "-q", "--detach"});
       },
       [](auto&) {}, "worktree_inspection_failed: worktree could not be inspected"},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    ASSERT_TRUE(f.provision(f.assignment())) << c.name;
    c.change(f);
    auto a = f.assignment();
    c.edit(a);
    EXPECT_EQ(errorText(f.provision(a)), c.want) << c.name;
  }
}

TEST(ReverifyTest, ALinkAtTheWorktreePathIsRefused) {
  ManagerFixture f;
  ASSERT_TRUE(f.provision(f.assignment()));
  // The link leads to a genuine worktree of the same repository, so its contents look right when
  // followed. The refusal must come from the path not being its own canonical form.
  fs::create_directory_symlink(f.path(), f.path("worktree-2"));
  auto a = f.assignment();
  a.worktree_uuid = "worktree-2";
  EXPECT_EQ(errorText(f.provision(a)),
            "worktree_recovery_path_mismatch: retained worktree failed canonical-path verification");
}

TEST(ReverifyTest, ADirectoryWithoutGitIsRefusedAsMissingMarker) {
  ManagerFixture f;
  // The Git link check lets a missing link pass, so the marker check is the one that has to refuse
  // this directory.
  fs::create_directories(f.path());
  EXPECT_EQ(errorText(f.provision(f.assignment())),
            "worktree_marker_missing: retained worktree Git directory is unavailable");
}

// ---- marker and binding files ----

TEST(MarkerTest, MarkerAndBindingAreByteExactAndPrivate) {
  ManagerFixture f;
  ASSERT_TRUE(f.provision(f.assignment()));
  const std::string dir = f.privateDir();
  // Key order, indentation and the final newline are part of the format here: reordering the
  // fields in the writer breaks the comparison even though the JSON would mean the same.
  EXPECT_EQ(testkit::readFile(dir + "/runner-assignment.json"),
            "{\n"
            "  \"runner_execution_uuid\": \"execution-1\",\n"
            "  \"workspace_lease_uuid\": \"lease-1\",\n"
            "  \"ticket_git_work_uuid\": \"work-1\",\n"
            "  \"repository_uuid\": \"repo-1\",\n"
            "  \"worktree_uuid\": \"worktree-1\",\n"
            "  \"branch_ref\": \"refs/heads/feature/one\",\n"
            "  \"base_oid\": \"" +
                f.base +
                "\"\n"
                "}\n");
  EXPECT_EQ(testkit::readFile(dir + "/work.json"),
            "{\n"
            "  \"ticket_uuid\": \"ticket-1\",\n"
            "  \"repository_uuid\": \"repo-1\",\n"
            "  \"work_uuid\": \"work-1\",\n"
            "  \"executor_uuid\": \"instance-1\",\n"
            "  \"worktree_uuid\": \"worktree-1\",\n"
            "  \"target_ref\": \"refs/heads/main\",\n"
            "  \"base_oid\": \"" +
                f.base +
                "\",\n"
                "  \"sequence\": 0\n"
                "}\n");
  // Directories are open to their owner alone, and the files can be read and written by the owner
  // alone.
  EXPECT_EQ(testkit::fileMode(dir), 0700);
  EXPECT_EQ(testkit::fileMode(dir + "/runner-assignment.json"), 0600);
  EXPECT_EQ(testkit::fileMode(dir + "/work.json"), 0600);
  EXPECT_EQ(testkit::fileMode(f.manager->root()), 0700);
}

TEST(MarkerTest, EmptyFieldsAreWrittenAndReadBack) {
  ManagerFixture f;
  ASSERT_TRUE(f.provision(f.assignment()));
  auto a = f.assignment();
  a.ticket_git_work_uuid.clear();
  ASSERT_TRUE(runner::worktrees::writeMarker(ctx(), f.path(), a));
  // The raw text is searched first, because reading the marker back could not tell an empty field
  // from one that was left out.
  EXPECT_NE(testkit::readFile(f.privateDir() + "/runner-assignment.json").find("\"ticket_git_work_uuid\": \"\""),
            std::string::npos);
  auto read = runner::worktrees::readMarker(ctx(), f.path());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->TicketGitWorkUUID, "");
  EXPECT_EQ(read->RunnerExecutionUUID, "execution-1");
}

TEST(AtomicPrivateWriteTest, CreatesMissingDirectoriesPrivatelyAndLeavesNoTemporaryFile) {
  testkit::TempDir tmp;
  const std::string target = tmp.join("a/b/state.json");
  ASSERT_TRUE(runner::worktrees::atomicPrivateWrite(target, "one"));
  // The first write has to create both directories and the second has to replace an existing file,
  // so both paths are covered before the modes are checked.
  ASSERT_TRUE(runner::worktrees::atomicPrivateWrite(target, "two"));
  EXPECT_EQ(testkit::readFile(target), "two");
  EXPECT_EQ(testkit::fileMode(target), 0600);
  EXPECT_EQ(testkit::fileMode(tmp.join("a")), 0700);
  EXPECT_EQ(testkit::fileMode(tmp.join("a/b")), 0700);
  EXPECT_EQ(testkit::snapshotTree(tmp.join("a/b")).size(), 1u);
}

TEST(AtomicPrivateWriteTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  testkit::TempDir tmp;
  const std::string target = tmp.join("state");
  // A file cannot be renamed over a directory, which makes the last step of the write fail after
  // the temporary file exists.
  fs::create_directories(target + "/occupied");
  auto got = runner::worktrees::atomicPrivateWrite(target, "x");
  ASSERT_FALSE(got);
  // Just the start of the message is compared, since the rest depends on the temporary path and
  // the system's error text.
  EXPECT_TRUE(got.error().text().starts_with("replace private state: rename ")) << got.error().text();
  EXPECT_TRUE(fs::is_directory(target + "/occupied"));
  EXPECT_EQ(testkit::snapshotTree(tmp.str()).size(), 2u);  // state and state/occupied only
}

// ---- older worktrees holding the branch ----

TEST(ReleaseTest, ACleanOlderWorktreeIsRemovedAndADirtyOneKept) {
  for (const bool dirty : {false, true}) {
    ManagerFixture f;
    // Git refuses to check out a branch that another worktree holds, so the older worktree must go
    // before the new one can be added. It may go only when clean; otherwise its uncommitted work
    // would be lost.
    const std::string old = f.repo.addWorktree(f.tmp.join("old"), "feature/one");
    if (dirty) testkit::writeFile(old + "/wip.txt", "wip\n");
    auto got = f.provision(f.assignment());
    if (dirty) {
      EXPECT_EQ(errorText(got),
                "abandoned_worktree_dirty: a worktree from an earlier session still holds the assignment branch and "
                "has uncommitted changes; it is retained for inspection");
      EXPECT_EQ(testkit::readFile(old + "/wip.txt"), "wip\n");
      EXPECT_FALSE(fs::exists(f.path()));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->AdoptionRule, "base");
      EXPECT_FALSE(fs::exists(old));
    }
  }
}

TEST(RefsTest, CheckedOutAndHoldingBranch) {
  ManagerFixture f;
  const std::string repo = f.registered.Path;
  EXPECT_EQ(*runner::worktrees::refCheckedOut(ctx(), repo, "refs/heads/main"), true);
  EXPECT_EQ(*runner::worktrees::refCheckedOut(ctx(), repo, "refs/heads/side"), false);
  EXPECT_EQ(*runner::worktrees::refExists(ctx(), repo, "refs/heads/side"), true);
  EXPECT_EQ(*runner::worktrees::refExists(ctx(), repo, "refs/heads/none"), false);
  // A directory that is no repository must give an error and not false, or a failed check would
  // look like a branch that does not exist.
  EXPECT_EQ(runner::diagnosticCode(runner::worktrees::refExists(ctx(), f.tmp.join("nowhere"), "refs/heads/x").error()),
            "git_ref_check_failed");
  ASSERT_TRUE(f.provision(f.assignment()));
  EXPECT_EQ(*runner::worktrees::worktreeHoldingBranch(ctx(), repo, "refs/heads/feature/one"), f.path());
  // No worktree holds this ref, though it is the beginning of feature/one: the names must match
  // whole, and an empty string means that there is no holder.
  EXPECT_EQ(*runner::worktrees::worktreeHoldingBranch(ctx(), repo, "refs/heads/feature"), "");
}

// The checks read the repository they are given, whatever Git variables the
// runner was started with.
TEST(RefsTest, InheritedGitVariablesAreIgnored) {
  ManagerFixture f;
  const std::string repo = f.registered.Path;
  testkit::GitRepo decoy(f.tmp.join("decoy"));
  decoy.commitFile("a.txt", "decoy\n");
  decoy.git({"checkout", "--quiet", "-b", "side"});
  decoy.git({"branch", "decoy-only"});
  // Set after the decoy is ready. If the variables were honoured, decoy-only would be found and
  // side would count as checked out, so the last two answers below would flip.
  testkit::DecoyGitEnvironment env(decoy);
  EXPECT_EQ(*runner::worktrees::refExists(ctx(), repo, "refs/heads/side"), true);
  EXPECT_EQ(*runner::worktrees::refExists(ctx(), repo, "refs/heads/decoy-only"), false);
  EXPECT_EQ(*runner::worktrees::refCheckedOut(ctx(), repo, "refs/heads/side"), false);
}

// ---- one repository's worktree list, changed side by side ----

// Git itself fails an add beside a prune or remove of the same repository
// now and then ("failed to read .git/worktrees/<id>/commondir"): the manager
// never lets them run at once. Each round adds worktrees while others are
// discarded (unlock, remove, prune) and the last round's are removed.
TEST(ProvisionTest, AddsPrunesAndRemovesOfOneRepositoryRunSideBySide) {
  ManagerFixture f;
  // A checkout that takes a while widens the window Git leaves open.
  for (int i = 0; i < 200; ++i) testkit::writeFile(f.repo.dir() + "/f" + std::to_string(i) + ".txt", "x\n");
  // The files must be committed, because untracked ones in the registered checkout would refuse
  // the provisioning. The base then has to follow main to the new commit.
  f.repo.git({"add", "-A"});
  f.base = f.repo.commitFile("a.txt", "more files\n");
  constexpr int kRounds = 6;
  constexpr int kWide = 16;
  // Execution, worktree and branch differ for each pair, so the tasks compete for the repository's
  // worktree list and not for a branch. Round 2 with index 5 gives worktree-2-5 on feature/2-5.
  auto numbered = [&](int round, int i) {
    auto a = f.assignment();
    const std::string n = std::to_string(round) + "-" + std::to_string(i);
    a.runner_execution_uuid = "execution-" + n;
    a.worktree_uuid = "worktree-" + n;
    a.branch_ref = "refs/heads/feature/" + n;
    return a;
  };
  std::vector<std::string> failures;
  std::mutex mu;
  // Called from many threads, so the list is guarded. It is read without the lock further down,
  // which is sound because all threads have been joined by then.
  auto record = [&](const std::string& what, const base::Result<>& done) {
    if (done) return;
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + done.error().text());
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> tasks;
    for (int i = 0; i < kWide; ++i) {
      // The round and index are copied because the loop moves on while the thread runs. Everything
      // else is captured by reference and outlives the threads, which are joined within the round.
      tasks.emplace_back([&, round, i] {
        auto made = f.provision(numbered(round, i));
        record("add " + std::to_string(round) + "-" + std::to_string(i),
               made ? base::Result<>{} : base::Result<>(base::fail(made.error())));
      });
      tasks.emplace_back([&, round, i] {
        // Indexes 16 to 31 are never provisioned, so these discards must succeed with no worktree
        // to remove, and they cannot hit one that an add of this round is making.
        record("discard", f.manager->DiscardUnfinished(ctx(), f.registered, numbered(round, i + kWide)));
      });
      if (round > 0) {
        // Removes what the previous round added, so round 0 has nothing to remove and runs 32
        // tasks, while later rounds run 48.
        tasks.emplace_back([&, round, i] {
          runner::state::LocalAssignment done;
          done.Assignment = numbered(round - 1, i);
          done.Phase = "completed";
          done.WorktreePath = f.path(done.Assignment.worktree_uuid);
          done.TerminalAcknowledged = true;
          done.CleanupState = "retained";
          record("remove", f.manager->Cleanup(ctx(), f.registered, done));
        });
      }
    }
    // Joining here guarantees that this round's worktrees are complete before the next round
    // removes them.
    for (auto& task : tasks) task.join();
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  const std::string listed = f.repo.git({"worktree", "list", "--porcelain"});
  for (int i = 0; i < kWide; ++i) {
    EXPECT_NE(listed.find(f.path(numbered(kRounds - 1, i).worktree_uuid)), std::string::npos) << i;
    // The newline ends the path in Git's listing; without it worktree-0-1 would also match
    // worktree-0-10. Round 0 must be gone, while the last round, which nothing removed, must still
    // be listed.
    EXPECT_EQ(listed.find(f.path(numbered(0, i).worktree_uuid) + "\n"), std::string::npos) << i;
  }
}

// ---- programs the repository's configuration names ----

TEST(ProvisionTest, NeverRunsProgramsTheRepositoryConfigurationNames) {
  ManagerFixture f;
  const std::string old = f.repo.addWorktree(f.tmp.join("old"), "feature/one");
  // Armed after the older worktree is made, so that its setup cannot leave a marker file. That
  // worktree holds the assignment branch, which takes the next call through the removal path too.
  const auto markers = f.repo.armMarkerPrograms(f.tmp.join("markers"));
  auto adopted = f.provision(f.assignment());  // prune, list, status, remove, add, inspect
  ASSERT_TRUE(adopted) << adopted.error().text();
  // Editing a tracked file makes Git compare contents, which is when a configured clean filter
  // could run; an untracked file would not reach that.
  testkit::writeFile(f.path() + "/a.txt", "edited\n");
  auto again = f.provision(f.assignment());  // re-verification with a modified file
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Dirty);
  auto fresh = f.assignment();
  fresh.worktree_uuid = "worktree-2";
  fresh.branch_ref = "refs/heads/feature/two";
  ASSERT_TRUE(f.provision(fresh));  // worktree add -b: checkout, smudge, post-checkout
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
}

// ---- root ----

TEST(WorktreeManagerTest, RootIsMadePrivateAndResolved) {
  testkit::TempDir tmp;
  fs::create_directories(tmp.join("real"));
  fs::create_directory_symlink(tmp.join("real"), tmp.join("link"));
  // The path goes through a symbolic link and ends in a slash. The root must come back resolved
  // and without the slash, because worktree paths are built by appending to it and compared in
  // canonical form.
  auto m = WorktreeManager::create(tmp.join("link") + "/roots/");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ((*m)->root(), real(tmp.join("real")) + "/roots");
  EXPECT_EQ(testkit::fileMode(tmp.join("real/roots")), 0700);
  // A root of blanks counts as missing, and this error is a plain text without a diagnostic code
  // in front.
  EXPECT_EQ(errorText(WorktreeManager::create("  ")), "runner worktree root is required");
  // A regular file stands where a parent directory is needed, so creating the root has to fail
  // whatever the permissions.
  testkit::writeFile(tmp.join("file"), "x");
  auto blocked = WorktreeManager::create(tmp.join("file") + "/root");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(runner::diagnosticCode(blocked.error()), "worktree_root_unavailable");
  EXPECT_EQ(runner::firstDiagnostic(blocked.error())->Summary, "worktree root could not be created");
}

}  // namespace
