// A valid builder configuration over a temporary directory: a fake buildctl
// executable, TLS files for a remote daemon and a private work root.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runner/diagnostics.h"
#include "runner/environmentbuild/config.h"
#include "runner/environmentbuild/feed_identity.h"
#include "runnerprotocol/environment_build.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild::testing {

// Each digest repeats a different hexadecimal digit 64 times, the length of a SHA-256 value, so
// one digest used in the place of another cannot compare equal.
inline const std::string kBaseDigest = "sha256:" + std::string(64, 'b');
inline const std::string kManifestDigest = "sha256:" + std::string(64, 'c');
inline const std::string kAgentDigest = "sha256:" + std::string(64, 'd');
inline const std::string kNodeDigest = "sha256:" + std::string(64, 'e');
inline const std::string kGoDigest = "sha256:" + std::string(64, 'f');
inline const std::string kPythonDigest = "sha256:" + std::string(64, '1');

// Returns a configuration that passes validate as it stands, so a test can break one field and
// know which rule answered. The timeout is left unset for validate to fill in, and the TLS paths
// are left unset because a local BuildKit address must not have them.
inline EnvironmentBuilderConfig validConfig(const testkit::TempDir& dir) {
  const std::string buildctl = testkit::real(dir.str()) + "/buildctl";
  // validate refuses a buildctl that is not executable, hence the 0755. The check for an existing
  // file lets a test call this again on the same directory.
  if (!std::filesystem::exists(buildctl)) testkit::writeFile(buildctl, "#!/bin/sh\nexit 0\n", 0755);
  EnvironmentBuilderConfig c;
  c.schema = "talvendo.environment-builder-config-v1";
  c.buildctl_path = buildctl;
  c.buildkit_address = "unix:///run/buildkit/buildkitd.sock";
  c.verification_namespace = "environment-verify";
  c.registry_secret = "registry-pull";
  c.output_repository = "registry.example.com:5000/environments/runner";
  // The directory is not created here; validate does that. The path is resolved first because a
  // work root reached through a link is refused.
  c.private_work_root = testkit::real(dir.str()) + "/work";
  c.base_image_digest = kBaseDigest;
  c.base_runtime_manifest_digest = kManifestDigest;
  c.agent_runner_digest = kAgentDigest;
  // The key, the digest at the end of the reference and base_image_digest must all agree. Changing
  // one alone makes the configuration invalid.
  c.base_images = {{kBaseDigest, "registry.example.com/base/runner@" + kBaseDigest}};
  c.node_toolchain_images = {{"22.11.0", "docker.io/library/node@" + kNodeDigest}};
  // The version after `pnpm@` has to equal the key, so a new version must be changed in both
  // places.
  c.pnpm_specs = {{"9.12.3", "pnpm@9.12.3+sha512.abc"}};
  c.go_toolchain_images = {{"1.23.4", "docker.io/library/golang@" + kGoDigest}};
  c.python_toolchain_images = {{"3.12.8", "docker.io/library/python@" + kPythonDigest}};
  return c;
}

// "code: summary" of err's first coded error, or "uncoded: <text>", so a
// table compares one string.
inline std::string codeOf(const base::Error& err) {
  const auto* d = firstDiagnostic(err);
  return d ? d->Code + ": " + d->Summary : "uncoded: " + err.text();
}

// A Node build of the configured base identity, as the claim returns it.
inline runnerprotocol::EnvironmentBuild nodeBuild() {
  runnerprotocol::EnvironmentBuild b;
  b.environment_build_uuid = "build-1";
  b.runner_group_uuid = "group-1";
  b.repository_uuid = "repo-1";
  b.request_digest = std::string(64, '1');
  b.status = "claimed";
  b.claimable = true;
  b.source_oid = std::string(40, '2');
  b.repository_profile_source_digest = std::string(64, '2');
  b.environment_id = "node-22";
  b.runtime_family = "node";
  b.operating_system = "linux";
  b.architecture = "amd64";
  // These three digests are the ones validConfig sets. A change on one side only would make the
  // build and the builder disagree about the base.
  b.base_image_digest = kBaseDigest;
  b.base_runtime_manifest_digest = kManifestDigest;
  b.agent_runner_digest = kAgentDigest;
  // Both versions are keys in validConfig's catalogs, so each toolchain can be looked up there.
  b.toolchains = std::map<std::string, std::string>{{"node", "22.11.0"}, {"pnpm", "9.12.3"}};
  // Designated initialisers must follow the order in which the fields are declared, so a new field
  // cannot be added just anywhere in this list.
  b.specification = {.schema = "repository-environment-specification-v1",
                     .dependency_kind = "pnpm",
                     .lock_files = std::vector<std::string>{"pnpm-lock.yaml", "package.json"},
                     .required_paths = std::vector<std::string>{"src"},
                     .workspace_links = std::vector<runnerprotocol::EnvironmentBuildWorkspaceLink>{},
                     .reproducibility_runs = 2};
  b.attempt_count = 1;
  b.max_attempts = 3;
  b.claimed_by_uuid = "builder-1";
  b.lease_uuid = "lease-1";
  return b;
}

inline constexpr char kFeedToken[] = "feed-token-0123456789abcdef";

// Answers every ScopedToken with kFeedToken, or with error when set, and
// records the scopes asked for.
class ScriptedFeedTokens final : public AzureScopedTokenSource {
 public:
  base::Result<std::string> ScopedToken(const base::Context&, std::string_view scope) override {
    std::lock_guard lock(mu_);
    // The scope is recorded before the error is looked at, so requests that fail are listed too.
    // The view is copied into a string of its own and may expire after the call.
    scopes.emplace_back(scope);
    if (!error.empty()) return base::fail(error);
    return std::string(kFeedToken);
  }
  // Held during ScopedToken only. A test that reads scopes or sets error directly takes no lock,
  // so it should do so while no request is running, or lock this itself.
  std::mutex mu_;
  std::vector<std::string> scopes;
  std::string error;
};

}  // namespace runner::environmentbuild::testing
