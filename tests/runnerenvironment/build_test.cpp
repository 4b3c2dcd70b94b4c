// Building, verifying and extending an environment made on disk, and what a
// changed byte anywhere in it does to the verification.
#include "runnerenvironment/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "runnerenvironment/environment_fixture.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace env = runnerenvironment;
namespace fs = std::filesystem;

// Digests of the fixture's package.json and pnpm-lock.yaml, which the expected manifest pairs with
// sizes 15 and 23; changing a byte of either file means updating these.
constexpr const char* kPackageDigest = "sha256:3f7c33d8000cacf7db0b42006695f743aec024a9dfe9087394165e28ec7b9c7f";
constexpr const char* kLockDigest = "sha256:f0bcde463fa201480015b9caa7db2017d3c1b6ca9c7e133df955038c54333d48";

TEST(EnvironmentBuild, WritesManifestsThatVerify) {
  envtest::Environment e;
  // The last argument limits the toolchain probe; 0ns does not make it expire at once, as this
  // build has to succeed.
  auto built = env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns);
  ASSERT_TRUE(built) << built.error().text();

  // The lock manifest names the lock bytes alone, sorted by path.
  const std::string lockManifest = testkit::readFile(e.bundleRoot() + "/repository-lock.json");
  // Compares raw bytes rather than parsed JSON, because the digest is taken over the file as
  // written: a different key order or an added space would change the bundle's lock digest.
  EXPECT_EQ(lockManifest, std::string(R"({"schema":"talvendo.runner-repository-lock.v1","lock_files":[)") +
                              R"({"path":"package.json","digest":")" + kPackageDigest + R"(","size":15},)" +
                              R"({"path":"pnpm-lock.yaml","digest":")" + kLockDigest + R"(","size":23}]})");
  ASSERT_EQ(built->dependency_bundles.size(), 1u);
  // A bundle is keyed by the digest of its whole lock manifest, not of a single lock file. That is
  // why looking up kLockDigest further down finds nothing.
  EXPECT_EQ(built->dependency_bundles[0].repository_lock_digest, env::digestOf(lockManifest));
  EXPECT_EQ(built->dependency_bundles[0].dependency_bundle_digest,
            env::digestOf(testkit::readFile(e.bundleRoot() + "/bundle-manifest.json")));
  EXPECT_EQ(built->dependency_bundles[0].runtime_families, std::vector<std::string>{"node"});
  EXPECT_EQ(built->environment_id, "node-base");
  EXPECT_TRUE(built->base_runtime_manifest_digest.empty());

  auto verified = env::LoadAndVerify(testkit::ctx(), e.manifestPath(), e.options());
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->RuntimeManifestDigest(), built->runtime_manifest_digest);
  EXPECT_EQ(verified->DependencyLockDigests(), std::vector<std::string>{env::digestOf(lockManifest)});
  auto bundle = verified->Bundle(env::digestOf(lockManifest));
  ASSERT_TRUE(bundle);
  // The verified root is a resolved path, so the expectation has to go through real() in case the
  // temporary directory is reached by a symbolic link.
  EXPECT_EQ(bundle->root, testkit::real(e.bundleRoot()));
  ASSERT_EQ(bundle->repositoryLockFiles.size(), 2u);
  EXPECT_EQ(bundle->repositoryLockFiles[1].digest, kLockDigest);
  EXPECT_FALSE(verified->Bundle(kLockDigest));
}

