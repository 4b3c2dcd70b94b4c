// Integration-test snapshots over real Git: a standalone clean copy of a
// linked worktree's head, reused once verified, refused before any disk
// write when the head is not exact, and never left half-made.
#include "runner/integration/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/strings.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/records.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace rp = runnerprotocol;
using runner::integration::IntegrationSnapshotter;
using testkit::errorText;

// Runs the snapshotter against real repositories made in a temporary directory. The fixture builds
// a repository, a linked worktree with one commit of its own, and a snapshotter whose root lies
// beside them; the tests then ask for snapshots and inspect what is on disk. They follow a
// snapshot from the check of its identity and head, through clone and checkout, to reuse and
// cleanup. Error texts tell which step refused, and directory listings show that a refusal left
// nothing extra behind.
std::string trimmed(const std::string& s) { return std::string(base::trimSpace(s)); }

// The worktree's head has two commits behind it: README from the main repository, then app.py.
// Tests use the first as a real but wrong head.
class SnapshotTest : public ::testing::Test {
 public:
  void SetUp() override {
    repo = std::make_unique<testkit::GitRepo>(dir.join("repo"));
    repo->commitFile("README", "one\n");
    // A linked worktree keeps its objects in the main repository, so a snapshot cannot be made by
    // copying the worktree directory alone.
    worktree = repo->addWorktree(dir.join("wt"), "feature/work");
    testkit::writeFile(worktree + "/app.py", "print('hi')\n");
    testkit::runGitIn(worktree, {"add", "--", "app.py"});
    testkit::runGitIn(worktree, {"commit", "--quiet", "--no-verify", "-m", "work"});
    // Git ends its output with a newline, which would make the head 41 characters long and fail
    // the exact-head check.
    head = trimmed(testkit::runGitIn(worktree, {"rev-parse", "HEAD"}));
    // The directory does not exist yet; create makes it. The ASSERT must come before the
    // dereference below, as a failed result holds no snapshotter.
    auto created = IntegrationSnapshotter::create(dir.join("worktrees"));
    ASSERT_TRUE(created) << created.error().text();
    snapshotter = *created;
  }

  // Dirty is left at its default, so tests that need a dirty worktree set it themselves.
  runner::interfaces::WorktreeSnapshot clean() const { return {.Path = worktree, .HeadOID = head}; }
  // The defaults match those of finalPath and executionEntries, so a test that passes no names
  // speaks of the same snapshot in all three.
  base::Result<runner::interfaces::IntegrationSnapshot> prepare(const runner::interfaces::WorktreeSnapshot& snapshot,
                                                                const std::string& execution = "execution-1",
                                                                rp::IntegrationTestSpec test = fixtures::smokeSpec()) {
    return snapshotter->Prepare(testkit::ctx(), testkit::probeAssignment({.execution = execution}), snapshot, test);
  }
  // Spells out the expected layout by hand instead of asking the code for it, so a changed layout
  // fails the tests.
  std::string finalPath(const std::string& execution = "execution-1", const std::string& test = "api-smoke") const {
    return snapshotter->root() + "/integration-snapshots/" + execution + "/" + test;
  }
  // The entries of the execution's directory, temporary names included.
  std::vector<std::string> executionEntries(const std::string& execution = "execution-1") const {
    std::vector<std::string> names;
    const std::string parent = snapshotter->root() + "/integration-snapshots/" + execution;
    // A missing directory counts as empty, so callers need not care whether a failed prepare got
    // as far as creating it.
    if (!fs::exists(parent)) return names;
    for (const auto& entry : fs::directory_iterator(parent)) names.push_back(entry.path().filename().string());
    // Directory iteration has no set order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first so that it is destroyed last, after the repository and the snapshotter that
  // live inside it.
  testkit::TempDir dir;
  std::unique_ptr<testkit::GitRepo> repo;
  std::string worktree;
  std::string head;
  std::shared_ptr<IntegrationSnapshotter> snapshotter;
};

TEST(SnapshotRootTest, IsCreatedPrivateAndResolved) {
  testkit::TempDir dir;
  fs::create_directories(dir.join("real"));
  fs::create_directory_symlink(dir.join("real"), dir.join("link"));
  // The path goes through a link, has two missing levels and ends in a slash. The root must come
  // back with the link resolved and the slash dropped.
  auto created = IntegrationSnapshotter::create(dir.join("link") + "/runner/worktrees/");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)->root(), testkit::real(dir.join("real")) + "/runner/worktrees");
  // Both levels are checked, because a private last directory alone would leave the one above it
  // at the process's default mode.
  EXPECT_EQ(testkit::fileMode(dir.join("real/runner")), 0700);
  EXPECT_EQ(testkit::fileMode(dir.join("real/runner/worktrees")), 0700);

  testkit::writeFile(dir.join("file"), "x");
  // A root of blanks only is refused like an empty one. The last case puts a regular file where a
  // directory is needed, so creation itself fails.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "integration snapshot root is required"},
      {" \t", "integration snapshot root is required"},
      {dir.join("file") + "/root", "integration snapshot root is unavailable"},
  };
  for (const auto& [root, want] : refusals) EXPECT_EQ(errorText(IntegrationSnapshotter::create(root)), want) << root;
}

