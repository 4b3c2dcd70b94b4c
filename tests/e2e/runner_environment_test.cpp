// `runner environment build|extend|verify|project` run as an image build and
// an operator run them, on a small Node-style bundle made by the test, and
// `runner serve` starting with and without a verified environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Drives the environment commands through the real binary: a base manifest is built from a stub
// toolchain, extended with a small dependency bundle, verified, and projected into a worktree as
// links. The steps depend on each other, because extend rewrites the manifest that build wrote and
// the lock digest it returns is what verify and project are given. Digests in the results are
// compared with ones computed separately from the files on disk. The refusal tests check exact
// errors and, for failed projections, that the worktree is unchanged. The serve tests then pass
// the same manifest and digests through environment variables and look at what the runner
// registers, or why it exits.
constexpr const char* kAgent = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// Uses the system's sha256sum tool, so expected digests do not come from the binary under test.
// Its output begins with 64 hex digits followed by the file name; the first 64 characters are kept
// and given the `sha256:` prefix.
std::string sha256sum(const std::string& path) {
  auto run = base::runProcess(base::Context::background(), {.argv = {"sha256sum", path}});
  EXPECT_TRUE(run && run->success());
  return "sha256:" + run->stdoutData.substr(0, 64);
}

// One temporary directory stands in for both the image and the checkout: toolchain, manifest,
// dependency root and worktree. The helpers are const but still write files there, so the order in
// which a test calls them matters.
struct Image {
  testkit::TempDir dir;
  // The bundle's workspace links after node_modules.
  Json moreLinks =
      Json::array({{{"path", "tools/left-pad"}, {"target", "node_modules/left-pad"}, {"mode", "link_children"}}});

  std::string deps() const { return dir.join("deps"); }
  std::string bundle() const { return dir.join("deps/repository-pnpm"); }
  std::string manifest() const { return dir.join("environment/manifest.json"); }
  std::string worktree() const { return dir.join("worktree"); }

