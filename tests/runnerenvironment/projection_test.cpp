// Checking a worktree's lock files against an admitted bundle and projecting
// the bundle's links into the worktree, with the complete undo on failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runnerenvironment/build.h"
#include "runnerenvironment/environment_fixture.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace env = runnerenvironment;
namespace fs = std::filesystem;

// The fixture's environment built with the given links and verified.
struct Projection {
  // Kept as a member so that the directories stay reachable: tests change e.worktree() after the
  // build and then check it against verified.
  envtest::Environment e;
  // Stays default-constructed if the build or the load fails.
  env::VerifiedManifest verified;
  // The key under which the verified manifest finds the bundle; VerifyRepositoryLock and
  // ProjectWorkspace both take it.
  std::string lockDigest;

  // Runs the real sequence: prepare the disk, build, then load what the build wrote. Failures are
  // recorded with EXPECT because the fatal ASSERT macros cannot be used in a constructor.
  explicit Projection(std::vector<env::WorkspaceLink> links = {{.path = "node_modules", .target = "node_modules"}},
                      const std::function<void(envtest::Environment&)>& prepare = {}) {
    // Must come before the build, so that files added to the bundle are there when it is
    // inventoried.
    if (prepare) prepare(e);
    auto spec = e.spec();
    spec.dependency_bundles[0].workspace_links = std::move(links);
    auto built = env::BuildWithOptions(testkit::ctx(), spec, 0ns);
    EXPECT_TRUE(built) << built.error().text();
    // built is dereferenced below, so a failed build has to leave here.
    if (!built) return;
    lockDigest = built->dependency_bundles[0].repository_lock_digest;
    auto loaded = env::LoadAndVerify(testkit::ctx(), e.manifestPath(), e.options());
    EXPECT_TRUE(loaded) << loaded.error().text();
    if (loaded) verified = *std::move(loaded);
  }
};

// Checks the worktree against the size and digest recorded at build time. One row changes the
// length; another turns 9.0 into 8.0, keeping the length, so that a size comparison alone would
// not catch it. A missing file is reported with the same words as a path that leaves the worktree.
TEST(RepositoryLock, MatchesOnlyTheRecordedLockBytes) {
  struct Case {
    std::string name;
    std::function<void(const std::string& worktree)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"same bytes", [](const auto&) {}, ""},
      {"one byte longer",
       [](const auto& w) { testkit::writeFile(w + "/pnpm-lock.yaml", "lockfileVersion: '9.0'\n\n"); },
       "repository dependency lock file does not match"},
      {"same size, other bytes",
       [](const auto& w) { testkit::writeFile(w + "/pnpm-lock.yaml", "lockfileVersion: '8.0'\n"); },
       "repository dependency lock file does not match"},
      {"missing", [](const auto& w) { fs::remove(w + "/package.json"); },
       "repository dependency lock path escapes its worktree"},
      {"link out of the worktree",
       [](const auto& w) {
         // The file moves one level up and the relative link leads to it there. Its bytes are
         // still the recorded ones, so the refusal rests on where the link goes.
         fs::rename(w + "/package.json", w + "/../package.json");
         fs::create_symlink("../package.json", w + "/package.json");
       },
       "repository dependency lock path escapes its worktree"},
      {"directory in its place",
       [](const auto& w) {
         // The file has to go first, since a directory cannot be made over it. The path then stays
         // inside the worktree and fails as a file mismatch, not as an escape.
         fs::remove(w + "/package.json");
         fs::create_directory(w + "/package.json");
       },
       "repository dependency lock file does not match"},
  };
  for (const auto& c : cases) {
    // A fresh environment per row, because the change damages the worktree.
    Projection p;
    c.change(p.e.worktree());
    EXPECT_EQ(testkit::errorText(p.verified.VerifyRepositoryLock(p.lockDigest, p.e.worktree())), c.want) << c.name;
  }
  // Here the worktree is left intact, so the two failures come from the arguments: a digest that
  // names no bundle, and a directory that does not exist.
  Projection p;
  EXPECT_EQ(testkit::errorText(p.verified.VerifyRepositoryLock("sha256:" + std::string(64, '0'), p.e.worktree())),
            "repository dependency bundle is unavailable");
  EXPECT_EQ(testkit::errorText(p.verified.VerifyRepositoryLock(p.lockDigest, p.e.dir.join("none"))),
            "repository worktree is unavailable");
}

// The worktree is an empty temporary directory with no .git in it. A mere missing file would be
// reported as escaping the worktree, so the message shows that the path is judged before the file
// is looked up.
TEST(RepositoryLock, ALockPathInsideGitIsUnsafe) {
  // A manifest that records such a path can only be built by hand; the
  // worktree check refuses it all the same.
  EXPECT_EQ(testkit::errorText(
                env::VerifiedManifest(
                    env::Manifest{},
                    {{"sha256:x", {.repositoryLockFiles = {{.path = ".git/config", .digest = "sha256:x", .size = 1}}}}})
                    .VerifyRepositoryLock("sha256:x", testkit::TempDir().str())),
            "repository dependency lock path is unsafe");
}

