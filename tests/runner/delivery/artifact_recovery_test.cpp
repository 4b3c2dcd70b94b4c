/*
 * Exercises TrustedGitArtifactRecoverer against real Git repositories. The fixture exports a
 * bundle from a work repository, prepares a destination that lacks the newest commit, and fills an
 * attempt whose artifact record agrees with that bundle. Recover gets the bundle through
 * StaticMaterial, which the test also holds, so the test can make it fail and read its clean-up
 * count. One test follows a matching record to an imported ref; the other spoils one thing per
 * case and checks the error text and the clean-ups.
 */
#include "runner/delivery/artifact_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/timefmt.h"
#include "gitartifact/manifest.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace runner::delivery {
namespace {

namespace fs = std::filesystem;
using testkit::ctx;

// Hands out a bundle exported from a real repository; records clean-ups.
struct StaticMaterial : artifacts::GitArtifactMaterialSource {
  std::string bundlePath;
  std::string manifest;
  bool fail = false;
  bool failCleanup = false;
  int cleanups = 0;
  base::Result<artifacts::GitArtifactMaterial> Materialize(const base::Context&,
                                                           const runnerprotocol::CodingArtifact&) override {
    if (fail) return base::fail("coding artifact API is unavailable");
    return artifacts::GitArtifactMaterial{bundlePath, manifest, [this]() -> base::Result<> {
                                            // Counts before the failure check, so a clean-up told
                                            // to fail still counts as one. The closure holds a
                                            // plain pointer to this source, which must therefore
                                            // outlive the material.
                                            ++cleanups;
                                            if (failCleanup) return base::fail("cannot remove");
                                            return {};
                                          }};
  }
};

struct RecoveryFixture {
  testkit::TempDir tmp;
  testkit::GitRepo work{tmp.join("work")};
  std::string base = work.commitFile("a.txt", "base\n");
  std::string head = work.commitFile("b.txt", "change\n");
  std::string destination = tmp.join("dest");
  std::shared_ptr<StaticMaterial> source = std::make_shared<StaticMaterial>();
  runnerprotocol::GitDeliveryAttempt attempt;

  RecoveryFixture() {
    // The same ids, base and head are repeated in the artifact record and the attempt below; they
    // have to change together or the record stops matching the bundle.
    const gitartifact::Identity identity{"art-1",  "org-1",   "repo-1", "work-1", "delivery-1", "session-1",
                                         "exec-1", "lease-1", "sha1",   base,     head};
    source->bundlePath = tmp.join("artifact.bundle");
    auto exported = MUST(gitartifact::Exporter{}.Export(ctx(), work.dir(), source->bundlePath, identity));
    source->manifest = exported.ManifestJSON;
    // The destination holds the base only, as a clone of the provider would.
    testkit::runGitIn(tmp.str(), {"clone", "--quiet", "--no-local", work.dir(), destination});
    // The clone brings both commits, so head must be made unreachable and then deleted: the reset
    // moves the branch back, the next two commands drop the tracking ref and the reflog entries
    // that still name head, and gc prunes it. With head left in the destination, the test could
    // pass without a real import.
    testkit::runGitIn(destination, {"reset", "--quiet", "--hard", base});
    testkit::runGitIn(destination, {"update-ref", "-d", "refs/remotes/origin/main"});
    testkit::runGitIn(destination, {"reflog", "expire", "--expire=now", "--all"});
    testkit::runGitIn(destination, {"gc", "--quiet", "--prune=now"});

    runnerprotocol::CodingArtifact a;
    a.artifact_uuid = "art-1";
    a.organization_uuid = "org-1";
    a.repository_uuid = "repo-1";
    a.work_uuid = "work-1";
    a.delivery_uuid = "delivery-1";
    a.storage_object_uuid = "obj-1";
    a.state = "available";
    a.format = "git_bundle_v3";
    a.manifest_version = 1;
    a.object_format = "sha1";
    a.base_oid = base;
    a.head_oid = head;
    // Digests, size and counts are taken from the export because they depend on the commits made
    // in this run.
    a.manifest_sha256 = exported.ManifestSHA256;
    a.artifact_sha256 = exported.Manifest.bundle_sha256;
    a.size_bytes = exported.Manifest.bundle_size_bytes;
    a.object_count = exported.Manifest.object_count;
    a.uncompressed_bytes = exported.Manifest.uncompressed_bytes;
    a.session_uuid = "session-1";
    a.execution_uuid = "exec-1";
    a.workspace_lease_uuid = "lease-1";
    // A day ahead of the real clock, so the record is expired only in the case that sets a past
    // date.
    a.expires_at = base::formatRFC3339(base::now() + std::chrono::hours(24));
    attempt.attempt_uuid = "attempt-1";
    attempt.organization_uuid = "org-1";
    attempt.delivery_uuid = "delivery-1";
    attempt.work_uuid = "work-1";
    attempt.repository_uuid = "repo-1";
    attempt.artifact_uuid = "art-1";
    attempt.requested_head_oid = head;
    attempt.artifact = a;
  }
};

TEST(TrustedGitArtifactRecoverer, ImportsTheRequestedHeadAndCleansUp) {
  RecoveryFixture f;
  TrustedGitArtifactRecoverer recoverer(f.source);
  auto head = recoverer.Recover(ctx(), f.destination, f.attempt);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, f.head);
  EXPECT_EQ(testkit::runGitIn(f.destination, {"rev-parse", "refs/talvendo/imports/art-1"}), f.head + "\n");
  EXPECT_EQ(f.source->cleanups, 1);
}

// Each case alters one thing in an otherwise matching setup. The clean-up count tells how far
// Recover got: 0 when it stopped before material was handed out, 1 once Materialize had succeeded,
// even though the outcome is an error.
TEST(TrustedGitArtifactRecoverer, RefusesMaterialThatDoesNotMatchTheRecord) {
  struct Case {
    std::string name;
    std::function<void(RecoveryFixture&)> change;
    std::string error;
    int cleanups;
  };
  const Case cases[] = {
      {"no artifact", [](RecoveryFixture& f) { f.attempt.artifact.reset(); },
       "portable Git artifact recovery is unavailable", 0},
      {"expired", [](RecoveryFixture& f) { f.attempt.artifact->expires_at = "2020-01-01T00:00:00Z"; },
       "portable Git artifact identity is invalid", 0},
      {"download failed", [](RecoveryFixture& f) { f.source->fail = true; },
       "portable Git artifact material is unavailable", 0},
      {"empty manifest", [](RecoveryFixture& f) { f.source->manifest.clear(); },
       "portable Git artifact material is invalid", 1},
      {"other bundle digest", [](RecoveryFixture& f) { f.attempt.artifact->artifact_sha256 = std::string(64, 'a'); },
       "portable Git artifact metadata does not match storage identity", 1},
      {"cleanup failed", [](RecoveryFixture& f) { f.source->failCleanup = true; },
       "portable Git artifact material cleanup failed", 1},
  };
  for (const auto& c : cases) {
    RecoveryFixture f;
    c.change(f);
    TrustedGitArtifactRecoverer recoverer(f.source);
    auto head = recoverer.Recover(ctx(), f.destination, f.attempt);
    ASSERT_FALSE(head) << c.name;
    EXPECT_EQ(head.error().text(), c.error) << c.name;
    EXPECT_EQ(f.source->cleanups, c.cleanups) << c.name;
  }
}

}  // namespace
}  // namespace runner::delivery
