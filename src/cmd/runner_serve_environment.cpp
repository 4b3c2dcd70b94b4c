#include "cmd/runner_serve_environment.h"

#include <algorithm>

#include "cmd/runner.h"
#include "logging/logger.h"

namespace cmd {

base::Result<RuntimeEnvironment> loadRuntimeEnvironment(const base::Context& ctx, const config::Config& cfg) {
  std::vector<std::string> configured = cfg.runner_dependency_lock_digests;
  if (!cfg.runner_dependency_lock_digest.empty()) configured.push_back(cfg.runner_dependency_lock_digest);
  configured = uniqueSortedStrings(std::move(configured));
  if (cfg.runner_environment_manifest.empty()) {
    if (!cfg.runner_environment_digest.empty() || !configured.empty() ||
        !cfg.runner_agent_runner_image_digest.empty()) {
      return base::fail("runner environment capabilities require a verified environment manifest");
    }
    return RuntimeEnvironment{};
  }
  if (cfg.runner_environment_digest.empty() || cfg.runner_dependency_bundle_root.empty() ||
      cfg.runner_agent_runner_image_digest.empty()) {
    return base::fail("verified runner environment requires image, Agent Runner, manifest and bundle identities");
  }
  auto manifest = TRY(runnerenvironment::LoadAndVerify(ctx, cfg.runner_environment_manifest,
                                                       {.agentRunnerImageDigest = cfg.runner_agent_runner_image_digest,
                                                        .bundleRoot = cfg.runner_dependency_bundle_root}));
  auto admitted = manifest.DependencyLockDigests();
  if (!configured.empty() && configured != admitted) {
    return base::fail("configured dependency lock capabilities do not match the verified environment manifest");
  }
  logging::logf(logging::Level::Info, "verified runner environment %s manifest=%s bundles=%d",
                manifest.manifest().environment_id, manifest.ManifestDigest(), static_cast<int64_t>(admitted.size()));
  return RuntimeEnvironment{std::move(admitted), std::make_shared<VerifiedEnvironment>(std::move(manifest))};
}

}  // namespace cmd