  // The worktree's package.json and pnpm-lock.yaml have the same bytes as the bundle's copies,
  // which lets the matching repository check succeed. `tools` exists but `tools/left-pad` does
  // not, leaving the second link's destination free unless a test occupies it.
  Image() {
    fs::create_directories(dir.join("toolchain"));
    // The stub prints `v20.11.1`, while the build and extend specs say `20.11.1`; the probe has to
    // accept the leading v for a build to succeed.
    testkit::writeFile(dir.join("toolchain/node"), "#!/bin/sh\necho v20.11.1\n", 0755);
    fs::create_directories(dir.join("environment"));
    fs::create_directories(bundle() + "/repository");
    fs::create_directories(bundle() + "/node_modules/left-pad");
    testkit::writeFile(bundle() + "/repository/package.json", "{\"name\":\"app\"}\n");
    testkit::writeFile(bundle() + "/repository/pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    testkit::writeFile(bundle() + "/node_modules/left-pad/index.js", "module.exports = 1;\n");
    fs::create_directories(worktree() + "/tools");
    testkit::writeFile(worktree() + "/package.json", "{\"name\":\"app\"}\n");
    testkit::writeFile(worktree() + "/pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  }

  // The base image's environment: the toolchain, no bundle yet.
  std::string writeBuildSpec() const {
    // The Agent Runner digest written here differs from kAgent on purpose. Callers pass kAgent by
    // flag, and the build result shows the flag's value, which proves the flag wins over the spec.
    const Json spec = {
        {"schema", "talvendo.runner-environment-build.v1"},
        {"environment_id", "node-base"},
        {"operating_system", "linux"},
        {"architecture", "amd64"},
        {"agent_runner_image_digest", "sha256:" + std::string(64, '0')},
        {"toolchains", {{"node", {{"version", "20.11.1"}, {"probe_argv", {dir.join("toolchain/node"), "--version"}}}}}},
        {"runtime_manifest_path", manifest()}};
    testkit::writeFile(dir.join("build.json"), spec.dump());
    return dir.join("build.json");
  }

  // The base and runtime manifest paths are the same file, so extend replaces the base manifest in
  // place and a later verify sees the extended environment. `placeholder` is likewise meant to be
  // overridden, by `--environment-id`.
  std::string writeExtendSpec(const std::string& baseDigest) const {
    const Json spec = {{"schema", "talvendo.runner-environment-extend.v1"},
                       {"environment_id", "placeholder"},
                       {"base_manifest_path", manifest()},
                       {"base_runtime_manifest_digest", baseDigest},
                       {"agent_runner_image_digest", kAgent},
                       {"dependency_root", deps()},
                       {"runtime_manifest_path", manifest()},
                       {"required_toolchains", {{"node", "20.11.1"}}},
                       {"dependency_bundle",
                        {{"repository_root", bundle() + "/repository"},
                         {"repository_lock_files", {"package.json", "pnpm-lock.yaml"}},
                         {"runtime_families", {"node"}},
                         {"bundle_root", bundle()},
                         {"lock_manifest_path", "repository-lock.json"},
                         {"bundle_manifest_path", "bundle-manifest.json"},
                         {"required_paths", {"node_modules"}},
                         {"command_environment", {{"CI", "true"}}},
                         {"workspace_links", links()}}}};
    testkit::writeFile(dir.join("extend.json"), spec.dump());
    return dir.join("extend.json");
  }

  // The `node_modules` link comes first and has no mode; the projection reports it as `symlink`.
  // The order matters to the failing-link test, which needs a good link ahead of the one that is
  // refused.
  Json links() const {
    Json links = Json::array({{{"path", "node_modules"}, {"target", "node_modules"}}});
    // Inserting the range keeps the array flat. Pushing moreLinks as one value would nest an array
    // inside the list.
    links.insert(links.end(), moreLinks.begin(), moreLinks.end());
    return links;
  }

  // Without `extra` this checks the manifest and bundles alone. The repository check is added by
  // passing both `--repository-root` and `--lock-digest`; giving only one of them is refused.
  testkit::BinaryRun verify(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"runner",   "environment",   "verify", "--manifest",
                                     manifest(), "--bundle-root", deps(),   "--agent-runner-image-digest",
                                     kAgent};
    args.insert(args.end(), extra.begin(), extra.end());
    return testkit::runBinary(args);
  }

  testkit::BinaryRun project(const std::string& worktreeRoot, const std::string& lockDigest) const {
    return testkit::runBinary({"runner", "environment", "project", "--manifest", manifest(), "--bundle-root", deps(),
                               "--agent-runner-image-digest", kAgent, "--workspace-root", worktreeRoot, "--lock-digest",
                               lockDigest});
  }

  // build, then extend with the bundle; returns extend's result.
  Json buildAndExtend() const {
    // The blank architecture counts as not given, so the spec's `amd64` stays in force.
    auto built = testkit::runBinary({"runner", "environment", "build", "--spec", writeBuildSpec(), "--architecture",
                                     "  ", "--agent-runner-image-digest", kAgent});
    EXPECT_EQ(built.exitCode, 0) << built.err;
    const Json base = Json::parse(built.out);
    // The spec carries a base digest of 64 f's, which is not the manifest's. Extend succeeds only
    // because `--base-manifest-digest` replaces it with the digest build has just returned.
    auto extended = testkit::runBinary({"runner", "environment", "extend", "--spec",
                                        writeExtendSpec("sha256:" + std::string(64, 'f')), "--environment-id",
                                        "node-app", "--base-manifest-digest", base["runtime_manifest_digest"]});
    EXPECT_EQ(extended.exitCode, 0) << extended.err;
    // Parsing an empty string would throw and hide the failed exit-code check above, so empty
    // output becomes an empty object.
    return Json::parse(extended.out.empty() ? "{}" : extended.out);
  }
};

TEST(RunnerEnvironmentCommands, BuildExtendVerifyAndProject) {
  Image image;
  // The steps are spelled out here instead of calling buildAndExtend(), because the base manifest
  // must be verified before extend overwrites it.
  auto built = testkit::runBinary({"runner", "environment", "build", "--spec", image.writeBuildSpec(), "--architecture",
                                   "  ", "--agent-runner-image-digest", kAgent});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const Json base = Json::parse(built.out);
  EXPECT_EQ(base["architecture"], "amd64");  // a blank flag keeps the build file's
  EXPECT_EQ(base["agent_runner_image_digest"], kAgent);
  // The reported digest covers the manifest file's exact bytes, so any rewrite of the file changes
  // it.
  EXPECT_EQ(base["runtime_manifest_digest"], sha256sum(image.manifest()));
  EXPECT_EQ(base["dependency_bundles"], Json::array());

  // The base has no bundle yet and no repository pair is passed, so the evidence lists no lock
  // digests and the repository lock counts as unverified.
  auto verified = image.verify();
  ASSERT_EQ(verified.exitCode, 0) << verified.err;
  // The whole output is compared as text, so this also pins the two-space indent, the alphabetical
  // key order and the final newline.
  EXPECT_EQ(verified.out, "{\n  \"agent_runner_image_digest\": \"" + std::string(kAgent) +
                              "\",\n  \"architecture\": \"amd64\",\n  \"dependency_lock_digests\": [],\n"
                              "  \"environment_id\": \"node-base\",\n  \"operating_system\": \"linux\",\n"
                              "  \"repository_lock_verified\": false,\n  \"runtime_manifest_digest\": \"" +
                              sha256sum(image.manifest()) +
                              "\",\n  \"schema\": \"talvendo.runner-environment.v1\"\n}\n");

  auto extended = testkit::runBinary({"runner", "environment", "extend", "--spec",
                                      image.writeExtendSpec("sha256:" + std::string(64, 'f')), "--environment-id",
                                      "node-app", "--base-manifest-digest", base["runtime_manifest_digest"]});
  ASSERT_EQ(extended.exitCode, 0) << extended.err;
  const Json result = Json::parse(extended.out);
  EXPECT_EQ(result["environment_id"], "node-app");
  EXPECT_EQ(result["base_runtime_manifest_digest"], base["runtime_manifest_digest"]);
  // The file is hashed again because extend has rewritten it; the digest taken after build now
  // belongs only to the base field checked above.
  EXPECT_EQ(result["runtime_manifest_digest"], sha256sum(image.manifest()));
  EXPECT_EQ(result["repository_lock_digest"], sha256sum(image.bundle() + "/repository-lock.json"));
  EXPECT_EQ(result["dependency_bundle_digest"], sha256sum(image.bundle() + "/bundle-manifest.json"));
  EXPECT_FALSE(result.contains("reused_dependency_bundle"));
  const std::string lock = result["repository_lock_digest"];

  // The lock digest comes from extend's own result, and the worktree's files match the bundle's,
  // so this time the repository lock is verified.
  verified = image.verify({"--repository-root", image.worktree(), "--lock-digest", lock});
  ASSERT_EQ(verified.exitCode, 0) << verified.err;
  const Json evidence = Json::parse(verified.out);
  EXPECT_EQ(evidence["repository_lock_verified"], true);
  EXPECT_EQ(evidence["dependency_lock_digests"], Json::array({lock}));
  EXPECT_EQ(evidence["environment_id"], "node-app");

  auto projected = image.project(image.worktree(), lock);
  ASSERT_EQ(projected.exitCode, 0) << projected.err;
  const Json projection = Json::parse(projected.out);
  // `node_modules` is one link to a whole directory and reports no children. `tools/left-pad` is
  // linked entry by entry, and its count is 1 because the package holds only index.js.
  EXPECT_EQ(projection["workspace_projections"],
            Json::parse(R"([{"path":"node_modules","mode":"symlink","child_count":0},
                            {"path":"tools/left-pad","mode":"link_children","child_count":1}])"));
  EXPECT_EQ(projection["repository_lock_verified"], true);
  // The link points at the bundle's resolved path, so the expectation resolves the bundle path
  // too; a temporary directory reached through a symlink would otherwise not compare equal.
  EXPECT_EQ(fs::read_symlink(image.worktree() + "/tools/left-pad/index.js"),
            testkit::real(image.bundle()) + "/node_modules/left-pad/index.js");
}

TEST(RunnerEnvironmentCommands, AFailingSecondLinkLeavesNothingBehind) {
  Image image;
  const std::string lock = image.buildAndExtend()["repository_lock_digest"];
  // Occupies the second link's destination after the environment is built. The first link,
  // `node_modules`, is still free, so a projection that stopped halfway could leave it behind.
  fs::create_directories(image.worktree() + "/tools/left-pad");
  // Taken after the blocking directory is made, so that directory belongs to the expected state
  // and any leftover link shows as a difference.
  const auto before = testkit::snapshotTree(image.worktree());
  auto projected = image.project(image.worktree(), lock);
  EXPECT_EQ(projected.exitCode, 10);
  EXPECT_EQ(projected.out, "");
  EXPECT_EQ(projected.err, "Error: workspace dependency destination already exists\n");
  EXPECT_EQ(testkit::snapshotTree(image.worktree()), before);
}

TEST(RunnerEnvironmentCommands, RefusesAProjectionOfMoreThan65536Children) {
  Image image;
  fs::create_directories(image.bundle() + "/many");
  // 65537 is one more than the bound of 65536, the smallest count that must be refused.
  for (int i = 0; i < 65537; ++i) testkit::writeFile(image.bundle() + "/many/" + std::to_string(i), "");
  // Set before buildAndExtend(), since the links are copied into the extend spec at that moment; a
  // later change would not reach the manifest. It replaces the left-pad link, so `many` is the
  // only entry-by-entry link left.
  image.moreLinks = Json::array({{{"path", "many"}, {"target", "many"}, {"mode", "link_children"}}});
  const std::string lock = image.buildAndExtend()["repository_lock_digest"];
  const auto before = testkit::snapshotTree(image.worktree());
  auto projected = image.project(image.worktree(), lock);
  EXPECT_EQ(projected.exitCode, 10);
  EXPECT_EQ(projected.err, "Error: workspace dependency projection exceeds its bound\n");
  EXPECT_EQ(testkit::snapshotTree(image.worktree()), before);
}

TEST(RunnerEnvironmentCommands, RefusalsExitTen) {
  Image image;
  // Besides returning the lock digest, this leaves the extended manifest and the extend.json that
  // the cases below use.
  const std::string lock = image.buildAndExtend()["repository_lock_digest"];
  // Refusals by the commands exit 10, so that is the default. The cases with stray positional
  // arguments or missing required flags set 1 and leave wantErr empty, which skips the message
  // check.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
    int wantCode = 10;
  };
  const std::string bytes = testkit::readFile(image.manifest());
  // One added newline is enough to make the manifest non-canonical, though it is still valid JSON
  // with the same content.
  testkit::writeFile(image.dir.join("newline.json"), bytes + "\n");
  // Some cases fix which error wins: with both a non-canonical manifest and half of the repository
  // pair, the manifest error is expected. Others sit at an edge, such as `999ms`, one millisecond
  // under the one-second minimum. Blank flag values are refused like absent ones, but with exit 10
  // and a message, while a required flag left out altogether exits 1.
  const std::vector<Case> cases = {
      {"final newline",
       {"runner", "environment", "verify", "--manifest", image.dir.join("newline.json"), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent},
       "Error: runner environment manifest is not canonical JSON\n"},
      {"half of the repository pair",
       {"runner", "environment", "verify", "--manifest", image.manifest(), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent, "--repository-root", image.worktree()},
       "Error: repository root and lock digest are required together\n"},
      {"bad manifest before the pair",
       {"runner", "environment", "verify", "--manifest", image.dir.join("newline.json"), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent, "--repository-root", image.worktree()},
       "Error: runner environment manifest is not canonical JSON\n"},
      {"blank verify flag",
       {"runner", "environment", "verify", "--manifest", " ", "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent},
       "Error: manifest, bundle root, and Agent Runner image digest are required\n"},
      {"blank lock digest",
       {"runner", "environment", "project", "--manifest", image.manifest(), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent, "--workspace-root", image.worktree(), "--lock-digest", "  "},
       "Error: manifest, bundle root, Agent Runner digest, workspace root, and lock digest are required\n"},
      {"unknown lock digest",
       {"runner", "environment", "project", "--manifest", image.manifest(), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent, "--workspace-root", image.worktree(), "--lock-digest",
        "sha256:" + std::string(64, 'e')},
       "Error: repository dependency bundle is unavailable\n"},
      {"probe timeout",
       {"runner", "environment", "build", "--spec", image.writeBuildSpec(), "--probe-timeout", "999ms"},
       "Error: runner environment probe timeout must be between 1s and 2m0s\n"},
      {"extend spec missing",
       {"runner", "environment", "extend", "--spec", image.dir.join("none.json")},
       "Error: stat runner environment extend spec: lstat " + image.dir.join("none.json") +
           ": no such file or directory\n"},
      {"positional argument",
       {"runner", "environment", "verify", "extra", "--manifest", image.manifest(), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent},
       "",
       1},
      {"positional argument to build",
       {"runner", "environment", "build", "extra", "--spec", image.writeBuildSpec()},
       "",
       1},
      {"positional argument to extend",
       {"runner", "environment", "extend", "--spec", image.dir.join("extend.json"), "extra"},
       "",
       1},
      {"positional argument to project",
       {"runner", "environment", "project", "extra", "--manifest", image.manifest(), "--bundle-root", image.deps(),
        "--agent-runner-image-digest", kAgent, "--workspace-root", image.worktree(), "--lock-digest", lock},
       "",
       1},
      {"required flag missing", {"runner", "environment", "project", "--manifest", image.manifest()}, "", 1},
  };
  for (const auto& c : cases) {
    auto run = testkit::runBinary(c.args);
    EXPECT_EQ(run.exitCode, c.wantCode) << c.name << ": " << run.err;
    // Refusals must print nothing on standard output, so a script reading the result cannot take a
    // partial one for success.
    EXPECT_EQ(run.out, "") << c.name;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(run.err, c.wantErr) << c.name;
    }
  }
  // The failed lock pair and projection left the lock digest as it was.
  EXPECT_EQ(lock, sha256sum(image.bundle() + "/repository-lock.json"));
}

// `runner serve` against the fake control plane, stopped once registered.
struct Serve {
  // Declared before `fake`, so the directory outlives the fake process that was started in it.
  Image image;
  std::unique_ptr<testkit::FakeWorkflowProcess> fake;