// The execution may hold capitals and a colon, while the test id "Api" is refused: the two halves
// follow different rules.
TEST(SnapshotSubpathTest, JoinsSafeIdentitiesWithForwardSlashes) {
  EXPECT_EQ(*runner::integration::integrationSnapshotSubpath("0b5c-Exec:1.a_b", "api-smoke.v2_x"),
            "integration-snapshots/0b5c-Exec:1.a_b/api-smoke.v2_x");
  // Each pair has one bad half, so the refusal can only come from that half. The lengths 129 and
  // 65 are over the limits for an execution and a test; the slash and dot cases would otherwise
  // change which directory the path names.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"", "api-smoke"},
      {"../x", "api-smoke"},
      {"a/b", "api-smoke"},
      {"-exec", "api-smoke"},
      {std::string(129, 'e'), "api-smoke"},
      {"execution-1", ""},
      {"execution-1", "Api"},
      {"execution-1", ".."},
      {"execution-1", "a/b"},
      {"execution-1", std::string(65, 'a')},
  };
  for (const auto& [execution, test] : invalid) {
    EXPECT_EQ(errorText(runner::integration::integrationSnapshotSubpath(execution, test)),
              "integration snapshot identity is invalid")
        << execution << " " << test;
  }
}

TEST_F(SnapshotTest, IsAStandaloneCleanCopyOfTheHeadWithoutARemote) {
  auto upper = clean();
  // A head in capitals is accepted and comes back in lower case, as the comparison with head below
  // shows. The unsigned char parameter keeps toupper within the range it is defined for.
  std::transform(upper.HeadOID.begin(), upper.HeadOID.end(), upper.HeadOID.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto prepared = prepare(upper);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->Path, finalPath());
  EXPECT_EQ(prepared->Subpath, "integration-snapshots/execution-1/api-smoke");
  EXPECT_EQ(prepared->HeadOID, head);

  const std::string path = prepared->Path;
  EXPECT_EQ(trimmed(testkit::runGitIn(path, {"rev-parse", "HEAD"})), head);
  // Listing all untracked files makes the empty output cover stray files as well as changed ones.
  EXPECT_EQ(testkit::runGitIn(path, {"status", "--porcelain=v1", "--untracked-files=all"}), "");
  EXPECT_EQ(testkit::runGitIn(path, {"remote"}), "");
  EXPECT_EQ(testkit::readFile(path + "/app.py"), "print('hi')\n");
  // Detached, and its objects are its own: no alternates, no shared inodes.
  EXPECT_EQ(trimmed(testkit::readFile(path + "/.git/HEAD")), head);
  // An alternates file would make the snapshot depend on another repository's object store.
  EXPECT_FALSE(fs::exists(path + "/.git/objects/info/alternates"));
  // A local git clone hard-links object files by default. A link count of 2 would mean that the
  // snapshot and the source share the same file, so damage to one would reach the other.
  for (const auto& entry : fs::recursive_directory_iterator(path + "/.git/objects")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.hard_link_count(), 1u) << entry.path();
    }
  }
  // Exactly one entry means that no temporary name outlived the prepare.
  EXPECT_EQ(executionEntries(), std::vector<std::string>{"api-smoke"});
  EXPECT_EQ(testkit::fileMode(snapshotter->root() + "/integration-snapshots/execution-1"), 0700);
}

