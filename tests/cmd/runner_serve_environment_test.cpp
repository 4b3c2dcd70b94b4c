// Which configurations of the runtime environment `runner serve` accepts,
// and the lock digests it then advertises.
#include "cmd/runner_serve_environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sha256.h"
#include "runnerenvironment/build.h"
#include "runnerenvironment/environment_fixture.h"
#include "testkit/git_repo.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// Builds a real environment, then changes one valid configuration row by row and checks either the
// exact error or the lock digests that come back. A manifest needs its companion settings, and
// those settings are refused without a manifest.
TEST(RunnerServeEnvironment, ConfigurationMustMatchTheVerifiedManifest) {
  envtest::Environment e;
  auto built = runnerenvironment::BuildWithOptions(testkit::ctx(), e.spec(), 0ns);
  ASSERT_TRUE(built) << built.error().text();
  const std::string lock = built->dependency_bundles[0].repository_lock_digest;
  // Has the form of a digest, so a row that uses it fails for not matching the manifest, not for
  // its shape.
  const std::string other = "sha256:" + std::string(64, 'd');

  config::Config valid;
  valid.runner_environment_manifest = e.manifestPath();
  valid.runner_environment_digest = "sha256:" + std::string(64, 'c');
  valid.runner_dependency_bundle_root = e.dependencyRoot();
  valid.runner_agent_runner_image_digest = envtest::kAgentDigest;
  const std::string unverified = "runner environment capabilities require a verified environment manifest";
  const std::string incomplete =
      "verified runner environment requires image, Agent Runner, manifest and bundle identities";
  const std::string mismatch = "configured dependency lock capabilities do not match the verified environment manifest";
  // Each row gives a name, an edit and the expected error, with "" for success. The rows count on
  // starting from valid: the one that keeps only an Agent Runner digest needs the value that an
  // earlier row cleared.
  testkit::checkRows<config::Config>(
      valid,
      {
          {"manifest alone names the locks", [](auto&) {}, ""},
          {"same lock in both keys",
           [&](auto& c) {
             // The same lock arrives three times through two keys and must come back once, as the
             // check on lockDigests below demands.
             c.runner_dependency_lock_digest = lock;
             c.runner_dependency_lock_digests = {lock, lock};
           },
           ""},
          {"other lock", [&](auto& c) { c.runner_dependency_lock_digests = {other}; }, mismatch},
          {"one lock too many",
           [&](auto& c) {
             // Naming the right lock is not enough. The configured set must equal the manifest's,
             // so one extra entry is refused as well.
             c.runner_dependency_lock_digests = {lock, other};
           },
           mismatch},
          {"no bundle root", [](auto& c) { c.runner_dependency_bundle_root.clear(); }, incomplete},
          {"no environment digest", [](auto& c) { c.runner_environment_digest.clear(); }, incomplete},
          {"no Agent Runner digest", [](auto& c) { c.runner_agent_runner_image_digest.clear(); }, incomplete},
          {"manifest that does not verify", [&](auto& c) { c.runner_dependency_bundle_root = e.dir.join("toolchain"); },
           "runner environment dependency bundle root is outside the bundle root"},
          {"no manifest but its digest",
           [](auto& c) {
             c.runner_environment_manifest.clear();
             c.runner_dependency_bundle_root.clear();
             c.runner_agent_runner_image_digest.clear();
           },
           unverified},
          {"no manifest but an Agent Runner digest",
           [](auto& c) {
             c.runner_environment_manifest.clear();
             c.runner_environment_digest.clear();
           },
           unverified},
          {"no manifest but a lock",
           [&](auto& c) {
             // The reset has to come first, as it would wipe the lock again. It leaves the lock as
             // the only setting.
             c = config::Config{};
             c.runner_dependency_lock_digest = lock;
           },
           unverified},
          {"nothing configured", [](auto& c) { c = config::Config{}; }, ""},
      },
      [&](const config::Config& c) -> base::Result<std::vector<std::string>> {
        // TRY returns the error to the table at once, so the expectations below run only for
        // accepted configurations.
        auto environment = TRY(cmd::loadRuntimeEnvironment(testkit::ctx(), c));
        // An empty configuration is accepted too, but then there is no verified environment and
        // the pointer must be null.
        const bool expected = !c.runner_environment_manifest.empty();
        EXPECT_EQ(environment.verified != nullptr, expected);
        if (expected) {
          EXPECT_EQ(environment.lockDigests, std::vector<std::string>{lock});
          EXPECT_EQ(environment.verified->DependencyLockDigests(), std::vector<std::string>{lock});
        }
        return environment.lockDigests;
      });
}