  std::string startFake() {
    fake = std::make_unique<testkit::FakeWorkflowProcess>(image.dir.str(), testkit::instanceScript());
    return fake->url();
  }

  // The caller owns the returned process and must keep it while it is being signalled or waited
  // on. The whole image directory is passed as the allowed root, and output goes to `serve.log`
  // inside it.
  std::unique_ptr<testkit::BackgroundProcess> startServe(const std::string& url, const std::string& manifest,
                                                         const std::string& lockDigest) {
    return std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root",
                                 image.dir.str(), "-v"},
        testkit::environmentWith(environment(url, manifest, lockDigest)), image.dir.join("serve.log"));
  }
  // Starts from the usual command environment and adds the runner's settings. The manifest path
  // and lock digest are parameters because those are what the refusal cases vary.
  std::map<std::string, std::optional<std::string>> environment(const std::string& url, const std::string& manifest,
                                                                 const std::string& lockDigest) const {
    auto env = testkit::commandEnvironment(image.dir.join("config"), url);
    env["QUARNEL_RUNNER_ENVIRONMENT_MANIFEST"] = manifest;
    // This value is not the manifest's real digest. Serve still starts with it and advertises it
    // as the `env-` capability, while its log line reports the digest of the actual file.
    env["QUARNEL_RUNNER_ENVIRONMENT_DIGEST"] = "sha256:" + std::string(64, 'c');
    env["QUARNEL_RUNNER_DEPENDENCY_BUNDLE_ROOT"] = image.deps();
    env["QUARNEL_AGENT_RUNNER_IMAGE_DIGEST"] = kAgent;
    env["QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGEST"] = lockDigest;
    return env;
  }

  std::vector<Json> starts() const { return fake->starts(); }
  // Needs startFake() first. Registration is the point at which the capabilities have been sent,
  // so waiting for it makes the later look at starts() meaningful.
  bool waitForRegistration() const { return fake->waitForStart("runner.instance-register"); }
};

