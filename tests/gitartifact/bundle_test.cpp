#include "gitartifact/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "testkit/git_repo.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using gitartifact::Exporter;
using gitartifact::Identity;
using gitartifact::Importer;
using testkit::ctx;
using testkit::errorText;

// A repository with a base commit and a head two commits later.
struct Fixture {
  testkit::TempDir tmp;
  testkit::GitRepo repo;
  std::string base;
  std::string head;

  explicit Fixture(const std::string& format = "sha1") : repo(tmp.join("repo"), format) {
    base = repo.commitFile("a.txt", "base\n");
    repo.commitFile("b.txt", "one\n");
    head = repo.commitFile("a.txt", "head\n");
  }

  Identity identity() const {
    return {"Art-1", "org-1", "repo-1", "work-1", "del-1", "ses-1", "exe-1", "lease-1", format(), base, head};
  }
  std::string format() const { return base.size() == 64 ? "sha256" : "sha1"; }
  std::string out(const std::string& name) const { return tmp.join(name); }

  // A second repository holding only the base, as a publisher's would.
  std::string cloneAtBase(const std::string& name) const {
    testkit::GitRepo other(tmp.join(name), format());
    other.git({"fetch", "--quiet", repo.dir(), base});
    other.git({"update-ref", "refs/heads/main", base});
    return other.dir();
  }
};

std::vector<std::string> privateDirs(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".talvendo-git-artifact-")) found.push_back(entry.path());
  }
  return found;
}

TEST(ExportTest, WritesVersion3BundleWithOneSyntheticRefInBothFormats) {
  for (const std::string format : {"sha1", "sha256"}) {
    Fixture f(format);
    const std::string dest = f.out("art.bundle");
    auto result = Exporter{}.Export(ctx(), f.repo.dir(), dest, f.identity());
    ASSERT_TRUE(result) << format << ": " << result.error().text();

    EXPECT_EQ(f.repo.git({"bundle", "list-heads", dest}), f.head + " refs/talvendo/artifacts/art-1\n") << format;
    EXPECT_TRUE(testkit::readFile(dest).starts_with("# v3 git bundle\n")) << format;
    EXPECT_EQ(testkit::fileMode(dest), 0600) << format;
    EXPECT_TRUE(privateDirs(f.tmp.str()).empty()) << format;

    const auto& m = result->Manifest;
    EXPECT_EQ(m.object_format, format);
    EXPECT_EQ(m.bundle_size_bytes, static_cast<int64_t>(fs::file_size(dest)));
    // head adds two commits, two trees and two blobs.
    EXPECT_EQ(m.object_count, 6);
    EXPECT_EQ(result->ManifestSHA256, gitartifact::digestBytes(result->ManifestJSON));
    auto parsed = gitartifact::ParseManifest(result->ManifestJSON);
    ASSERT_TRUE(parsed) << parsed.error().text();
  }
}

TEST(ExportTest, ManifestDigestsMatchSha256sumOfTheFiles) {
  Fixture f;
  const std::string dest = f.out("art.bundle");
  auto result = Exporter{}.Export(ctx(), f.repo.dir(), dest, f.identity());
  ASSERT_TRUE(result) << result.error().text();
  testkit::writeFile(f.out("manifest.json"), result->ManifestJSON);
  base::ProcessOptions p;
  p.argv = {"sha256sum", dest, f.out("manifest.json")};
  auto sums = base::runProcess(ctx(), p);
  ASSERT_TRUE(sums && sums->success());
  EXPECT_EQ(sums->stdoutData, result->Manifest.bundle_sha256 + "  " + dest + "\n" + result->ManifestSHA256 + "  " +
                                  f.out("manifest.json") + "\n");
}

TEST(ExportTest, RefusesOccupiedDestinationsAndLeavesThemAlone) {
  Fixture f;
  testkit::writeFile(f.out("file"), "x");
  fs::create_directory(f.out("dir"));
  fs::create_symlink(f.out("nowhere"), f.out("dangling"));
  for (const std::string name : {"file", "dir", "dangling"}) {
    EXPECT_EQ(errorText(Exporter{}.Export(ctx(), f.repo.dir(), f.out(name), f.identity())),
              "git artifact destination already exists")
        << name;
  }
  EXPECT_EQ(testkit::readFile(f.out("file")), "x");
  EXPECT_FALSE(fs::exists(f.out("nowhere")));
  EXPECT_EQ(errorText(Exporter{}.Export(ctx(), f.repo.dir(), f.out("missing/art.bundle"), f.identity())),
            "git artifact destination directory is unavailable");
}