// The broker's view of a verified bundle: its identity, the lock check and
// the links, which a later clean-up of the worktree removes without
// touching the bundle.
TEST(RunnerServeEnvironment, LinksAVerifiedBundleIntoTheWorktree) {
  envtest::Environment e;
  auto built = runnerenvironment::BuildWithOptions(testkit::ctx(), e.spec(), 0ns);
  ASSERT_TRUE(built) << built.error().text();
  const std::string lock = built->dependency_bundles[0].repository_lock_digest;
  config::Config cfg;
  // No lock key is set: the manifest supplies the lock, and these four settings are the ones a
  // verified environment requires.
  cfg.runner_environment_manifest = e.manifestPath();
  cfg.runner_environment_digest = "sha256:" + std::string(64, 'c');
  cfg.runner_dependency_bundle_root = e.dependencyRoot();
  cfg.runner_agent_runner_image_digest = envtest::kAgentDigest;
  auto environment = cmd::loadRuntimeEnvironment(testkit::ctx(), cfg);
  ASSERT_TRUE(environment) << environment.error().text();
  // Refers into environment, which must stay alive for the rest of the test.
  const auto& verified = *environment->verified;

  testkit::GitRepo repo(e.dir.join("repo"));
  repo.commitFile("package.json", "{\"name\":\"app\"}\n");
  repo.commitFile("pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  // The pattern has no trailing slash on purpose of matching: git treats a symbolic link as a
  // file, and "node_modules/" would match directories only. The link would then show up as
  // untracked and the worktree would not count as clean.
  repo.commitFile(".gitignore", "node_modules\n");
  const std::string worktree = repo.addWorktree(e.dir.join("wt"), "feature");

  const auto bundle = verified.Bundle(lock);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->BundleDigest, built->dependency_bundles[0].dependency_bundle_digest);
  // The bundle reports its resolved path, so the expected root is resolved too; a temporary
  // directory reached through a link would otherwise differ.
  EXPECT_EQ(bundle->Root, testkit::real(e.bundleRoot()));
  EXPECT_EQ(bundle->CommandEnvironment,
            (std::map<std::string, std::string>{{"CI", "true"}, {"NPM_CONFIG_CACHE", "/tmp/talvendo-npm-cache"}}));
  EXPECT_FALSE(verified.Bundle("sha256:" + std::string(64, 'd')));
  // The manifest's identity is the digest of its file's bytes.
  EXPECT_EQ(verified.RuntimeManifestDigest(), "sha256:" + base::sha256Hex(testkit::readFile(e.manifestPath())));
  EXPECT_EQ(testkit::errorText(verified.VerifyRepositoryLock(lock, worktree)), "");

  // Stops the test on failure, because read_symlink below throws when there is no link.
  ASSERT_EQ(testkit::errorText(verified.MaterializeWorkspaceLinks(testkit::ctx(), worktree, *bundle)), "");
  EXPECT_EQ(std::filesystem::read_symlink(worktree + "/node_modules"), testkit::real(e.bundleRoot()) + "/node_modules");
  // A copy with the right root and only the digest changed, so the refusal shows that the bundle's
  // identity is checked and not just its place on disk.
  auto foreign = *bundle;
  foreign.BundleDigest = "sha256:" + std::string(64, 'e');
  EXPECT_EQ(testkit::errorText(verified.MaterializeWorkspaceLinks(testkit::ctx(), worktree, foreign)),
            "dependency bundle is unavailable");

  // The clean-up's own checks: the ignored link leaves the worktree clean,
  // and removing the worktree takes the link, not what it points to.
  EXPECT_EQ(testkit::runGitIn(worktree, {"status", "--porcelain=v1", "--untracked-files=normal"}), "");
  // Without --force git refuses to remove a worktree with untracked files, while ignored ones do
  // not block it. The step thus depends on the empty status above.
  repo.git({"worktree", "remove", worktree});
  EXPECT_FALSE(std::filesystem::exists(worktree));
  // Looks in the bundle itself, not through the link, so it would notice a removal that had
  // followed the link and deleted the target's files.
  EXPECT_TRUE(std::filesystem::exists(e.bundleRoot() + "/node_modules/left-pad/index.js"));
}

}  // namespace