TEST(RunnerServeEnvironment, AdvertisesAVerifiedEnvironment) {
  Serve run;
  // The environment must be complete before serve starts, since serve verifies the manifest and
  // compares its lock digests during start-up.
  const std::string lock = run.image.buildAndExtend()["repository_lock_digest"];
  const std::string url = run.startFake();
  ASSERT_FALSE(url.empty());
  auto serve = run.startServe(url, run.image.manifest(), lock);
  ASSERT_TRUE(run.waitForRegistration()) << testkit::readFile(run.image.dir.join("serve.log"));
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait(20s), 0);
  // With the fake stopped, no further starts can be recorded while the list is read.
  run.fake->stop();
  const std::string log = testkit::readFile(run.image.dir.join("serve.log"));
  // The name and digest show that the extended manifest was verified: the base would be
  // `node-base` and has no bundles, whereas this reports `node-app` and one.
  EXPECT_NE(log.find("verified runner environment node-app manifest=" + sha256sum(run.image.manifest()) + " bundles=1"),
            std::string::npos)
      << log;
  const auto starts = run.starts();
  ASSERT_FALSE(starts.empty());
  // The array comparison is exact in content and order, and the expected list is alphabetical.
  // `substr(7)` drops the seven characters of `sha256:`, so a lock of `sha256:ab...` is advertised
  // as `deps-ab...`.
  EXPECT_EQ(starts[0]["initial_data"]["capabilities"],
            Json::array({"arch-amd64", "deps-" + lock.substr(7), "env-" + std::string(64, 'c'),
                         "local-git-retention-v1", "os-linux", "runner-outbox-retention-v1", "safe-retry-resume-v1",
                         "workspace-probe-v1"}))
      << starts[0].dump();
}

