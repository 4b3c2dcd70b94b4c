// The verified runtime environment of `runner serve`: the configured
// manifest loaded and verified once at start, served to the broker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "runner/broker/collaborators.h"
#include "runnerenvironment/manifest.h"

namespace cmd {

// The broker's view of a verified manifest. Read-only, so the broker's
// tasks share it freely.
class VerifiedEnvironment : public runner::broker::VerifiedRuntimeEnvironment {
 public:
  explicit VerifiedEnvironment(runnerenvironment::VerifiedManifest manifest) : manifest_(std::move(manifest)) {}
  std::vector<std::string> DependencyLockDigests() const override { return manifest_.DependencyLockDigests(); }
  const runnerenvironment::VerifiedManifest& manifest() const { return manifest_; }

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

}  // namespace cmd
