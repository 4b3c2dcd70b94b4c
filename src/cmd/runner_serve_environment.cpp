/*
 * Checks the configured runner environment against its manifest and then answers questions about
 * it from that verified copy. loadRuntimeEnvironment returns either an empty environment or the
 * admitted lock digests together with a shared VerifiedEnvironment, whose const methods read the
 * one manifest it holds. The hooks set by withSessionDependencies are a separate path: they do not
 * consult the manifest and take their settings from the process environment when called.
 */
#include "cmd/runner_serve_environment.h"

#include <algorithm>

#include "cmd/runner.h"
#include "logging/logger.h"
#include "runner/dependencies/preparation.h"
#include "runner/dependencies/workspace_links.h"

namespace cmd {

// An unknown lock digest gives an empty optional, not an error. The workspace links are left out
// of the result, which is why MaterializeWorkspaceLinks has to find the manifest's entry again.
std::optional<runner::interfaces::AdmittedBundle> VerifiedEnvironment::Bundle(std::string_view lockDigest) const {
  auto bundle = manifest_.Bundle(std::string(lockDigest));
  if (!bundle) return std::nullopt;
  return runner::interfaces::AdmittedBundle{
      .BundleDigest = bundle->bundle_digest, .Root = bundle->root, .CommandEnvironment = bundle->command_environment};
}

base::Result<> VerifiedEnvironment::VerifyRepositoryLock(std::string_view lockDigest,
                                                         const std::string& worktree) const {
  return manifest_.VerifyRepositoryLock(std::string(lockDigest), worktree);
}

base::Result<> VerifiedEnvironment::MaterializeWorkspaceLinks(const base::Context& ctx, const std::string& worktree,
                                                              const runner::interfaces::AdmittedBundle& bundle) const {
  // The bundle passed in does not name its lock digest, so the manifest's digests are tried in
  // turn until one leads to the same bundle.
  for (const auto& digest : manifest_.DependencyLockDigests()) {
    const auto admitted = manifest_.Bundle(digest);
    // Digest and root must both agree: a bundle with a known digest but a different root gets no
    // links. The first match decides the outcome, even if making its links fails.
    if (!admitted || admitted->bundle_digest != bundle.BundleDigest || admitted->root != bundle.Root) continue;
    runner::dependencies::LinkedBundle linked{.root = admitted->root};
    for (const auto& link : admitted->workspace_links) linked.links.push_back({link.path, link.target});
    return runner::dependencies::materializeDependencyWorkspaceLinks(ctx, worktree, linked);
  }
  // Reached when no entry matches, which includes a manifest that lists no lock digests.
  return base::fail("dependency bundle is unavailable");
}

std::vector<std::string> preparableDependencyCapabilities() {
  return runner::dependencies::PreparableDependencyCapabilities(
      runner::dependencies::ToolchainSearch::fromEnvironment());
}

runner::interfaces::AssignmentHooks withSessionDependencies(runner::interfaces::AssignmentHooks hooks,
                                                            std::string worktreeRoot) {
  hooks.resolveToolchain = [](std::string_view executable) {
    return runner::dependencies::resolveToolchainExecutable(executable,
                                                            runner::dependencies::ToolchainSearch::fromEnvironment());
  };
  // The root is captured by value because the hook can run after this function has returned.
  hooks.prepareSessionDependencies = [worktreeRoot = std::move(worktreeRoot)](
                                         const base::Context& ctx, const std::string& worktree,
                                         const runnerprotocol::RepositoryExecutionProfile& profile)
      -> base::Result<runner::interfaces::SessionDependencies> {
    auto settings = runner::dependencies::SessionSettings::fromEnvironment();
    // The environment's setting wins. The captured root is copied, not moved, so that later calls
    // of the same hook still have it.
    if (settings.worktreeRoot.empty()) settings.worktreeRoot = worktreeRoot;
    auto prepared = TRY(runner::dependencies::prepareSessionDependencies(ctx, worktree, &profile, settings));
    return runner::interfaces::SessionDependencies{.Kind = std::move(prepared.Kind),
                                                   .LockDigest = std::move(prepared.LockDigest),
                                                   .Duration = prepared.Duration,
                                                   .Environment = std::move(prepared.Environment),
                                                   .DependencyRoot = std::move(prepared.DependencyRoot),
                                                   .ToolchainRoot = std::move(prepared.ToolchainRoot)};
  };
  return hooks;
}

base::Result<RuntimeEnvironment> loadRuntimeEnvironment(const base::Context& ctx, const config::Config& cfg) {
  std::vector<std::string> configured = cfg.runner_dependency_lock_digests;
  if (!cfg.runner_dependency_lock_digest.empty()) configured.push_back(cfg.runner_dependency_lock_digest);
  // The list and the single key are merged, so the same digest may be named in both. The
  // comparison with the manifest below goes element by element, so order and repeats would matter:
  // {b, a} plus a has to become {a, b}.
  configured = uniqueSortedStrings(std::move(configured));
  if (cfg.runner_environment_manifest.empty()) {
    // Without a manifest nothing can back these identities, so setting one is an error rather than
    // being ignored.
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
  // Configured digests are optional. When there are none the manifest's own list is taken;
  // otherwise a missing digest is refused just as an extra one is.
  if (!configured.empty() && configured != admitted) {
    return base::fail("configured dependency lock capabilities do not match the verified environment manifest");
  }
  // Logged before the return below, which moves from both manifest and admitted.
  logging::logf(logging::Level::Info, "verified runner environment %s manifest=%s bundles=%d",
                manifest.manifest().environment_id, manifest.ManifestDigest(), static_cast<int64_t>(admitted.size()));
  return RuntimeEnvironment{std::move(admitted), std::make_shared<VerifiedEnvironment>(std::move(manifest))};
}

}  // namespace cmd
