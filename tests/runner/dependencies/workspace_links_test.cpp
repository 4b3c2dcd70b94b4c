/*
 * Runs materializeDependencyWorkspaceLinks against real directories, symbolic links and a Git
 * repository on disk. The tests build a LinksFixture, ask for a list of links and compare the
 * error text, and on success also what the links point to. Where a failure happens inside an
 * existing worktree and bundle, a snapshot taken before the call must equal one taken after it, so
 * a list that fails part way may leave nothing behind.
 */
#include "runner/dependencies/workspace_links.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/git_repo.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::dependencies {
namespace {

namespace fs = std::filesystem;
using testkit::errorText;

// A repository that ignores node_modules and .venv, and a bundle with the
// directories to link.
struct LinksFixture {
  // Members are initialised in the order they are declared: base reads dir, worktree and bundle
  // read base, and repo reads worktree. Moving one above the member it reads would use a string
  // that is not yet constructed.
  testkit::TempDir dir;
  std::string base = testkit::real(dir.str());
  std::string worktree = base + "/wt";
  std::string bundle = base + "/bundle";
  testkit::GitRepo repo{worktree};

  LinksFixture() {
    // The patterns have no trailing slash because Git matches `node_modules/` against directories
    // only, and a symbolic link is not a directory to Git. With the slash, the links made here
    // would not count as ignored and would be refused.
    repo.commitFile(".gitignore", "node_modules\n.venv\nweb/node_modules\n");
    fs::create_directories(worktree + "/web");
    fs::create_directories(bundle + "/pnpm/node_modules");
    fs::create_directories(bundle + "/pnpm/web-modules");
    fs::create_directories(bundle + "/venv");
    // This directory really exists, so the `escape` link resolves. A refusal of that link must
    // then come from where it leads, not from a missing target.
    fs::create_directories(base + "/outside");
    testkit::writeFile(bundle + "/file", "x");
    fs::create_symlink(base + "/outside", bundle + "/escape");
  }
  base::Result<> link(std::vector<BundleLink> links) {
    return materializeDependencyWorkspaceLinks(testkit::ctx(), worktree, {bundle, std::move(links)});
  }
};

TEST(WorkspaceLinksTest, LinksEachEntryToItsResolvedTargetAndAcceptsThemAgain) {
  LinksFixture f;
  ASSERT_EQ(errorText(f.link(
                {{"node_modules", "pnpm/node_modules"}, {"web/node_modules", "pnpm/web-modules"}, {".venv", "venv"}})),
            "");
  EXPECT_EQ(fs::read_symlink(f.worktree + "/node_modules"), f.bundle + "/pnpm/node_modules");
  EXPECT_EQ(fs::read_symlink(f.worktree + "/web/node_modules"), f.bundle + "/pnpm/web-modules");
  EXPECT_EQ(fs::read_symlink(f.worktree + "/.venv"), f.bundle + "/venv");

  // The second call repeats two links that are already right and leaves out web/node_modules.
  // Equal snapshots show that correct links are accepted as they stand and that a link absent from
  // the list is not removed.
  const auto before = testkit::snapshotTree(f.worktree);
  EXPECT_EQ(errorText(f.link({{"node_modules", "pnpm/node_modules"}, {".venv", "venv"}})), "");
  EXPECT_EQ(testkit::snapshotTree(f.worktree), before);
  EXPECT_EQ(errorText(f.link({})), "");
}

TEST(WorkspaceLinksTest, AFailureRemovesOnlyTheLinksItMade) {
  LinksFixture f;
  ASSERT_EQ(errorText(f.link({{".venv", "venv"}})), "");
  // A real directory now occupies the path of the third link. The list below therefore holds a
  // link that already exists, one that is new and one that is blocked: the new node_modules must
  // be gone afterwards, while .venv, made by the earlier call, must stay.
  fs::create_directories(f.worktree + "/web/node_modules");
  const auto before = testkit::snapshotTree(f.worktree);

  EXPECT_EQ(errorText(f.link(
                {{".venv", "venv"}, {"node_modules", "pnpm/node_modules"}, {"web/node_modules", "pnpm/web-modules"}})),
            "dependency workspace link path already exists");
  EXPECT_EQ(testkit::snapshotTree(f.worktree), before);
  EXPECT_TRUE(fs::is_symlink(f.worktree + "/.venv"));
}

TEST(WorkspaceLinksTest, RefusesUnsafeOrMisplacedLinks) {
  struct Case {
    std::string name;
    BundleLink link;
    std::string want;
  };
  const Case cases[] = {
      {"climbing path", {"../node_modules", "venv"}, "dependency workspace link is unsafe"},
      {"absolute target", {"node_modules", "/tmp"}, "dependency workspace link is unsafe"},
      {"git directory", {".git/modules", "venv"}, "dependency workspace link is unsafe"},
      {"unclean target", {"node_modules", "./venv"}, "dependency workspace link is unsafe"},
      {"target link leaves bundle", {"node_modules", "escape"}, "dependency workspace link target escapes its bundle"},
      {"target missing", {"node_modules", "missing"}, "dependency workspace link target is unavailable"},
      {"target is a file", {"node_modules", "file"}, "dependency workspace link target is unavailable"},
      {"parent missing", {"lib/node_modules", "venv"}, "dependency workspace link parent escapes the worktree"},
      {"parent links out", {"out/node_modules", "venv"}, "dependency workspace link parent escapes the worktree"},
      {"not ignored",
       {"vendor", "venv"},
       "dependency workspace link must be Git-ignored: git command failed: exit status 1"},
      {"other target", {"web/node_modules", "venv"}, "dependency workspace link points to another target"},
  };
  for (const auto& c : cases) {
    // Each case gets its own repository and bundle, so nothing that one case leaves on disk can
    // decide the result of the next.
    LinksFixture f;
    fs::create_symlink(f.base + "/outside", f.worktree + "/out");
    // This link is correct for pnpm/web-modules. The "other target" case asks for the same path
    // with venv, so an existing link has to be compared by its target and not merely found.
    fs::create_symlink(f.bundle + "/pnpm/web-modules", f.worktree + "/web/node_modules");
    const auto before = testkit::snapshotTree(f.worktree);
    // A valid .venv link comes before the faulty one, so the snapshot check also covers a list
    // whose first entry could have been made.
    EXPECT_EQ(errorText(f.link({{".venv", "venv"}, c.link})), c.want) << c.name;
    EXPECT_EQ(testkit::snapshotTree(f.worktree), before) << c.name;
  }
}

TEST(WorkspaceLinksTest, NeedsAnExistingWorktreeAndBundle) {
  LinksFixture f;
  // The link itself is valid in both calls; only the worktree or the bundle directory is missing,
  // and each has its own message.
  EXPECT_EQ(errorText(materializeDependencyWorkspaceLinks(testkit::ctx(), f.base + "/missing",
                                                          {f.bundle, {{".venv", "venv"}}})),
            "dependency workspace is unavailable");
  EXPECT_EQ(errorText(materializeDependencyWorkspaceLinks(testkit::ctx(), f.worktree,
                                                          {f.base + "/missing", {{".venv", "venv"}}})),
            "dependency bundle is unavailable");
}

}  // namespace
}  // namespace runner::dependencies