TEST(RunnerServeEnvironment, RefusesToStartWithoutAVerifiedEnvironment) {
  Serve run;
  const std::string lock = run.image.buildAndExtend()["repository_lock_digest"];
  // A copy is altered so the original manifest stays valid for the second case, which must get
  // past the canonical check to reach the lock comparison.
  testkit::writeFile(run.image.dir.join("newline.json"), testkit::readFile(run.image.manifest()) + "\n");
  struct Case {
    std::string name;
    std::string manifest;
    std::string lock;
    std::string want;
  };
  // The second case's lock digest is well formed but belongs to no bundle in the manifest, so the
  // mismatch itself is refused, not the format.
  const std::vector<Case> cases = {
      {"not canonical", run.image.dir.join("newline.json"), lock,
       "Error: runner environment manifest is not canonical JSON"},
      {"other lock digests", run.image.manifest(), "sha256:" + std::string(64, 'd'),
       "Error: configured dependency lock capabilities do not match the verified environment manifest"},
  };
  for (const auto& c : cases) {
    // Refused before any control-plane call: the URL is never reached.
    auto serve = run.startServe("http://127.0.0.1:1", c.manifest, c.lock);
    // Serve normally runs until it is signalled. Exiting by itself with 10 therefore shows that
    // start-up was refused.
    EXPECT_EQ(serve->wait(20s), 10) << c.name;
    const std::string log = testkit::readFile(run.image.dir.join("serve.log"));
    EXPECT_NE(log.find(c.want), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
