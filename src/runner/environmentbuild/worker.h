// The environment builder's main loop: claim one build of the runner group,
// hold its lease with heartbeats while the exact source is acquired and the
// image built twice, upload the evidence, publish both runs, verify the
// published image and report it; any failure before the report is reported
// once with a fixed code, reason and flags. One build at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "runner/controlplane/workers.h"
#include "runner/environmentbuild/collaborators.h"
#include "runner/environmentbuild/source.h"

namespace runner::environmentbuild {

struct EnvironmentBuildWorkerConfig {
  std::string RunnerGroupUUID;
  int64_t LeaseSeconds = 0;                     // 0: 300; then 60 to 1800
  std::chrono::nanoseconds HeartbeatInterval{0};  // 0: a third of the lease; 5 s to below half the lease
  std::chrono::nanoseconds ClaimInterval{0};      // 0: 5 s; then 1 s to 60 s
};

// What the control plane receives for a failure.
struct EnvironmentFailure {
  std::string Code;
  std::string Reason;
  bool Retryable = false;
  bool Blocked = false;
};

// The failure table over the first coded error of err's chain; any code
// outside the table is internal_error.
EnvironmentFailure environmentFailure(const base::Error& err);

// The evidence document: compact JSON of the build's request identity and
// both runs; its dependency lock digest is the first run's.
[[nodiscard]] base::Result<std::string> environmentBuildEvidence(const runnerprotocol::EnvironmentBuild& build,
                                                                 const EnvironmentMaterialization& materialization);

class EnvironmentBuildWorker {
 public:
  // Errors, plain: "environment build worker dependencies are incomplete",
  // "... lease duration is invalid", "... heartbeat interval is invalid",
  // "... claim interval is invalid".
  [[nodiscard]] static base::Result<std::unique_ptr<EnvironmentBuildWorker>> create(
      std::shared_ptr<controlplane::EnvironmentBuildControlPlane> control,
      std::shared_ptr<EnvironmentBuildSourceAcquirer> sources, std::shared_ptr<EnvironmentBuildMaterializer> materializer,
      std::shared_ptr<EnvironmentEvidenceTransport> evidence, EnvironmentBuildWorkerConfig config);

  // Set after construction when the builder has a private package feed.
  void setPackages(std::shared_ptr<EnvironmentBuildPackageProvisioner> packages) { packages_ = std::move(packages); }

  // Claims and processes until ctx ends; returns ctx's error.
  base::Error Serve(const base::Context& ctx);

  struct Attempt {
    bool processed = false;
    std::optional<base::Error> error;
  };
  // Claims and processes at most one build.
  Attempt RunOnce(const base::Context& ctx);

  const EnvironmentBuildWorkerConfig& config() const { return config_; }

 private:
  EnvironmentBuildWorker() = default;
  base::Result<> process(const base::Context& ctx, const std::string& builder,
                         const runnerprotocol::EnvironmentBuild& claimed);
  base::Result<> publishAndVerify(const base::Context& ctx, const std::string& builder,
                                  runnerprotocol::EnvironmentBuild build,
                                  const EnvironmentMaterialization& materialization);
  base::Result<runnerprotocol::EnvironmentBuild> advance(const base::Context& ctx, const std::string& builder,
                                                         std::string_view phase,
                                                         const runnerprotocol::EnvironmentBuild& build);
  base::Error recordFailure(const std::string& builder, const runnerprotocol::EnvironmentBuild& build,
                            base::Error err);

  std::shared_ptr<controlplane::EnvironmentBuildControlPlane> control_;
  std::shared_ptr<EnvironmentBuildSourceAcquirer> sources_;
  std::shared_ptr<EnvironmentBuildMaterializer> materializer_;
  std::shared_ptr<EnvironmentEvidenceTransport> evidence_;
  std::shared_ptr<EnvironmentBuildPackageProvisioner> packages_;
  EnvironmentBuildWorkerConfig config_;
};

}  // namespace runner::environmentbuild