TEST(WorkspaceProjection, LinksTheBundleIntoTheWorktree) {
  // The first link leaves its mode unset, which is reported as symlink. The second asks for
  // link_children: tools becomes a real directory holding one link per child of left-pad.
  Projection p({{.path = "node_modules", .target = "node_modules"},
                {.path = "tools", .target = "node_modules/left-pad", .mode = "link_children"}});
  auto projected = p.verified.ProjectWorkspace(p.lockDigest, p.e.worktree());
  ASSERT_TRUE(projected) << projected.error().text();
  ASSERT_EQ(projected->size(), 2u);
  EXPECT_EQ((*projected)[0].path, "node_modules");
  EXPECT_EQ((*projected)[0].mode, "symlink");
  // Children are counted for link_children; a plain symlink reports 0 however many entries its
  // target has. The count of 1 below is left-pad's single index.js.
  EXPECT_EQ((*projected)[0].child_count, 0);
  EXPECT_EQ((*projected)[1].mode, "link_children");
  EXPECT_EQ((*projected)[1].child_count, 1);
  const std::string bundle = testkit::real(p.e.bundleRoot());
  EXPECT_EQ(fs::read_symlink(p.e.worktree() + "/node_modules"), bundle + "/node_modules");
  EXPECT_EQ(testkit::fileMode(p.e.worktree() + "/tools"), 0700);
  EXPECT_EQ(fs::read_symlink(p.e.worktree() + "/tools/index.js"), bundle + "/node_modules/left-pad/index.js");
}

// Compares the worktree before and after a refusal. In the rows with two links the first one is
// valid, so a projection that stopped halfway would leave node_modules behind and fail the
// snapshot.
TEST(WorkspaceProjection, RefusesWithoutTouchingTheWorktree) {
  struct Case {
    std::string name;
    std::vector<env::WorkspaceLink> links;
    std::function<void(const std::string& worktree)> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"destination exists",
       {{.path = "package.json", .target = "node_modules"}},
       {},
       "workspace dependency destination already exists"},
      {"dangling link at destination",
       {{.path = "node_modules", .target = "node_modules"}},
       [](const auto& w) { fs::create_symlink("missing", w + "/node_modules"); },
       "workspace dependency destination already exists"},
      {"parent is a link to a directory inside",
       {{.path = "alias/node_modules", .target = "node_modules"}},
       [](const auto& w) {
         // The alias leads to a directory inside the worktree, so nothing escapes; the parent is
         // refused because it is itself a link.
         fs::create_directory(w + "/real");
         fs::create_directory_symlink("real", w + "/alias");
       },
       "workspace dependency parent is not a directory"},
      {"parent missing",
       {{.path = "web/node_modules", .target = "node_modules"}},
       {},
       "workspace dependency parent is not a directory"},
      {"second link fails",
       {{.path = "node_modules", .target = "node_modules"}, {.path = "package.json", .target = "node_modules"}},
       {},
       "workspace dependency destination already exists"},
      {"second link's mode",
       {{.path = "node_modules", .target = "node_modules"}, {.path = "tools", .target = "repository", .mode = "copy"}},
       {},
       "workspace dependency projection mode is unsupported"},
  };
  for (const auto& c : cases) {
    // The mode row cannot be built; it is checked on a manifest edited after
    // the build, so its bundle shape is checked here at projection time.
    const bool unsupportedMode = c.want == "workspace dependency projection mode is unsupported";
    // The unsupported mode is held back from the build, which gets the valid first link alone; the
    // full pair is put in afterwards.
    Projection p(unsupportedMode ? std::vector<env::WorkspaceLink>{c.links[0]} : c.links);
    // Runs after the build but before the snapshot, so the row's own change counts as part of the
    // untouched state.
    if (c.prepare) c.prepare(p.e.worktree());
    const auto before = testkit::snapshotTree(p.e.worktree());
    env::VerifiedManifest target = p.verified;
    if (unsupportedMode) {
      // auto makes a copy, so the edited links go into a new VerifiedManifest and p.verified keeps
      // its own.
      auto bundle = *p.verified.Bundle(p.lockDigest);
      bundle.workspace_links = c.links;
      target = env::VerifiedManifest(p.verified.manifest(), {{p.lockDigest, bundle}});
    }
    EXPECT_EQ(testkit::errorText(target.ProjectWorkspace(p.lockDigest, p.e.worktree())), c.want) << c.name;
    EXPECT_EQ(testkit::snapshotTree(p.e.worktree()), before) << c.name;
  }
}

TEST(WorkspaceProjection, RefusesMoreThan65536ChildrenBeforeCreatingTheLink) {
  // The many directory is filled through prepare, before the build, so that it belongs to the
  // bundle. The valid node_modules link comes first in the list and must not remain after the
  // refusal.
  Projection p(
      {{.path = "node_modules", .target = "node_modules"}, {.path = "many", .target = "many", .mode = "link_children"}},
      [](envtest::Environment& e) {
        fs::create_directories(e.bundleRoot() + "/many");
        // Names run from 0 to 65536, which makes 65537 files, one over the bound.
        for (int i = 0; i < 65537; ++i) {
          testkit::writeFile(e.bundleRoot() + "/many/" + std::to_string(i), "");
        }
      });
  const auto before = testkit::snapshotTree(p.e.worktree());
  EXPECT_EQ(testkit::errorText(p.verified.ProjectWorkspace(p.lockDigest, p.e.worktree())),
            "workspace dependency projection exceeds its bound");
  EXPECT_EQ(testkit::snapshotTree(p.e.worktree()), before);
}

}  // namespace
