// Purges coding artifacts whose retention has run out: one deletion claim
// per broker tick, the storage purge, then the outcome recorded.
#pragma once

#include <memory>
#include <string>

#include "runner/artifacts/transport.h"
#include "runner/controlplane/workers.h"
#include "runner/interfaces/collaborators.h"

namespace runner::artifacts {

inline constexpr int64_t kDeletionLeaseSeconds = 300;

class CodingArtifactJanitor final : public runner::interfaces::ArtifactRetention {
 public:
  CodingArtifactJanitor(std::shared_ptr<controlplane::CodingArtifactDeletionControlPlane> control,
                        std::shared_ptr<CodingArtifactPurger> purger);

  // "coding artifact janitor worker UUID is invalid" unless a safe opaque
  // identifier. Called once, before the first poll.
  base::Result<> BindWorkerUUID(const std::string& instanceUUID) override;

  // Claims at most one due artifact under a fresh lease and purges it.
  // worked is true once something was claimed. Errors: "coding artifact
  // janitor is not bound"; the claim's error; then coded ones:
  //   coding_artifact_purge_failed  (purge failed, released for retry)
  //   coding_artifact_purge_failure_unrecorded  (and recording it failed)
  //   coding_artifact_deletion_completion_deferred  (purged, not recorded)
  // A coded error comes with worked true: the broker logs it and goes on.
  base::Result<bool> PollOnce(const base::Context& ctx) override;

 private:
  std::shared_ptr<controlplane::CodingArtifactDeletionControlPlane> control_;
  std::shared_ptr<CodingArtifactPurger> purger_;
  std::string workerUUID_;
};

}  // namespace runner::artifacts
