/*
 * Runs the Git link check and the commit check against real repositories built in a temporary
 * directory. The link cases share a table: a fixture is built, one step alters the link of w1, and
 * the check gets the worktree path with the registered repository. A refusal is compared twice, by
 * its fixed text and by a fragment of its single cause, so a link refused for the wrong reason
 * fails too. The commit check is given object ids that are foreign, of the wrong type or empty.
 */
#include "runner/worktrees/git_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "runner/diagnostics.h"
#include "testkit/git_repo.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runner::worktrees::checkCommitInRepository;
using runner::worktrees::checkWorktreeGitLink;

constexpr const char* kRefused =
    "worktree_git_link_invalid: worktree Git link does not name its own Git directory in the registered repository";

// A registered repository with two linked worktrees: the one checked and a
// sibling whose Git directory a forged link may borrow.
struct Worktrees {
  // Members are initialised in this order, and repo and the paths are built from tmp, so tmp has
  // to stay first. It is also destroyed last, after the repository inside it.
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  std::string path = tmp.join("worktrees/w1");
  std::string sibling = tmp.join("worktrees/w2");
  std::string link = path + "/.git";
  std::string commonDir = testkit::real(tmp.str()) + "/repo/.git";

  Worktrees() {
    repo.commitFile("a.txt", "one\n");
    fs::create_directories(tmp.join("worktrees"));
    repo.addWorktree(path, "ticket");
    repo.addWorktree(sibling, "other");
  }
};

// What an agent can do to the link; each must be refused, and the cause
// says why.
TEST(WorktreeGitLink, OnlyTheWorktreesOwnDirectoryInTheRepositoryPasses) {
  struct Case {
    const char* name;
    std::function<void(Worktrees&)> forge;
    std::string cause;  // "" passes
  };
  // The relative link is read from the worktree: two levels up from worktrees/w1 is the temporary
  // directory, and repo/.git/worktrees/w1 below that is w1's own directory.
  const std::vector<Case> cases = {
      {"as Git wrote it", [](Worktrees&) {}, ""},
      {"relative, as Git may write it",
       [](Worktrees& w) { testkit::writeFile(w.link, "gitdir: ../../repo/.git/worktrees/w1\n"); }, ""},
      {"the repository's main Git directory",
       [](Worktrees& w) { testkit::writeFile(w.link, "gitdir: " + w.commonDir + "\n"); }, "is not a worktree"},
      {"a Git directory built in the worktree",
       [](Worktrees& w) {
         // The copy has the right shape, down to a gitdir file that points back at the link. Its
         // place outside the repository's Git directory is what must refuse it.
         fs::create_directories(w.path + "/forged/worktrees/w1");
         testkit::writeFile(w.path + "/forged/worktrees/w1/gitdir", w.link + "\n");
         testkit::writeFile(w.link, "gitdir: " + w.path + "/forged/worktrees/w1\n");
       },
       "is not a worktree"},
      {"through a link in the worktree to the real one",
       [](Worktrees& w) {
         // The path lies inside w1 but resolves to w2's directory, and the expected cause shows
         // that the resolved target is judged.
         fs::create_directory_symlink(w.commonDir + "/worktrees/w2", w.path + "/borrowed");
         testkit::writeFile(w.link, "gitdir: " + w.path + "/borrowed\n");
       },
       "belongs to another worktree"},
      {"another worktree's directory",
       [](Worktrees& w) { testkit::writeFile(w.link, "gitdir: " + w.commonDir + "/worktrees/w2\n"); },
       "belongs to another worktree"},
      {"a second line",
       [](Worktrees& w) {
         testkit::writeFile(w.link, "gitdir: " + w.commonDir + "/worktrees/w1\ngitdir: " + w.commonDir + "\n");
       },
       "is not in Git's link form"},
      // Git drops it at the end of the line; kept, it would name another path.
      {"a CR before the newline",
       [](Worktrees& w) { testkit::writeFile(w.link, "gitdir: " + w.commonDir + "/worktrees/w1\r\n"); },
       "is not in Git's link form"},
      {"a second hard link to the link file",
       [](Worktrees& w) { fs::create_hard_link(w.link, w.path + "/writable-name"); }, "has more than one hard link"},
      {"a directory in place of the link",
       [](Worktrees& w) {
         fs::remove(w.link);
         fs::create_directory(w.link);
       },
       "is not a link file"},
      {"a symbolic link to the real link",
       [](Worktrees& w) {
         // The renamed file keeps its valid content, so reading through the symbolic link would
         // succeed; the refusal has to come from the file type.
         fs::rename(w.link, w.path + "/real-link");
         fs::create_symlink("real-link", w.link);
       },
       "is not a link file"},
      // Left to the marker check, which finds no Git directory.
      {"missing", [](Worktrees& w) { fs::remove(w.link); }, ""},
  };
  for (const Case& c : cases) {
    Worktrees w;
    c.forge(w);
    auto checked = checkWorktreeGitLink(testkit::ctx(), w.path, w.repo.dir());
    if (c.cause.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text(), kRefused) << c.name;
    // Asserted before causes()[0] is read, since indexing an empty list would be undefined.
    ASSERT_EQ(checked.error().causes().size(), 1u) << c.name;
    EXPECT_NE(checked.error().causes()[0].text().find(c.cause), std::string::npos)
        << c.name << ": " << checked.error().causes()[0].text();
  }
}

TEST(WorktreeGitLink, AWorktreeOfAnotherRepositoryIsRefused) {
  Worktrees w;
  testkit::GitRepo other(w.tmp.join("other"));
  other.commitFile("b.txt", "two\n");
  EXPECT_EQ(testkit::errorText(checkWorktreeGitLink(testkit::ctx(), w.path, other.dir())), kRefused);
}

TEST(WorktreeGitLink, AHeadMustBeACommitOfTheRegisteredRepository) {
  Worktrees w;
  testkit::GitRepo other(w.tmp.join("other"));
  const std::string foreign = other.commitFile("b.txt", "two\n");
  // A tree is an object of the registered repository but not a commit, so finding the object is
  // not enough to pass.
  const std::string tree = w.repo.git({"rev-parse", "HEAD^{tree}"});
  const std::string unknown = "worktree_head_unknown: worktree head is not a commit of the registered repository";
  EXPECT_TRUE(checkCommitInRepository(testkit::ctx(), w.repo.dir(), w.repo.head()));
  for (const std::string& oid : {foreign, std::string(tree.substr(0, 40)), std::string()}) {
    EXPECT_EQ(testkit::errorText(checkCommitInRepository(testkit::ctx(), w.repo.dir(), oid)), unknown) << oid;
  }
}

}  // namespace