TEST(EnvironmentBuild, BundleManifestListsEveryEntryButTheManifests) {
  envtest::Environment e;
  ASSERT_TRUE(env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns));
  const auto manifest = nlohmann::json::parse(testkit::readFile(e.bundleRoot() + "/bundle-manifest.json"));
  std::vector<std::string> paths;
  for (const auto& entry : manifest["entries"]) paths.push_back(entry["path"]);
  // Directories have entries of their own, and the order is by path: '.' (0x2E) sorts before 'l',
  // so .bin precedes left-pad. Neither bundle-manifest.json nor repository-lock.json appears. The
  // indexes 2 and 6 used below depend on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"node_modules", "node_modules/.bin", "node_modules/.bin/left-pad",
                                             "node_modules/left-pad", "node_modules/left-pad/index.js", "repository",
                                             "repository/package.json", "repository/pnpm-lock.yaml"}));
  EXPECT_EQ(manifest["entries"][2]["kind"], "symlink");
  // Stored as written, not resolved: from node_modules/.bin it leads to
  // node_modules/left-pad/index.js, which is inside the bundle.
  EXPECT_EQ(manifest["entries"][2]["link_target"], "../left-pad/index.js");
  EXPECT_EQ(manifest["entries"][6]["digest"], kPackageDigest);
  // The literal is octal; the JSON number it is compared with is 420.
  EXPECT_EQ(manifest["entries"][6]["mode"], 0644);
}

// Each row changes the built environment on disk; verification must refuse.
TEST(EnvironmentVerify, RefusesAnyChangeAfterTheBuild) {
  struct Case {
    std::string name;
    std::function<void(envtest::Environment&, env::VerifyOptions&)> change;
    // Empty means that verification must succeed, as in the untouched row, which shows that the
    // other failures come from their change.
    std::string want;
  };
  const std::string changed = "runner environment dependency bundle does not match its manifest";
  // Two rows sit close to a boundary. A probe printing v20.11.10 begins with the wanted v20.11.1,
  // so a prefix match would wrongly accept it. A bundleRoot equal to the bundle's own directory is
  // refused like one elsewhere, so a bundle must lie strictly below the root.
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, ""},
      {"file content",
       [](auto& e, auto&) { testkit::writeFile(e.bundleRoot() + "/node_modules/left-pad/index.js", "evil();\n"); },
       changed},
      {"added file", [](auto& e, auto&) { testkit::writeFile(e.bundleRoot() + "/node_modules/extra.js", "x"); },
       changed},
      {"mode", [](auto& e, auto&) { ::chmod((e.bundleRoot() + "/repository/package.json").c_str(), 0666); }, changed},
      {"lock manifest", [](auto& e, auto&) { testkit::writeFile(e.bundleRoot() + "/repository-lock.json", "{}"); },
       "runner environment repository lock manifest does not match its digest"},
      {"bundle manifest", [](auto& e, auto&) { testkit::writeFile(e.bundleRoot() + "/bundle-manifest.json", "{}"); },
       "runner environment dependency bundle manifest does not match its digest"},
      {"other Agent Runner",
       [](auto&, auto& o) {
         o.agentRunnerImageDigest = "sha256:2222222222222222222222222222222222222222222222222222222222222222";
       },
       "runner environment Agent Runner image digest does not match"},
      {"bundle root elsewhere", [](auto& e, auto& o) { o.bundleRoot = e.dir.join("toolchain"); },
       "runner environment dependency bundle root is outside the bundle root"},
      {"bundle root is the bundle", [](auto& e, auto& o) { o.bundleRoot = e.bundleRoot(); },
       "runner environment dependency bundle root is outside the bundle root"},
      {"toolchain changed", [](auto& e, auto&) { testkit::writeFile(e.probe(), "#!/bin/sh\necho v20.11.10\n", 0755); },
       "runner environment toolchain node does not report version 20.11.1"},
      {"toolchain fails", [](auto& e, auto&) { testkit::writeFile(e.probe(), "#!/bin/sh\nexit 3\n", 0755); },
       "runner environment toolchain node probe failed: exit status 3"},
  };
  for (const auto& c : cases) {
    envtest::Environment e;
    ASSERT_TRUE(env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns)) << c.name;
    auto options = e.options();
    c.change(e, options);
    EXPECT_EQ(testkit::errorText(env::LoadAndVerify(testkit::ctx(), e.manifestPath(), options)), c.want) << c.name;
  }
}