TEST(ExportTest, RefusesRangesThatAreNotExactDescendants) {
  Fixture f;
  const std::string side = [&] {
    f.repo.git({"checkout", "--quiet", "-b", "side", f.base + "~0"});
    return f.repo.commitFile("c.txt", "side\n");
  }();
  struct Case {
    std::string name;
    std::function<void(Identity&)> change;
    std::string want;
  } cases[] = {
      {"head not after base",
       [&](Identity& id) {
         id.BaseOID = f.head;
         id.HeadOID = side;
       },
       "git artifact head does not descend from its exact base"},
      {"unknown base", [&](Identity& id) { id.BaseOID = std::string(40, '1'); },
       "git artifact base commit is unavailable"},
      {"unknown head", [&](Identity& id) { id.HeadOID = std::string(40, '2'); },
       "git artifact head commit is unavailable"},
      {"other format",
       [&](Identity& id) {
         id.ObjectFormat = "sha256";
         id.BaseOID = std::string(64, '1');
         id.HeadOID = std::string(64, '2');
       },
       "git repository object format mismatch"},
  };
  for (const auto& c : cases) {
    Identity id = f.identity();
    c.change(id);
    EXPECT_EQ(errorText(Exporter{}.Export(ctx(), f.repo.dir(), f.out("x.bundle"), id)), c.want) << c.name;
    EXPECT_FALSE(fs::exists(f.out("x.bundle"))) << c.name;
  }
  EXPECT_TRUE(privateDirs(f.tmp.str()).empty());
}

TEST(ExportTest, CancelledContextFailsWithTheRunningStepAndLeavesNothing) {
  Fixture f;
  const auto cancelled = base::Context::withCancel(ctx());
  cancelled.cancel();
  EXPECT_EQ(errorText(Exporter{}.Export(cancelled, f.repo.dir(), f.out("c.bundle"), f.identity())),
            "git repository object format mismatch");
  EXPECT_FALSE(fs::exists(f.out("c.bundle")));
  EXPECT_TRUE(privateDirs(f.tmp.str()).empty());
}

TEST(ExportTest, ObjectCountBoundIsInclusive) {
  Fixture f;
  Exporter exact{"", {0, 6, 0}};
  EXPECT_TRUE(exact.Export(ctx(), f.repo.dir(), f.out("six.bundle"), f.identity()));
  Exporter tight{"", {0, 5, 0}};
  EXPECT_EQ(errorText(tight.Export(ctx(), f.repo.dir(), f.out("five.bundle"), f.identity())),
            "git artifact object count exceeds its bound");
  EXPECT_FALSE(fs::exists(f.out("five.bundle")));
}

TEST(ExportTest, LinkedWorktreeExportsThroughItsMainObjectStore) {
  Fixture f;
  const std::string wt = f.repo.addWorktree(f.out("wt"), "feature");
  auto result = Exporter{}.Export(ctx(), wt, f.out("wt.bundle"), f.identity());
  EXPECT_TRUE(result) << result.error().text();
}

// An exported artifact and the repository that will import it.
struct ImportFixture : Fixture {
  gitartifact::Result exported;
  std::string bundle;
  std::string dest;

  ImportFixture() {
    fs::create_directory(out("incoming"));
    bundle = out("incoming/art.bundle");
    exported = *Exporter{}.Export(ctx(), repo.dir(), bundle, identity());
    dest = cloneAtBase("dest");
  }
};

TEST(ImportTest, CreatesImportRefAndSecondImportChangesNothing) {
  ImportFixture f;
  auto first = Importer{}.Import(ctx(), f.dest, f.bundle, f.exported.ManifestJSON, f.identity());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->HeadOID, f.head);
  EXPECT_EQ(first->ImportedRef, "refs/talvendo/imports/art-1");
  EXPECT_EQ(first->ManifestSHA256, f.exported.ManifestSHA256);
  EXPECT_EQ(first->ObjectCount, 6);
  EXPECT_EQ(testkit::runGitIn(f.dest, {"rev-parse", "refs/talvendo/imports/art-1"}), f.head + "\n");
  EXPECT_TRUE(privateDirs(f.out("incoming")).empty());

  const auto before = testkit::snapshotTree(f.dest);
  auto second = Importer{}.Import(ctx(), f.dest, f.bundle, f.exported.ManifestJSON, f.identity());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->HeadOID, first->HeadOID);
  EXPECT_EQ(second->UncompressedBytes, first->UncompressedBytes);
  EXPECT_EQ(testkit::snapshotTree(f.dest), before);
}

