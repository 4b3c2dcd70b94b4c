/*
 * Exercises moving a linked worktree's .git link file into a private sibling directory and putting
 * it back, on real repositories. Tests and table rows build their own LinkedWorktree on disk, so
 * no state passes between them. Protecting hands back a callable that undoes the isolation;
 * recovery undoes an isolation whose callable was lost, as after a killed process. The refusal
 * tables compare directory snapshots around the call, because a refused operation must leave the
 * worktree tree as it found it.
 */
#include "runner/worktrees/runtime_git_metadata.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/oserror.h"
#include "runner/diagnostics.h"
#include "testkit/git_repo.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runner::worktrees::protectRuntimeGitMetadata;
using runner::worktrees::recoverRuntimeGitMetadata;
using testkit::errorText;

// A real linked worktree of a real repository, in its own parent directory
// (the private directory is the worktree's sibling).
struct LinkedWorktree {
  // Declaration order matters: members initialise from top to bottom, so tmp must exist before
  // repo and path use it, and path before privateDir and link are derived from it.
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  std::string path = tmp.join("worktrees/w1");
  std::string privateDir = path + ".talvendo-runtime-private";
  std::string link = path + "/.git";
  std::string linkBytes;

  LinkedWorktree() {
    repo.commitFile("a.txt", "one\n");
    fs::create_directories(tmp.join("worktrees"));
    repo.addWorktree(path, "ticket");
    linkBytes = testkit::readFile(link);
  }
  // Covers the worktrees directory alone, so files that a case puts elsewhere under tmp, and
  // changes inside repo, do not show up in the comparison.
  std::vector<std::string> tree() const { return testkit::snapshotTree(tmp.join("worktrees")); }
  void expectNormal() const {
    EXPECT_EQ(testkit::readFile(link), linkBytes);
    // symlink_status does not follow links, so even a dangling symbolic link left at this path
    // counts as existing and fails the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(privateDir)));
  }
  void expectIsolated() const {
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(testkit::fileMode(privateDir), 0700);
    EXPECT_EQ(testkit::readFile(privateDir + "/git-link"), linkBytes);
  }
};

TEST(RuntimeGitMetadataTest, RecoveringAWorktreeNeverIsolatedTouchesNothing) {
  LinkedWorktree w;
  const auto before = w.tree();
  ASSERT_TRUE(recoverRuntimeGitMetadata(w.path));
  EXPECT_EQ(w.tree(), before);
}

TEST(RuntimeGitMetadataTest, ProtectIsolatesAndTheStepRestoresByteForByte) {
  LinkedWorktree w;
  const auto before = w.tree();
  auto restore = protectRuntimeGitMetadata(w.path);
  ASSERT_TRUE(restore) << restore.error().text();
  w.expectIsolated();
  ASSERT_TRUE((*restore)());
  w.expectNormal();
  EXPECT_EQ(w.tree(), before);
}

// The run is a real process killed with SIGKILL while the link is isolated;
// the next protect (what the next provisioning and launch do) heals it first.
TEST(RuntimeGitMetadataTest, IsolationLeftByAKilledProcessIsHealedByTheNextRun) {
  LinkedWorktree w;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto restore = protectRuntimeGitMetadata(w.path);
    // One byte reports the outcome: 'i' for isolated, 'e' for an error. The parent requires 'i'
    // before it kills, so the kill cannot land before the isolation is complete.
    const char state = restore ? 'i' : 'e';
    (void)!::write(ready[1], &state, 1);
    // pause returns once a caught signal has been handled, so the loop keeps the child from
    // running on into the parent's half of the test.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char state = 0;
  // Blocks until the child has reported. The parent has closed its own write end, so if the child
  // dies early the read returns 0 and the assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 'i');
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  w.expectIsolated();

  // The private directory is still there and the link is missing, so this call has to put the old
  // link back before it isolates again. The result must look just like a first isolation, with the
  // same link bytes.
  auto restore = protectRuntimeGitMetadata(w.path);
  ASSERT_TRUE(restore) << restore.error().text();
  w.expectIsolated();
  ASSERT_TRUE((*restore)());
  w.expectNormal();
  EXPECT_EQ(testkit::runGitIn(w.path, {"symbolic-ref", "HEAD"}), "refs/heads/ticket\n");
}

