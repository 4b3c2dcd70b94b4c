// The builder's materializer: checks the requested base identity, writes one
// built-in Dockerfile and the extension contract into a private assets
// directory, runs two independent `buildctl` image builds that must agree,
// remembers the first run's published image, verifies it in a locked-down
// Kubernetes Pod, and removes a build's working files afterwards.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time_source.h"
#include "runner/environmentbuild/collaborators.h"
#include "runner/environmentbuild/command_runner.h"
#include "runner/environmentbuild/config.h"
#include "runner/environmentbuild/kubernetes.h"

namespace runner::environmentbuild {

// The chosen template, the toolchain image digests and the family's build
// arguments ("NAME=value", in order).
struct EnvironmentBuildPlan {
  std::string_view Template;
  std::map<std::string, std::string> ToolchainImageDigests;
  std::vector<std::string> BuildArgs;
};

// How often verification reads the Pod's phase.
inline constexpr base::Duration kVerificationPollInterval = std::chrono::seconds(2);

struct EnvironmentVerificationTarget {
  std::string Reference;  // output repository ":" tag
  EnvironmentBuildRun Run;
};

class BuildctlEnvironmentMaterializer final : public EnvironmentBuildMaterializer,
                                              public EnvironmentBuildMaterializationCleaner {
 public:
  // config must have passed validate(). kubernetes, when given, is used in
  // place of the in-cluster client. Verification polls and reads its
  // deadline on time.
  BuildctlEnvironmentMaterializer(EnvironmentBuilderConfig config, std::shared_ptr<EnvironmentCommandRunner> command,
                                  std::shared_ptr<EnvironmentKubernetesAPI> kubernetes = nullptr,
                                  std::shared_ptr<const base::TimeSource> time = base::realTime());

  base::Result<EnvironmentMaterialization> MaterializeEnvironment(const base::Context& ctx,
                                                                  const runnerprotocol::EnvironmentBuild& build,
                                                                  const EnvironmentBuildSource& source) override;
  base::Result<EnvironmentVerification> VerifyEnvironment(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuild& build,
      const EnvironmentMaterialization& materialization) override;
  // Forgets the build's verification target and removes <root>/<build uuid>.
  // Errors, plain: "environment build cleanup target is invalid", or the
  // removal's own.
  base::Result<> Cleanup(const runnerprotocol::EnvironmentBuild& build) override;

 private:
  base::Result<EnvironmentBuildRun> buildOnce(const base::Context& ctx, const std::string& sourcePath,
                                              const std::string& assets, const std::string& baseImage,
                                              const runnerprotocol::EnvironmentBuild& build,
                                              const EnvironmentBuildPlan& plan, int run, std::string& reference);
  std::vector<std::string> commonArgs(const std::string& sourcePath, const std::string& assets,
                                      const std::string& baseImage, const runnerprotocol::EnvironmentBuild& build,
                                      const EnvironmentBuildPlan& plan, int run) const;
  std::optional<EnvironmentVerificationTarget> takeTarget(const std::string& buildUUID);
  base::Result<std::shared_ptr<EnvironmentKubernetesAPI>> kubernetesAPI();
  base::Result<EnvironmentVerification> verifyWithKubernetes(const base::Context& ctx,
                                                             const runnerprotocol::EnvironmentBuild& build,
                                                             const EnvironmentVerificationTarget& target);

  EnvironmentBuilderConfig config_;
  std::shared_ptr<EnvironmentCommandRunner> command_;
  std::mutex targetsMu_;
  std::map<std::string, EnvironmentVerificationTarget> targets_;
  std::once_flag kubernetesOnce_;
  std::shared_ptr<EnvironmentKubernetesAPI> kubernetes_;
  std::optional<base::Error> kubernetesError_;
  std::shared_ptr<const base::TimeSource> time_;
};

// The plan for the build's (runtime family, dependency kind); coded
// build_failed when a toolchain is not in the trusted catalogs,
// dependency_resolution_failed for an unsupported pair.
[[nodiscard]] base::Result<EnvironmentBuildPlan> buildPlan(const EnvironmentBuilderConfig& config,
                                                           const runnerprotocol::EnvironmentBuild& build);

// The extension contract's JSON for the build (empty command environment
// and workspace links left out).
[[nodiscard]] base::Result<std::string> environmentExtendSpec(const runnerprotocol::EnvironmentBuild& build);

// "environment-<cleaned uuid, at most 80 bytes>-attempt-<n>-run-<run>".
std::string environmentBuildTag(const runnerprotocol::EnvironmentBuild& build, int run);

// The first matching phrase list's code over the lower-cased text;
// "registry_unavailable" when none matches.
std::string classifyBuildctlFailure(const base::Error& err);

// "N differing, first K: differs a, only-in-run-1 b, ..." over the two runs'
// bundle inventories below assets; "unavailable" when one cannot be read.
std::string describeBundleEntryDrift(const std::string& assets);

}  // namespace runner::environmentbuild
