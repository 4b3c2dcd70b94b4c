// The runner's trusted delivery loop: claims the platform's publication
// attempts for repositories registered with a delivery binding, proves the
// local branch holds the exact requested head, pushes it to the exact ref
// with a short-lived credential (under a lease on the expected remote id),
// confirms by an independent read-back, and reports every other outcome as
// a classified failure. Runs on the broker's serve task only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time_source.h"
#include "base/timefmt.h"
#include "runner/controlplane/workers.h"
#include "runner/delivery/artifact_recovery.h"
#include "runner/delivery/transport.h"
#include "runner/interfaces/collaborators.h"
#include "runner/repositories/registry.h"
#include "runner/state/store.h"

namespace runner::delivery {

class GitPublisher : public runner::interfaces::TrustedDelivery {
 public:
  // A reported failure: its code, class, owner and texts.
  struct Outcome;

  // Seams for tests: where fresh lease UUIDs and the time come from.
  struct Seams {
    std::function<base::Result<std::string>()> newLeaseUUID;
    std::shared_ptr<const base::TimeSource> time;  // the real clock when null
  };

  // control, store and registry must outlive the publisher. A null
  // transport means GitCLIDeliveryTransport. Errors: "git delivery control
  // plane, store, and registry are required", "git delivery broker UUID
  // must be a safe opaque identifier".
  [[nodiscard]] static base::Result<std::shared_ptr<GitPublisher>> create(
      controlplane::GitDeliveryControlPlane* control, state::Store* store, const repositories::Registry* registry,
      const std::string& brokerUUID, std::shared_ptr<GitDeliveryTransport> transport = nullptr, Seams seams = {});

  // Portable publication: an attempt whose local branch is gone is rebuilt
  // from its coding artifact, verified at the control plane first, and
  // claims then also advertise "portable-git-artifact-v1". Call before the
  // first poll. Errors: "git artifact recoverer is required", "git artifact
  // verification control plane is required".
  [[nodiscard]] base::Result<> enablePortablePublication(
      std::shared_ptr<GitArtifactRecoverer> recoverer,
      controlplane::CodingArtifactVerificationControlPlane* verification);

  // "git delivery identities must be safe opaque identifiers"; on failure
  // nothing changes.
  base::Result<> BindIdentity(const std::string& brokerUUID, const std::string& instanceUUID) override;

  // One claim per delivery repository, handled one after another (each
  // bounded by 90 seconds). Worked when an attempt was handled, whatever its
  // outcome; the error is the poll's first, later repositories are still
  // served. Reported failures come back as coded errors whose code is the
  // outcome's, deferrals as "git_delivery_readback_deferred" or
  // "git_delivery_result_unknown", control-plane errors unchanged.
  interfaces::DeliveryPass PollOnce(const base::Context& ctx) override;

 private:
  GitPublisher(controlplane::GitDeliveryControlPlane* control, state::Store* store,
               const repositories::Registry* registry, std::string brokerUUID,
               std::shared_ptr<GitDeliveryTransport> transport, Seams seams);

  using Attempt = runnerprotocol::GitDeliveryAttempt;
  using Credential = runnerprotocol::GitDeliveryCredential;

  base::Result<runnerprotocol::GitDeliveryClaimNextOutput> claimNext(const base::Context& ctx,
                                                                     runnerprotocol::GitDeliveryClaimNextInput claim);
  base::Result<> process(const base::Context& ctx, const state::Repository& repository, const Attempt& attempt);
  base::Result<std::optional<Credential>> issueCredential(const base::Context& ctx, const Attempt& attempt);
  base::Result<> publish(const base::Context& ctx, const std::string& repository, const std::string& remote,
                         const Attempt& attempt);
  base::Result<> recordUnknown(const base::Context& ctx, const std::string& code, const Attempt& attempt);
  base::Result<> confirm(const base::Context& ctx, const std::string& observed, const Attempt& attempt);
  bool portable() const { return recoverer_ && verification_; }
  // Claims the artifact's verification, imports it into repository and
  // completes the verification unless it was verified already; the head.
  base::Result<std::string> recoverAndVerify(const base::Context& ctx, const std::string& repository,
                                             const Attempt& attempt);
  static const Outcome& portableOutcome(std::string_view code);
  // The claim for attempts that no local binding names; adopted when this
  // runner does not hold their repository for delivery.
  interfaces::DeliveryPass pollUnbound(const base::Context& ctx);
  // Publishes an attempt from its artifact in a private, throw-away
  // workspace below the publication root.
  base::Result<> adopt(const base::Context& ctx, const Attempt& attempt);
  base::Result<> failWithEvidence(const base::Context& ctx, const Outcome& outcome, const Attempt& attempt,
                                  const std::string& gitOutput = "");

  controlplane::GitDeliveryControlPlane* control_;
  state::Store* store_;
  const repositories::Registry* registry_;
  std::string brokerUUID_;
  std::string instanceUUID_;
  std::atomic<bool> instanceClaimUnsupported_{false};
  std::shared_ptr<GitDeliveryTransport> transport_;
  Seams seams_;
  std::shared_ptr<GitArtifactRecoverer> recoverer_;
  controlplane::CodingArtifactVerificationControlPlane* verification_ = nullptr;
};

}  // namespace runner::delivery