struct Refusal {
  std::string name;
  std::function<void(LinkedWorktree&)> arrange;
  std::string want;
};

void checkRefusals(const std::vector<Refusal>& cases,
                   const std::function<base::Result<>(const std::string&)>& operation) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedWorktree w;
    c.arrange(w);
    // Taken after arrange, so the damage a row sets up is part of the baseline and only changes
    // made by the operation count.
    const auto before = w.tree();
    auto result = operation(w.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.want);
    const auto* diagnostic = runner::firstDiagnostic(result.error());
    ASSERT_NE(diagnostic, nullptr);
    EXPECT_EQ(diagnostic->Code + ": " + diagnostic->Summary, c.want);
    EXPECT_EQ(w.tree(), before) << "nothing may move";
  }
}

// Drops the returned callable without invoking it; the link stays isolated, which the rows that go
// on to edit git-link rely on.
void isolate(LinkedWorktree& w) { ASSERT_TRUE(protectRuntimeGitMetadata(w.path)); }

TEST(RuntimeGitMetadataTest, RecoveryRefusesALayoutItDoesNotRecognise) {
  checkRefusals(
      {
          {"private directory not 0700", [](auto& w) { isolate(w); fs::permissions(w.privateDir, fs::perms(0755)); },
           "runtime_private_metadata_invalid: private runtime metadata directory is invalid"},
          {"private directory is a link", [](auto& w) {
             // The target is a real directory with mode 0700, so being reached through a symbolic
             // link is what the directory check has to object to.
             fs::create_directories(w.tmp.join("elsewhere"));
             ::chmod(w.tmp.join("elsewhere").c_str(), 0700);
             fs::create_directory_symlink(w.tmp.join("elsewhere"), w.privateDir);
           }, "runtime_private_metadata_invalid: private runtime metadata directory is invalid"},
          {"private directory is a file", [](auto& w) { testkit::writeFile(w.privateDir, "x", 0700); },
           "runtime_private_metadata_invalid: private runtime metadata directory is invalid"},
          {"no git-link", [](auto& w) { fs::create_directory(w.privateDir); ::chmod(w.privateDir.c_str(), 0700); },
           "runtime_private_metadata_invalid: private runtime Git link is invalid"},
          {"git-link is a directory", [](auto& w) {
             fs::create_directories(w.privateDir + "/git-link");
             ::chmod(w.privateDir.c_str(), 0700);
           }, "runtime_private_metadata_invalid: private runtime Git link is invalid"},
          {"git-link is a link", [](auto& w) {
             isolate(w);
             // The moved file keeps the right bytes, so a check that followed the symbolic link
             // would find nothing wrong.
             fs::rename(w.privateDir + "/git-link", w.tmp.join("moved"));
             fs::create_symlink(w.tmp.join("moved"), w.privateDir + "/git-link");
           }, "runtime_private_metadata_invalid: private runtime Git link is invalid"},
          {"new .git while isolated", [](auto& w) { isolate(w); testkit::writeFile(w.link, "gitdir: /elsewhere\n"); },
           "runtime_private_metadata_collision: workspace private Git path changed while isolated"},
          {"new .git directory while isolated", [](auto& w) {
             isolate(w);
             // The config file makes this directory non-empty, which sets it apart from the empty
             // directory that recovery removes.
             fs::create_directory(w.link);
             testkit::writeFile(w.link + "/config", "[core]\n");
           }, "runtime_private_metadata_collision: workspace private Git path changed while isolated"},
      },
      [](const std::string& path) { return recoverRuntimeGitMetadata(path); });
}

