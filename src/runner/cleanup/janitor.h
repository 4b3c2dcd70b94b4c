// The delivery clean-up janitor: on the control plane's schedule it claims
// one clean-up task per poll (a retained worktree, a local branch, an
// execution's acknowledged outbox payloads or a published work branch),
// proves local ownership, removes exactly what the task names and reports a
// completion with its tombstone, or a failure with a diagnostic code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time_source.h"
#include "runner/cleanup/published_ref.h"
#include "runner/controlplane/workers.h"
#include "runner/interfaces/collaborators.h"
#include "runner/repositories/registry.h"
#include "runner/state/store.h"
#include "runner/worktrees/manager.h"
#include "runnerprotocol/delivery_cleanup.h"

namespace runner::cleanup {

inline constexpr int64_t kCleanupLeaseSeconds = 300;
inline constexpr std::chrono::seconds kPublishedRefCleanupBudget{90};

// One queue the janitor claims from: a runner-local owner, or
// "published_ref" with one delivery binding key.
struct CleanupQueue {
  std::string owner;
  std::string brokerBindingKey;  // empty for the runner-local owners
  bool operator==(const CleanupQueue&) const = default;
};

// Runs on the broker's serve task only; not safe for concurrent polls.
class DeliveryCleanupJanitor final : public runner::interfaces::DeliveredWorkCleanup {
 public:
  // Every part is required: "delivery cleanup control, store, registry and
  // worktrees are required" (a missing transport also fails so). The store
  // must outlive the janitor. A leased credential's expiry is checked
  // against time's wall time.
  [[nodiscard]] static base::Result<std::shared_ptr<DeliveryCleanupJanitor>> create(
      std::shared_ptr<controlplane::DeliveryCleanupControlPlane> control, std::shared_ptr<state::Store> store,
      std::shared_ptr<repositories::Registry> registry, std::shared_ptr<worktrees::WorktreeManager> worktrees,
      std::shared_ptr<PublishedRefTransport> transport,
      std::shared_ptr<const base::TimeSource> time = base::realTime());

  // Worker and broker must be safe opaque identifiers, the token 32 to 256
  // bytes without space, tab, CR, LF or NUL; else "delivery cleanup runner
  // authority is invalid" and nothing changes.
  base::Result<> Bind(const std::string& workerUUID, const std::string& brokerUUID,
                      const std::string& controlToken) override;

  // Claims from the next queue in turn and works the task. False without a
  // task. Errors: "delivery cleanup janitor is not bound", the queue list's
  // store error, the claim's error, and after a task the coded
  // "delivery_cleanup_completion_deferred", "delivery_cleanup_failed" or
  // "delivery_cleanup_failure_unrecorded".
  base::Result<bool> PollOnce(const base::Context& ctx) override;

  // The queues in the order they take turns: "workspace", "local_ref",
  // "outbox", then one "published_ref" per distinct binding key of the
  // store's delivery repositories, in repository order.
  [[nodiscard]] base::Result<std::vector<CleanupQueue>> queues(const base::Context& ctx) const;

 private:
  DeliveryCleanupJanitor() = default;
  bool bound() const;
  base::Result<> reconcile(const base::Context& ctx, const CleanupQueue& queue,
                           const runnerprotocol::DeliveryCleanupTask& task);
  base::Result<runnerprotocol::DeliveryCleanupAcknowledgement> cleanup(const base::Context& ctx,
                                                                       const CleanupQueue& queue,
                                                                       const runnerprotocol::DeliveryCleanupTask& task);
  base::Result<runnerprotocol::DeliveryCleanupAcknowledgement> cleanupLocal(
      const base::Context& ctx, const runnerprotocol::DeliveryCleanupTask& task);
  base::Result<> validateLocal(const runnerprotocol::DeliveryCleanupTask& task,
                               const state::LocalAssignment& local) const;
  base::Result<runnerprotocol::DeliveryCleanupAcknowledgement> cleanupPublishedRef(
      const base::Context& ctx, const std::string& bindingKey, const runnerprotocol::DeliveryCleanupTask& task);
  base::Result<runnerprotocol::DeliveryCleanupAcknowledgement> deletePublishedRef(
      const base::Context& ctx, const state::Repository& repository, const runnerprotocol::DeliveryCleanupTask& task,
      const PushCredential& credential);

  std::shared_ptr<controlplane::DeliveryCleanupControlPlane> control_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<repositories::Registry> registry_;
  std::shared_ptr<worktrees::WorktreeManager> worktrees_;
  std::shared_ptr<PublishedRefTransport> transport_;
  std::string workerUUID_;
  std::string brokerUUID_;
  std::string controlToken_;
  size_t nextOwner_ = 0;
  std::shared_ptr<const base::TimeSource> time_;
};

// Lower-case hex SHA-256 of the worker, owner and binding key joined by
// the byte 0x1F: the same for every poll of one queue by one worker.
std::string cleanupClaimKey(std::string_view workerUUID, std::string_view owner, std::string_view bindingKey);

// The tombstones: SHA-256 over the fields joined by 0x1F. Local: task,
// owner, work, outcome. Published: task, owner, binding, repository,
// branch ref, expected OID, outcome.
std::string localTombstone(const runnerprotocol::DeliveryCleanupTask& task, std::string_view outcome);
std::string publishedTombstone(const runnerprotocol::DeliveryCleanupTask& task, std::string_view outcome);

// "trusted parent <owner> cleanup failed (<code>)".
std::string cleanupFailureReason(std::string_view owner, std::string_view code);

}  // namespace runner::cleanup