TEST(EnvironmentBuild, RefusesASymlinkOutOfTheBundle) {
  envtest::Environment e;
  // Counted from node_modules/.bin, the first two ".." reach the bundle root and the next two go
  // above it.
  fs::create_symlink("../../../../toolchain/node", e.bundleRoot() + "/node_modules/.bin/outside");
  EXPECT_EQ(testkit::errorText(env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns)),
            "dependency bundle symlink escapes its root");
  fs::remove(e.bundleRoot() + "/node_modules/.bin/outside");
  fs::create_symlink(e.dir.join("toolchain"), e.bundleRoot() + "/node_modules/.bin/absolute");
  EXPECT_EQ(testkit::errorText(env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns)),
            "dependency bundle symlink escapes its root");
  fs::remove(e.bundleRoot() + "/node_modules/.bin/absolute");
  // Lexically inside (node_modules/.bin/here), physically the bundle's parent.
  fs::create_symlink(".", e.bundleRoot() + "/node_modules/.bin/self");
  // self points at .bin itself. Read as text, the first two ".." cancel self/self and the other
  // two climb to the bundle root, which is still inside. On disk self/self stays in .bin, so the
  // same four climb past the bundle root. A check on the path text alone would miss it.
  fs::create_symlink("self/self/../../../..", e.bundleRoot() + "/node_modules/.bin/here");
  EXPECT_EQ(testkit::errorText(env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns)),
            "dependency bundle symlink escapes its root");
  fs::remove(e.bundleRoot() + "/node_modules/.bin/here");
  // The link self is still present: a link to its own directory is accepted, and the walk over the
  // bundle must not descend through it endlessly.
  EXPECT_EQ(testkit::errorText(env::BuildWithOptions(testkit::ctx(), e.spec(), 0ns)), "");
}

TEST(EnvironmentBuild, RefusesUnsafeSpecs) {
  envtest::Environment e;
  // Each row makes one edit to a valid spec, and its expected text holds only if the edits of
  // earlier rows do not carry over. The disk is shared, though: the valid row writes real
  // manifests into e, and the rows after it run on top of them. The command variables follow
  // different rules: NPM_CONFIG_CACHE has one accepted value, NODE_PATH must point into the
  // bundle, and CI is refused here for a value holding shell syntax.
  testkit::checkRows<env::BuildSpec>(
      e.spec(),
      {
          {"valid", [](auto&) {}, ""},
          {"schema", [](auto& s) { s.schema = "talvendo.runner-environment.v2"; },
           "runner environment build schema is unsupported"},
          {"environment id", [](auto& s) { s.environment_id = "Node"; },
           "runner environment build environment_id is unsafe"},
          {"platform", [](auto& s) { s.architecture = "arm64"; },
           "runner environment build platform does not match the builder"},
          {"agent digest", [](auto& s) { s.agent_runner_image_digest = "sha256:ABC"; },
           "runner environment build Agent Runner digest is invalid"},
          {"manifest inside the dependency root",
           [&](auto& s) { s.runtime_manifest_path = e.dependencyRoot() + "/manifest.json"; },
           "runner environment manifest must be outside the dependency root"},
          {"missing lock file", [](auto& s) { s.dependency_bundles[0].repository_lock_files.push_back("go.sum"); },
           "repository dependency lock path escapes its worktree"},
          {"lock file in .git", [](auto& s) { s.dependency_bundles[0].repository_lock_files = {".git/config"}; },
           "repository dependency lock path is unsafe"},
          {"cache moved",
           [](auto& s) { s.dependency_bundles[0].command_environment["NPM_CONFIG_CACHE"] = "/home/npm"; },
           "runner environment command variable NPM_CONFIG_CACHE must be /tmp/talvendo-npm-cache"},
          {"owned variable outside",
           [](auto& s) { s.dependency_bundles[0].command_environment["NODE_PATH"] = "/usr/lib"; },
           "runner environment command variable NODE_PATH must lie within its bundle"},
          {"unsafe value", [](auto& s) { s.dependency_bundles[0].command_environment["CI"] = "$(id)"; },
           "runner environment command variable CI is unsafe"},
          {"link target outside", [](auto& s) { s.dependency_bundles[0].workspace_links[0].target = "../x"; },
           "runner environment dependency bundle path is unsafe"},
          {"bundle outside the dependency root",
           [&](auto& s) { s.dependency_bundles[0].bundle_root = e.dir.join("toolchain"); },
           "runner environment dependency bundle must lie within the dependency root"},
      },
      [](const env::BuildSpec& spec) { return env::BuildWithOptions(testkit::ctx(), spec, 0ns); });
}

