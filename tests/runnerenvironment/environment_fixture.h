// A small Node-style environment made on disk: a dependency root with one
// bundle (a copy of the repository's lock files and a node_modules tree), a
// fake toolchain whose probe prints its version, and the build spec that
// inventories it.
#pragma once

#include <filesystem>
#include <string>

#include "runnerenvironment/manifest.h"
#include "testkit/testkit.h"

namespace envtest {

// The spec records this digest and the verify options ask for it, so both must read the same
// constant.
inline constexpr const char* kAgentDigest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// The temporary directory is the one stored member; paths are computed from it on request, so the
// constructor, spec() and options() agree on where things are.
struct Environment {
  testkit::TempDir dir;

  std::string dependencyRoot() const { return dir.join("deps"); }
  // The bundle lies one level below the dependency root, which is what options() passes as its
  // bundleRoot.
  std::string bundleRoot() const { return dir.join("deps/repository-pnpm"); }
  std::string manifestPath() const { return dir.join("environment/manifest.json"); }
  std::string probe() const { return dir.join("toolchain/node"); }
  std::string worktree() const { return dir.join("worktree"); }

  // Lays down the inputs of a build and none of its outputs: the environment directory is made,
  // but the manifest that manifestPath() names is not written here.
  Environment() {
    namespace fs = std::filesystem;
    fs::create_directories(dir.join("toolchain"));
    // Mode 0755 lets the script be run as the probe. It prints v20.11.1 whatever its arguments,
    // while the spec declares 20.11.1 without the v.
    testkit::writeFile(probe(), "#!/bin/sh\necho v20.11.1\n", 0755);
    fs::create_directories(dir.join("environment"));
    fs::create_directories(bundleRoot() + "/repository");
    fs::create_directories(bundleRoot() + "/node_modules/left-pad");
    fs::create_directories(bundleRoot() + "/node_modules/.bin");
    testkit::writeFile(bundleRoot() + "/repository/package.json", "{\"name\":\"app\"}\n");
    testkit::writeFile(bundleRoot() + "/repository/pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    testkit::writeFile(bundleRoot() + "/node_modules/left-pad/index.js", "module.exports = 1;\n");
    // The target is relative to .bin, so it resolves to node_modules/left-pad/index.js and stays
    // inside the bundle.
    fs::create_symlink("../left-pad/index.js", bundleRoot() + "/node_modules/.bin/left-pad");
    // The worktree holds the same lock bytes as the bundle's copy.
    fs::create_directories(worktree());
    testkit::writeFile(worktree() + "/package.json", "{\"name\":\"app\"}\n");
    testkit::writeFile(worktree() + "/pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  }

  runnerenvironment::BuildSpec spec() const {
    runnerenvironment::BuildSpec spec{
        .schema = "talvendo.runner-environment-build.v1",
        .environment_id = "node-base",
        .operating_system = "linux",
        .architecture = "amd64",
        .agent_runner_image_digest = kAgentDigest,
        .toolchains =
            std::map<std::string, runnerenvironment::Toolchain>{
                {"node", {.version = "20.11.1", .probe_argv = std::vector<std::string>{probe(), "--version"}}}},
        .dependency_root = dependencyRoot(),
        .runtime_manifest_path = manifestPath(),
    };
    // Lock files are named relative to repository_root, required paths relative to bundle_root:
    // the same lock file is pnpm-lock.yaml in one list and repository/pnpm-lock.yaml in the other.
    spec.dependency_bundles.push_back({
        .repository_root = bundleRoot() + "/repository",
        .repository_lock_files = {"pnpm-lock.yaml", "package.json"},
        .runtime_families = {"node"},
        .bundle_root = bundleRoot(),
        .lock_manifest_path = "repository-lock.json",
        .bundle_manifest_path = "bundle-manifest.json",
        .required_paths = {"node_modules", "repository/pnpm-lock.yaml"},
        .command_environment = {{"CI", "true"}, {"NPM_CONFIG_CACHE", "/tmp/talvendo-npm-cache"}},
        .workspace_links = {{.path = "node_modules", .target = "node_modules"}},
    });
    return spec;
  }

  runnerenvironment::VerifyOptions options() const {
    return {.agentRunnerImageDigest = kAgentDigest, .bundleRoot = dependencyRoot()};
  }
};

}  // namespace envtest
