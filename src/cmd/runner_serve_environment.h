// The verified runtime environment of `runner serve`: the configured
// manifest loaded and verified once at start, served to the broker; and the
// broker's hooks for dependencies a session prepares itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "runner/interfaces/collaborators.h"
#include "runnerenvironment/manifest.h"

namespace cmd {

// The broker's view of a verified manifest. Read-only, so the broker's
// tasks share it freely.
class VerifiedEnvironment : public runner::interfaces::VerifiedRuntimeEnvironment {
 public:
  explicit VerifiedEnvironment(runnerenvironment::VerifiedManifest manifest) : manifest_(std::move(manifest)) {}
  std::vector<std::string> DependencyLockDigests() const override { return manifest_.DependencyLockDigests(); }
  std::optional<runner::interfaces::AdmittedBundle> Bundle(std::string_view lockDigest) const override;
  std::string RuntimeManifestDigest() const override { return manifest_.RuntimeManifestDigest(); }
  [[nodiscard]] base::Result<> VerifyRepositoryLock(std::string_view lockDigest,
                                                    const std::string& worktree) const override;
  // The links of the manifest's bundle with that digest and root, made as
  // the session's dependency links are.
  [[nodiscard]] base::Result<> MaterializeWorkspaceLinks(
      const base::Context& ctx, const std::string& worktree,
      const runner::interfaces::AdmittedBundle& bundle) const override;

 private:
  runnerenvironment::VerifiedManifest manifest_;
};

// What the start advertises of the environment: the lock digests in use
// (sorted) and the verified environment, null without a manifest.
struct RuntimeEnvironment {
  std::vector<std::string> lockDigests;
  std::shared_ptr<VerifiedEnvironment> verified;
};

// With runner_environment_manifest: the environment digest, bundle root and
// Agent Runner digest must be configured ("verified runner environment
// requires image, Agent Runner, manifest and bundle identities"), the
// manifest must pass LoadAndVerify (its error unchanged), and configured
// lock digests must be exactly the manifest's ("configured dependency lock
// capabilities do not match the verified environment manifest"). Without
// it, no environment identity may be configured ("runner environment
// capabilities require a verified environment manifest").
[[nodiscard]] base::Result<RuntimeEnvironment> loadRuntimeEnvironment(const base::Context& ctx,
                                                                      const config::Config& cfg);

// "deps-kind-<kind>" for each kind whose installer this runner finds.
std::vector<std::string> preparableDependencyCapabilities();

// hooks with the session-dependency preparation and the toolchain lookup
// set. The toolchain directories, the wheel feed and
// QUARNEL_RUNNER_WORKTREE_ROOT are read at each call; without that
// variable the dependency root goes under worktreeRoot, not under the
// shared temporary directory.
runner::interfaces::AssignmentHooks withSessionDependencies(runner::interfaces::AssignmentHooks hooks,
                                                            std::string worktreeRoot);

}  // namespace cmd