TEST(EnvironmentBuild, AProbeThatHangsIsStoppedAtTheTimeout) {
  envtest::Environment e;
  // exec replaces the shell with sleep, so stopping the probe's process leaves no child behind.
  // The 60 seconds far exceed the 1s limit, so the probe cannot finish first.
  testkit::writeFile(e.probe(), "#!/bin/sh\nexec sleep 60\n", 0755);
  EXPECT_EQ(testkit::errorText(env::BuildWithOptions(testkit::ctx(), e.spec(), 1s)),
            "runner environment toolchain node probe timed out");
}

struct Extension {
  envtest::Environment e;
  // Remains empty if the base build fails; otherwise it is the digest that spec() must quote for
  // the base to be accepted.
  std::string baseDigest;

  // A base with the toolchain and no bundle, as a base runner image has.
  Extension() {
    auto spec = e.spec();
    spec.dependency_bundles.clear();
    auto built = env::BuildWithOptions(testkit::ctx(), spec, 0ns);
    // ASSERT macros return from the function and cannot be used in a constructor, so the failure
    // is recorded with EXPECT and the next line guards the access.
    EXPECT_TRUE(built) << built.error().text();
    if (built) baseDigest = built->runtime_manifest_digest;
  }

  // Base and output are the same path, so a successful extension replaces the base manifest. After
  // that baseDigest no longer describes the file, and a second extension has to supply the new
  // digest. The designated initialisers must keep the order in which ExtendSpec declares its
  // fields.
  env::ExtendSpec spec() const {
    return {.schema = "talvendo.runner-environment-extend.v1",
            .environment_id = "node-app",
            .base_manifest_path = e.manifestPath(),
            .base_runtime_manifest_digest = baseDigest,
            .agent_runner_image_digest = envtest::kAgentDigest,
            .dependency_root = e.dependencyRoot(),
            .runtime_manifest_path = e.manifestPath(),
            .required_toolchains = {{"node", "20.11.1"}},
            .dependency_bundle = e.spec().dependency_bundles[0]};
  }
};

TEST(EnvironmentExtend, AddsTheBundleToTheVerifiedBase) {
  Extension x;
  auto extended = env::ExtendWithOptions(testkit::ctx(), x.spec(), 0ns);
  ASSERT_TRUE(extended) << extended.error().text();
  EXPECT_EQ(extended->environment_id, "node-app");
  EXPECT_EQ(extended->base_runtime_manifest_digest, x.baseDigest);
  EXPECT_FALSE(extended->reused_dependency_bundle);
  EXPECT_EQ(extended->runtime_families, std::vector<std::string>{"node"});
  ASSERT_EQ(extended->dependency_bundles.size(), 1u);
  EXPECT_EQ(extended->dependency_bundles[0].repository_lock_digest, extended->repository_lock_digest);

  // Reads the same path the base was written to, so success shows that the extended manifest took
  // its place.
  auto verified = env::LoadAndVerify(testkit::ctx(), x.e.manifestPath(), x.e.options());
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->RuntimeManifestDigest(), extended->runtime_manifest_digest);
  EXPECT_EQ(verified->manifest().environment_id, "node-app");
  EXPECT_EQ(verified->DependencyLockDigests(), std::vector<std::string>{extended->repository_lock_digest});
}