TEST_F(SnapshotTest, AVerifiedSnapshotIsReusedAsItIs) {
  ASSERT_TRUE(prepare(clean()));
  struct stat before {};
  // The inode stands for the directory's identity: a snapshot built afresh and moved into place
  // would normally have another one, even with equal contents.
  ASSERT_EQ(::stat(finalPath().c_str(), &before), 0);
  auto again = prepare(clean());
  ASSERT_TRUE(again) << again.error().text();
  struct stat after {};
  ASSERT_EQ(::stat(finalPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(again->Path, finalPath());
}

TEST_F(SnapshotTest, AHeadThatIsNotExactIsRefusedBeforeAnyDiskWrite) {
  const std::string notExact = "integration snapshot requires a clean exact Git head";
  auto invalidTest = fixtures::smokeSpec();
  // Takes an otherwise good spec out of contract with one member, so the refusal is due to the
  // spec and not to the head or the identity.
  invalidTest.network_mode = "none";
  struct Case {
    std::string name;
    runner::interfaces::WorktreeSnapshot snapshot;
    std::string execution;
    rp::IntegrationTestSpec test;
    std::string want;
  };
  // The head cases cover both ways of being inexact: wrong length, down to a single missing digit
  // at 39, and right length with letters outside hexadecimal. The last two have a good head and
  // fail on the test or the execution.
  const std::vector<Case> cases = {
      {"dirty", {.Path = worktree, .HeadOID = head, .Dirty = true}, "execution-1", fixtures::smokeSpec(), notExact},
      {"short head", {.Path = worktree, .HeadOID = head.substr(0, 39)}, "execution-1", fixtures::smokeSpec(), notExact},
      {"abbreviated head",
       {.Path = worktree, .HeadOID = head.substr(0, 12)},
       "execution-1",
       fixtures::smokeSpec(),
       notExact},
      {"not hexadecimal",
       {.Path = worktree, .HeadOID = std::string(40, 'g')},
       "execution-1",
       fixtures::smokeSpec(),
       notExact},
      {"invalid test", clean(), "execution-1", invalidTest, "integration test contract is invalid"},
      {"unsafe execution", clean(), "../escape", fixtures::smokeSpec(), "integration snapshot identity is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(prepare(c.snapshot, c.execution, c.test)), c.want) << c.name;
    // The root must stay wholly empty, without even the integration-snapshots directory. The cases
    // share one root, so a leftover would also show in those that follow.
    EXPECT_EQ(testkit::snapshotTree(snapshotter->root()), std::vector<std::string>{}) << c.name;
  }
}

// A worktree whose repository borrows objects (a --shared or --reference
// clone) must still give a snapshot that holds every object itself.
TEST_F(SnapshotTest, ASnapshotOfABorrowingRepositoryHoldsItsOwnObjects) {
  const std::string borrower = dir.join("borrower");
  testkit::runGitIn(dir.str(), {"clone", "--quiet", "--shared", worktree, borrower});
  // Guards the setup: if the clone did not borrow, the checks below would pass without proving
  // anything.
  ASSERT_TRUE(fs::exists(borrower + "/.git/objects/info/alternates"));
  auto prepared = prepare({.Path = borrower, .HeadOID = head});
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_FALSE(fs::exists(prepared->Path + "/.git/objects/info/alternates"));
  // The lender gone, the snapshot still reads every object.
  fs::remove_all(repo->dir());
  // The borrower itself stays, but the object store it borrowed from went with the main
  // repository.
  fs::remove_all(worktree);
  // A full fsck walks the objects and prints nothing when none is missing or damaged.
  EXPECT_EQ(testkit::runGitIn(prepared->Path, {"fsck", "--full", "--no-progress"}), "");
  EXPECT_EQ(testkit::readFile(prepared->Path + "/app.py"), "print('hi')\n");
}

// Places something at the final path before prepare runs. Each case but the bare directory, the
// file and the link is a real clone with a single flaw, so the error text shows which check caught
// it. The content must be refused, not repaired or replaced.
TEST_F(SnapshotTest, WhatLiesAtThePathMustBeAVerifiedSnapshot) {
  // The parent commit is in the clone too, so checking it out works and leaves a clean repository
  // at the wrong head.
  const std::string base = trimmed(testkit::runGitIn(worktree, {"rev-parse", "HEAD~1"}));
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> place;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another head",
       [&](const std::string& path) {
         // Without hard links and, after the next step, without a remote, the clone differs from a
         // good snapshot only in its head.
         testkit::runGitIn(dir.str(), {"clone", "--quiet", "--no-hardlinks", worktree, path});
         testkit::runGitIn(path, {"remote", "remove", "origin"});
         testkit::runGitIn(path, {"checkout", "--quiet", "--detach", base});
       },
       "integration snapshot head does not match"},
      {"not clean",
       [&](const std::string& path) {
         testkit::runGitIn(dir.str(), {"clone", "--quiet", "--no-hardlinks", worktree, path});
         testkit::runGitIn(path, {"remote", "remove", "origin"});
         testkit::runGitIn(path, {"checkout", "--quiet", "--detach", head});
         // An untracked file is enough to make the snapshot unclean; no tracked file has to
         // change.
         testkit::writeFile(path + "/stray.txt", "x");
       },
       "integration snapshot is not clean"},
      {"with a remote",
       [&](const std::string& path) {
         // The clone keeps the origin that git adds by itself, which is the flaw under test.
         testkit::runGitIn(dir.str(), {"clone", "--quiet", "--no-hardlinks", worktree, path});
         testkit::runGitIn(path, {"checkout", "--quiet", "--detach", head});
       },
       "integration snapshot contains a Git remote"},
      {"borrowing objects",
       [&](const std::string& path) {
         // The shared clone writes an alternates file. The remote is removed and the right head
         // checked out, so borrowing is the only thing left to object to.
         testkit::runGitIn(dir.str(), {"clone", "--quiet", "--shared", "--no-checkout", worktree, path});
         testkit::runGitIn(path, {"remote", "remove", "origin"});
         testkit::runGitIn(path, {"checkout", "--quiet", "--detach", head});
       },
       "integration snapshot borrows objects from another repository"},
      {"not a repository", [](const std::string& path) { fs::create_directories(path); },
       "integration snapshot head does not match"},
      {"a regular file", [](const std::string& path) { testkit::writeFile(path, "x"); },
       "integration snapshot replay path is invalid"},
      {"a link to a good snapshot",
       [&](const std::string& path) {
         // The link leads to a snapshot that has just been prepared, so following it would find a
         // good head and a clean tree. It must be refused for being a link. A failed ASSERT here
         // leaves only the lambda, not the test.
         ASSERT_TRUE(prepare(clean(), "execution-2"));
         fs::create_directory_symlink(finalPath("execution-2"), path);
       },
       "integration snapshot replay path is invalid"},
  };
  for (const auto& c : cases) {
    const std::string path = finalPath();
    // Only the parent is made, so the case itself decides whether a directory, a file or a link
    // stands at the path.
    fs::create_directories(fs::path(path).parent_path());
    c.place(path);
    EXPECT_EQ(errorText(prepare(clean())), c.want) << c.name;
    // The refused entry is still there, and no temporary directory stands next to it.
    EXPECT_EQ(executionEntries(), std::vector<std::string>{"api-smoke"}) << c.name;
    // Removes the execution-2 snapshot of the link case as well, so a case cannot find what
    // another one placed.
    fs::remove_all(snapshotter->root() + "/integration-snapshots");
  }
}

TEST_F(SnapshotTest, AFailedStepLeavesNothingBehind) {
  struct Case {
    std::string name;
    runner::interfaces::WorktreeSnapshot snapshot;
    std::string want;
  };
  // The two cases stop at different depths. In the first the clone has no source; in the second
  // the clone works and the checkout fails, so there is already a copy on disk to remove. The head
  // of 40 letters is valid hexadecimal and passes the early check on its form.
  const std::vector<Case> cases = {
      {"no repository to clone",
       {.Path = dir.join("missing"), .HeadOID = head},
       "integration snapshot standalone clone failed"},
      {"a head the repository lacks",
       {.Path = worktree, .HeadOID = std::string(40, 'a')},
       "integration snapshot exact checkout failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(prepare(c.snapshot)), c.want) << c.name;
    // An empty list here also rules out a temporary directory, since the helper does not filter
    // names.
    EXPECT_EQ(executionEntries(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(SnapshotTest, CleanupRemovesOneTestOrAWholeExecution) {
  // A second test id under the same execution gives a sibling directory, to show how far a cleanup
  // reaches.
  auto other = fixtures::smokeSpec();
  other.test_id = "db-smoke";
  ASSERT_TRUE(prepare(clean()));
  ASSERT_TRUE(prepare(clean(), "execution-1", other));
  ASSERT_TRUE(prepare(clean(), "execution-2"));

  ASSERT_TRUE(snapshotter->Cleanup("execution-1", "api-smoke"));
  // Removing one test leaves its sibling and the execution's directory in place.
  EXPECT_EQ(executionEntries(), std::vector<std::string>{"db-smoke"});
  EXPECT_TRUE(snapshotter->Cleanup("execution-1", "api-smoke")) << "an absent snapshot is no error";

  // db-smoke is still inside, so this must remove a directory that is not empty, and execution-2
  // must survive it.
  ASSERT_TRUE(snapshotter->CleanupExecution("execution-1"));
  EXPECT_FALSE(fs::exists(snapshotter->root() + "/integration-snapshots/execution-1"));
  EXPECT_TRUE(fs::exists(finalPath("execution-2")));
  // Repeating the cleanup succeeds, so a caller can retry without checking first what is left.
  EXPECT_TRUE(snapshotter->CleanupExecution("execution-1"));

  // Cleanup checks names as prepare does; joined to a path unchecked, these would name a directory
  // other than an execution's own.
  EXPECT_EQ(errorText(snapshotter->Cleanup("..", "api-smoke")), "integration snapshot identity is invalid");
  EXPECT_EQ(errorText(snapshotter->CleanupExecution("a/b")), "integration snapshot identity is invalid");
}

TEST_F(SnapshotTest, NothingIsWrittenOrRemovedThroughALinkBelowTheRoot) {
  const std::string outside = dir.join("outside");
  // The directory outside has the same name as a test, so a cleanup that followed the link would
  // find it and delete keep.txt.
  fs::create_directories(outside + "/api-smoke");
  testkit::writeFile(outside + "/api-smoke/keep.txt", "keep\n");
  fs::create_directories(snapshotter->root() + "/integration-snapshots");
  // The link replaces the execution's directory, one level above the snapshots, so a check of the
  // last path component alone would miss it.
  fs::create_directory_symlink(outside, snapshotter->root() + "/integration-snapshots/execution-1");
  const auto before = testkit::snapshotTree(outside);

  auto other = fixtures::smokeSpec();
  // db-smoke does not exist outside, so a prepare that followed the link would have to create it
  // there, and the tree comparison would show it.
  other.test_id = "db-smoke";
  EXPECT_EQ(errorText(prepare(clean(), "execution-1", other)), "integration snapshot parent is unavailable");
  EXPECT_EQ(errorText(snapshotter->Cleanup("execution-1", "api-smoke")),
            "integration snapshot cleanup escaped its root");
  EXPECT_EQ(testkit::snapshotTree(outside), before);
  // The execution's own entry is the link, which goes without its target.
  ASSERT_TRUE(snapshotter->CleanupExecution("execution-1"));
  // symlink_status looks at the entry itself. Plain exists follows links and would report a
  // leftover link as gone if its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshotter->root() + "/integration-snapshots/execution-1")));
  EXPECT_EQ(testkit::snapshotTree(outside), before);
}

}  // namespace