TEST(ImportTest, TamperedArtifactsAreRefusedAndLeaveDestinationUnchanged) {
  ImportFixture f;
  // A bundle of the same range that advertises a second ref.
  const std::string twoRefs = f.out("incoming/two.bundle");
  f.repo.git({"update-ref", "refs/talvendo/artifacts/art-1", f.head});
  f.repo.git({"update-ref", "refs/heads/extra", f.head});
  f.repo.git({"bundle", "create", "--quiet", "--version=3", twoRefs, "refs/talvendo/artifacts/art-1",
              "refs/heads/extra", "^" + f.base});
  gitartifact::Manifest twoRefsManifest = f.exported.Manifest;
  twoRefsManifest.bundle_sha256 = gitartifact::digestBytes(testkit::readFile(twoRefs));
  twoRefsManifest.bundle_size_bytes = static_cast<int64_t>(fs::file_size(twoRefs));
  // The same bundle with one byte more.
  const std::string grown = f.out("incoming/grown.bundle");
  testkit::writeFile(grown, testkit::readFile(f.bundle) + "x");

  std::string changedByte = f.exported.ManifestJSON;
  changedByte[changedByte.find("work-1") + 5] = '2';

  struct Case {
    std::string name;
    std::string bundle;
    std::string manifest;
    std::function<void(Identity&)> expect;
    gitartifact::Limits limits;
    std::string want;
  } cases[] = {
      {"changed manifest byte", f.bundle, changedByte, [](Identity&) {}, {}, "git artifact manifest identity mismatch"},
      {"other base",
       f.bundle,
       f.exported.ManifestJSON,
       [&](Identity& id) { id.BaseOID = std::string(40, '3'); },
       {},
       "git artifact manifest identity mismatch"},
      {"extra ref",
       twoRefs,
       *twoRefsManifest.CanonicalJSON(),
       [](Identity&) {},
       {},
       "git artifact must advertise exactly one synthetic ref"},
      {"oversized bundle",
       f.bundle,
       f.exported.ManifestJSON,
       [](Identity&) {},
       {10, 0, 0},
       "git artifact bundle size exceeds its bound"},
      {"one byte more",
       grown,
       f.exported.ManifestJSON,
       [](Identity&) {},
       {},
       "git artifact bundle digest or size mismatch"},
  };
  const auto before = testkit::snapshotTree(f.dest);
  for (const auto& c : cases) {
    Identity id = f.identity();
    c.expect(id);
    Importer importer{"", c.limits};
    EXPECT_EQ(errorText(importer.Import(ctx(), f.dest, c.bundle, c.manifest, id)), c.want) << c.name;
  }
  EXPECT_EQ(testkit::snapshotTree(f.dest), before);
  EXPECT_TRUE(privateDirs(f.out("incoming")).empty());
}

TEST(ImportTest, RefusesImportRefAtAnotherHeadAndMissingBase) {
  ImportFixture f;
  testkit::runGitIn(f.dest, {"update-ref", "refs/talvendo/imports/art-1", f.base});
  EXPECT_EQ(errorText(Importer{}.Import(ctx(), f.dest, f.bundle, f.exported.ManifestJSON, f.identity())),
            "git artifact import ref already identifies another head");

  testkit::GitRepo empty(f.out("empty"));
  empty.commitFile("x", "unrelated\n");
  EXPECT_EQ(errorText(Importer{}.Import(ctx(), empty.dir(), f.bundle, f.exported.ManifestJSON, f.identity())),
            "git artifact destination lacks the exact base prerequisite");
}

TEST(ImportTest, ImportsSha256Artifacts) {
  Fixture f("sha256");
  fs::create_directory(f.out("incoming"));
  const std::string bundle = f.out("incoming/art.bundle");
  auto exported = Exporter{}.Export(ctx(), f.repo.dir(), bundle, f.identity());
  ASSERT_TRUE(exported) << exported.error().text();
  const std::string dest = f.cloneAtBase("dest256");
  auto imported = Importer{}.Import(ctx(), dest, bundle, exported->ManifestJSON, f.identity());
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->HeadOID.size(), 64u);
}

}  // namespace