TEST(EnvironmentExtend, ReusesAnIdenticalBundleTheBaseHoldsElsewhere) {
  Extension x;
  auto first = env::ExtendWithOptions(testkit::ctx(), x.spec(), 0ns);
  ASSERT_TRUE(first) << first.error().text();
  // copy_symlinks keeps .bin/left-pad a link. Following it would put a regular file there, giving
  // another bundle manifest and no match for reuse.
  fs::copy(x.e.bundleRoot(), x.e.dependencyRoot() + "/repository-pnpm-2",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto spec = x.spec();
  // x.spec() still quotes the original base, which the first extension has overwritten at the same
  // path.
  spec.base_runtime_manifest_digest = first->runtime_manifest_digest;
  spec.dependency_bundle.bundle_root = x.e.dependencyRoot() + "/repository-pnpm-2";
  spec.dependency_bundle.repository_root = spec.dependency_bundle.bundle_root + "/repository";
  auto second = env::ExtendWithOptions(testkit::ctx(), spec, 0ns);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->reused_dependency_bundle);
  // Equal digests show that a bundle's location is not part of its manifest.
  EXPECT_EQ(second->dependency_bundle_digest, first->dependency_bundle_digest);
  // The image build deletes the new copy; the manifest still verifies.
  fs::remove_all(x.e.dependencyRoot() + "/repository-pnpm-2");
  auto verified = env::LoadAndVerify(testkit::ctx(), x.e.manifestPath(), x.e.options());
  ASSERT_TRUE(verified) << verified.error().text();
  // The manifest refers to the bundle the base already had, so the lookup still works with the
  // copy gone.
  EXPECT_EQ(verified->Bundle(first->repository_lock_digest)->root, testkit::real(x.e.bundleRoot()));
}

TEST(EnvironmentExtend, RefusesASpecThatDoesNotMatchItsBase) {
  Extension x;
  // No row succeeds, which matters because a success would overwrite the shared base manifest and
  // break the digest for later rows. Sixty-four 'a' characters form a valid digest that does not
  // match the base, while "sha256:aa" fails on form. A toolchain the base lacks gives the same
  // text as one with another version.
  testkit::checkRows<env::ExtendSpec>(
      x.spec(),
      {
          {"base digest", [](auto& s) { s.base_runtime_manifest_digest = "sha256:" + std::string(64, 'a'); },
           "runner environment base manifest digest does not match"},
          {"base digest form", [](auto& s) { s.base_runtime_manifest_digest = "sha256:aa"; },
           "runner environment extend base manifest digest is invalid"},
          {"toolchain version", [](auto& s) { s.required_toolchains["node"] = "22.0.0"; },
           "runner environment base toolchain node does not provide version 22.0.0"},
          {"toolchain missing", [](auto& s) { s.required_toolchains["pnpm"] = "9.1.0"; },
           "runner environment base toolchain pnpm does not provide version 9.1.0"},
          // Refused before the base manifest, which does not exist here, is read.
          {"output is the dependency root",
           [&](auto& s) {
             s.runtime_manifest_path = x.e.dependencyRoot();
             // With a missing base, the expected text proves the order: reading the base first
             // would give the "verify base runner environment" error instead.
             s.base_manifest_path = x.e.dir.join("missing.json");
           },
           "runner environment manifest must be outside the dependency root"},
          {"output below the dependency root",
           [&](auto& s) {
             s.runtime_manifest_path = x.e.bundleRoot() + "/manifest.json";
             s.base_manifest_path = x.e.dir.join("missing.json");
           },
           "runner environment manifest must be outside the dependency root"},
          {"base unverifiable", [&](auto& s) { s.base_manifest_path = x.e.dir.join("missing.json"); },
           "verify base runner environment: stat runner environment manifest: lstat " + x.e.dir.join("missing.json") +
               ": no such file or directory"},
          {"agent digest", [](auto& s) { s.agent_runner_image_digest = "sha256:" + std::string(64, '2'); },
           "verify base runner environment: runner environment Agent Runner image digest does not match"},
      },
      [](const env::ExtendSpec& spec) { return env::ExtendWithOptions(testkit::ctx(), spec, 0ns); });
}

}  // namespace