TEST(RuntimeGitMetadataTest, ProtectRefusesWhatIsNotARegularLinkFile) {
  checkRefusals(
      {
          {"main checkout", [](auto& w) {
             fs::remove(w.link);
             fs::create_directory(w.link);
           }, "runtime_private_metadata_invalid: hosted worktree private Git metadata must be a regular link"},
          {"symbolic link", [](auto& w) {
             fs::rename(w.link, w.tmp.join("link-file"));
             fs::create_symlink(w.tmp.join("link-file"), w.link);
           }, "runtime_private_metadata_invalid: hosted worktree private Git metadata must be a regular link"},
          {"missing", [](auto& w) { fs::remove(w.link); },
           "runtime_private_metadata_unavailable: private Git metadata is unavailable"},
          {"leftover that cannot be undone", [](auto& w) { isolate(w); testkit::writeFile(w.link, "new\n"); },
           "runtime_private_metadata_collision: workspace private Git path changed while isolated"},
      },
      [](const std::string& path) -> base::Result<> {
        // TRY passes an error on and drops the callable on success, fitting protect to the
        // Result<> signature that checkRefusals expects.
        TRY(protectRuntimeGitMetadata(path));
        return {};
      });
}

// A Landlock helper killed mid-run leaves the empty directory its mask of
// the missing link was mounted on: that is no new entry.
TEST(RuntimeGitMetadataTest, AnEmptyDirectoryInPlaceOfTheLinkIsRemovedOnRecovery) {
  LinkedWorktree w;
  isolate(w);
  // With mode 0 an unprivileged process cannot list the directory, yet removing an empty directory
  // needs rights on its parent alone.
  ASSERT_EQ(::mkdir(w.link.c_str(), 0), 0);
  ASSERT_TRUE(recoverRuntimeGitMetadata(w.path));
  w.expectNormal();
}

TEST(RuntimeGitMetadataTest, CollisionKeepsBothTheNewEntryAndTheIsolatedLink) {
  LinkedWorktree w;
  isolate(w);
  testkit::writeFile(w.link, "planted\n");
  EXPECT_EQ(errorText(recoverRuntimeGitMetadata(w.path)),
            "runtime_private_metadata_collision: workspace private Git path changed while isolated");
  EXPECT_EQ(testkit::readFile(w.link), "planted\n");
  EXPECT_EQ(testkit::readFile(w.privateDir + "/git-link"), w.linkBytes);
}

// What the runner's Git follows after the restore is what it isolated: a
// link whose bytes changed meanwhile fails the restore, and stays for the
// worktree manager's checks.
TEST(RuntimeGitMetadataTest, TheRestoreRefusesALinkThatIsNotTheIsolatedOne) {
  LinkedWorktree w;
  auto restore = protectRuntimeGitMetadata(w.path);
  ASSERT_TRUE(restore);
  const std::string forged = "gitdir: " + w.repo.dir() + "/.git\n";
  testkit::writeFile(w.privateDir + "/git-link", forged);
  EXPECT_EQ(errorText((*restore)()), "worktree_git_link_invalid: restored worktree Git link is not the isolated one");
  // The link has already been moved back when the mismatch is reported, so a failed restore does
  // not mean an unchanged worktree.
  EXPECT_EQ(testkit::readFile(w.link), forged);
}

TEST(RuntimeGitMetadataTest, IsolationRunsNoProgramTheRepositoryNames) {
  LinkedWorktree w;
  const auto markers = w.repo.armMarkerPrograms(w.tmp.join("markers"));
  auto restore = protectRuntimeGitMetadata(w.path);
  ASSERT_TRUE(restore);
  ASSERT_TRUE((*restore)());
  ASSERT_TRUE(recoverRuntimeGitMetadata(w.path));
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
}

}  // namespace

namespace {

TEST(RuntimeGitMetadataTest, FileSystemErrorIsKeptAsTheCause) {
  LinkedWorktree w;
  fs::remove(w.link);
  auto result = protectRuntimeGitMetadata(w.path);
  ASSERT_FALSE(result);
  // The top-level message for a missing link does not show the system error, so isNotExist has to
  // find it through the cause. The cause names lstat, which examines the entry itself without
  // following links.
  EXPECT_TRUE(base::isNotExist(result.error()));
  ASSERT_EQ(result.error().causes().size(), 1u);
  EXPECT_EQ(result.error().causes()[0].text(), "lstat " + w.link + ": no such file or directory");
}

}  // namespace
