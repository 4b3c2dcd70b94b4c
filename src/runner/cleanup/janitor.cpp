/*
 * Claims cleanup tasks from the control plane, removes the leftover state they name, and reports
 * each result with a digest. A poll picks one queue in turn and claims at most one task from it;
 * reconcile then runs the cleanup and sends either a completion or a failure. Local work is
 * matched against the durable assignment row before it is touched, while a published ref is
 * deleted with a leased credential and judged by reading it back. Bind must succeed before the
 * first poll, since the identities and control token it stores go into the claims and reports.
 * Workspace cleanup must reach the row before the local branch can be cleaned.
 */
#include "runner/cleanup/janitor.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runner/state/outcome_ledger.h"
#include "runner/worktrees/cleanup.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/patterns.h"

namespace runner::cleanup {
namespace {

namespace rp = runnerprotocol;
using Acknowledgement = rp::DeliveryCleanupAcknowledgement;

// These strings are sent as the outcome and are also hashed into the tombstones, so a changed
// spelling changes the digests too.
constexpr std::string_view kOutcomeAbsent = "absent";
constexpr std::string_view kOutcomeDeleted = "deleted";
constexpr std::string_view kOutcomeMinimized = "minimized";

bool safeOpaque(std::string_view s) { return rp::kSafeOpaqueIdentifierPattern.matches(s); }

bool validControlToken(std::string_view token) {
  // The view is given an explicit length of 5 so that the NUL byte counts as forbidden; built from
  // the literal alone it would stop before it. A token of 31 or 257 bytes is refused, one of 32 or
  // 256 passes.
  return token.size() >= 32 && token.size() <= 256 &&
         token.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

// The two numbers are the count of items removed and the bytes removed; bytes stay 0 here because
// only the outbox path measures them.
Acknowledgement localAcknowledgement(const rp::DeliveryCleanupTask& task, bool removed) {
  const std::string_view outcome = removed ? kOutcomeDeleted : kOutcomeAbsent;
  return {std::string(outcome), removed ? 1 : 0, 0, localTombstone(task, outcome)};
}

Acknowledgement publishedAcknowledgement(const rp::DeliveryCleanupTask& task, bool deleted) {
  const std::string_view outcome = deleted ? kOutcomeDeleted : kOutcomeAbsent;
  return {std::string(outcome), deleted ? 1 : 0, 0, publishedTombstone(task, outcome)};
}

}  // namespace

// The key depends only on worker, owner and binding, so repeated polls of one queue send the same
// key. The 0x1f separator keeps field borders distinct: without it "ab" + "c" and "a" + "bc" would
// hash alike.
std::string cleanupClaimKey(std::string_view workerUUID, std::string_view owner, std::string_view bindingKey) {
  std::string joined(workerUUID);
  joined += '\x1f';
  joined += owner;
  joined += '\x1f';
  joined += bindingKey;
  return rp::sha256Hex(joined);
}

// The outcome is part of the hash, so the same task gives one digest for deleted and another for
// absent. A task with no target hashes an empty work field instead of dereferencing nothing.
std::string localTombstone(const rp::DeliveryCleanupTask& task, std::string_view outcome) {
  const std::string work = task.target ? task.target->work_uuid : "";
  return rp::sha256Hex(task.cleanup_task_uuid + '\x1f' + task.owner + '\x1f' + work + '\x1f' + std::string(outcome));
}

// Covers the binding, repository, branch and expected OID as well, which ties the digest to one
// exact ref value. Field order and separators are part of the digest and must stay fixed for it to
// be reproducible.
std::string publishedTombstone(const rp::DeliveryCleanupTask& task, std::string_view outcome) {
  const rp::DeliveryCleanupTarget t = task.target.value_or(rp::DeliveryCleanupTarget{});
  return rp::sha256Hex(task.cleanup_task_uuid + '\x1f' + task.owner + '\x1f' + t.binding_uuid + '\x1f' +
                       t.repository_uuid + '\x1f' + t.branch_ref + '\x1f' + t.expected_oid + '\x1f' +
                       std::string(outcome));
}

// Carries only the owner and the diagnostic code; the text of the underlying error stays out of
// the reason sent to the control plane.
std::string cleanupFailureReason(std::string_view owner, std::string_view code) {
  return "trusted parent " + std::string(owner) + " cleanup failed (" + std::string(code) + ")";
}

base::Result<std::shared_ptr<DeliveryCleanupJanitor>> DeliveryCleanupJanitor::create(
    std::shared_ptr<controlplane::DeliveryCleanupControlPlane> control, std::shared_ptr<state::Store> store,
    std::shared_ptr<repositories::Registry> registry, std::shared_ptr<worktrees::WorktreeManager> worktrees,
    std::shared_ptr<PublishedRefTransport> transport, std::shared_ptr<const base::TimeSource> time) {
  if (!control || !store || !registry || !worktrees || !transport) {
    return base::fail("delivery cleanup control, store, registry and worktrees are required");
  }
  std::shared_ptr<DeliveryCleanupJanitor> janitor(new DeliveryCleanupJanitor());
  janitor->control_ = std::move(control);
  janitor->store_ = std::move(store);
  janitor->registry_ = std::move(registry);
  janitor->worktrees_ = std::move(worktrees);
  janitor->transport_ = std::move(transport);
  // The clock is the one optional dependency: null falls back to real time, whereas a null in the
  // others fails creation.
  janitor->time_ = time ? std::move(time) : base::realTime();
  return janitor;
}

base::Result<> DeliveryCleanupJanitor::Bind(const std::string& workerUUID, const std::string& brokerUUID,
                                            const std::string& controlToken) {
  // All three values are checked before the first is stored, so a refused call leaves an earlier
  // binding as it was.
  if (!safeOpaque(workerUUID) || !safeOpaque(brokerUUID) || !validControlToken(controlToken)) {
    return base::fail("delivery cleanup runner authority is invalid");
  }
  workerUUID_ = workerUUID;
  brokerUUID_ = brokerUUID;
  controlToken_ = controlToken;
  return {};
}

// A non-empty token is enough here, because Bind has already checked its length and characters
// before storing it.
bool DeliveryCleanupJanitor::bound() const {
  return safeOpaque(workerUUID_) && safeOpaque(brokerUUID_) && !controlToken_.empty();
}

// Three fixed queues come first, then one published-ref queue for each distinct binding key.
// Repositories with keys "a", "a", "" and "b" give 3 + 2 = 5 queues.
base::Result<std::vector<CleanupQueue>> DeliveryCleanupJanitor::queues(const base::Context& ctx) const {
  std::vector<CleanupQueue> out = {{std::string(rp::kCleanupOwnerWorkspace), ""},
                                   {std::string(rp::kCleanupOwnerLocalRef), ""},
                                   {std::string(rp::kCleanupOwnerOutbox), ""}};
  for (const state::Repository& repository : TRY(store_->deliveryRepositories(ctx))) {
    if (repository.DeliveryBindingKey.empty()) continue;
    CleanupQueue queue{std::string(rp::kCleanupOwnerPublishedRef), repository.DeliveryBindingKey};
    if (std::ranges::find(out, queue) == out.end()) out.push_back(std::move(queue));
  }
  return out;
}

// Returns false when the chosen queue had nothing to claim and true when a task was cleaned and
// its completion accepted. A failed cleanup is an error even if the control plane recorded the
// failure.
base::Result<bool> DeliveryCleanupJanitor::PollOnce(const base::Context& ctx) {
  if (!bound()) return base::fail("delivery cleanup janitor is not bound");
  const auto list = TRY(queues(ctx));
  // The list is rebuilt on each poll and may have shrunk, so the stored position is reduced again
  // before use: a stored 3 with 3 queues left becomes 0.
  const size_t index = nextOwner_ % list.size();
  // Advanced before the claim, so a queue that is empty or keeps failing cannot hold up the
  // others.
  nextOwner_ = (index + 1) % list.size();
  const CleanupQueue& queue = list[index];
  rp::DeliveryCleanupClaimNextInput claim{
      .owner = queue.owner,
      .worker_uuid = workerUUID_,
      .idempotency_key = cleanupClaimKey(workerUUID_, queue.owner, queue.brokerBindingKey),
      .broker_binding_key = queue.brokerBindingKey,
      .control_token = controlToken_,
      .lease_seconds = kCleanupLeaseSeconds,
  };
  auto claimed = TRY(control_->ClaimDeliveryCleanup(ctx, claim));
  if (!claimed.task) return false;
  TRY(reconcile(ctx, queue, *claimed.task));
  return true;
}

// Sends one report per claimed task. When cleanup succeeded but the completion was not accepted,
// no failure is sent, since the physical state is already gone; the caller gets a deferred error
// instead.
base::Result<> DeliveryCleanupJanitor::reconcile(const base::Context& ctx, const CleanupQueue& queue,
                                                 const rp::DeliveryCleanupTask& task) {
  auto cleaned = cleanup(ctx, queue, task);
  if (cleaned) {
    rp::DeliveryCleanupCompleteInput complete{task.cleanup_task_uuid, task.claim_uuid, workerUUID_, controlToken_,
                                              *cleaned};
    if (auto completed = control_->CompleteDeliveryCleanup(ctx, complete); !completed) {
      return base::fail(newDiagnostic("delivery_cleanup_completion_deferred",
                                      "physical state was cleaned but tombstone completion was deferred",
                                      completed.error()));
    }
    return {};
  }
  const std::string code = diagnosticCode(cleaned.error());
  rp::DeliveryCleanupFailInput failure{task.cleanup_task_uuid,
                                       task.claim_uuid,
                                       workerUUID_,
                                       controlToken_,
                                       code,
                                       cleanupFailureReason(task.owner, code)};
  // If the failure cannot be recorded either, both errors are joined so that the original cause is
  // not lost behind the reporting one.
  if (auto reported = control_->FailDeliveryCleanup(ctx, failure); !reported) {
    return base::fail(newDiagnostic("delivery_cleanup_failure_unrecorded",
                                    "physical cleanup and failure recording both failed",
                                    base::joinErrors(cleaned.error(), reported.error())));
  }
  return base::fail(newDiagnostic("delivery_cleanup_failed",
                                  "physical cleanup failed and was released for bounded retry", cleaned.error()));
}

base::Result<Acknowledgement> DeliveryCleanupJanitor::cleanup(const base::Context& ctx, const CleanupQueue& queue,
                                                              const rp::DeliveryCleanupTask& task) {
  // The later steps dereference task.target without checking, so this test has to stay ahead of
  // them.
  if (!task.target) return base::fail(newDiagnostic("cleanup_target_missing", "delivery cleanup claim has no target"));
  if (auto valid = task.target->Validate(task.owner, workerUUID_); !valid) {
    return base::fail(newDiagnostic("cleanup_target_invalid", "runner-local cleanup target failed protocol validation",
                                    valid.error()));
  }
  if (task.owner == rp::kCleanupOwnerPublishedRef) return cleanupPublishedRef(ctx, queue.brokerBindingKey, task);
  return cleanupLocal(ctx, task);
}

base::Result<Acknowledgement> DeliveryCleanupJanitor::cleanupLocal(const base::Context& ctx,
                                                                   const rp::DeliveryCleanupTask& task) {
  const rp::DeliveryCleanupTarget& target = *task.target;
  auto found = TRY(store_->assignmentForWorktree(ctx, target.work_uuid, target.worktree_uuid));
  if (!found) {
    return base::fail(
        newDiagnostic("cleanup_assignment_missing", "cleanup target has no exact durable local assignment"));
  }
  const state::LocalAssignment& local = *found;
  // Must run before any branch below, as each one changes durable or physical state on the
  // strength of this match.
  TRY(validateLocal(task, local));
  const std::string& execution = local.Assignment.runner_execution_uuid;
  // Handled before the repository is resolved, so the outbox can be minimized even when the
  // registry lookup would fail. The digest comes from the store rather than from a tombstone, and
  // zero rows is reported as absent.
  if (task.owner == rp::kCleanupOwnerOutbox) {
    const auto minimized = TRY(store_->minimizeRetentionOutbox(ctx, execution));
    const bool any = minimized.Rows > 0;
    return Acknowledgement{std::string(any ? kOutcomeMinimized : kOutcomeAbsent), minimized.Rows,
                           minimized.BytesRemoved, minimized.Digest};
  }
  const auto repository = TRY(registry_->resolve(ctx, target.repository_uuid));
  if (task.owner == rp::kCleanupOwnerLocalRef) {
    // The workspace branch below is what records this state, so a local-ref task claimed earlier
    // fails here and leaves the branch in place.
    if (local.CleanupState != state::kCleanupCleaned) {
      return base::fail(
          newDiagnostic("workspace_cleanup_unconfirmed", "local branch cleanup requires durable workspace cleanup"));
    }
    return localAcknowledgement(task, TRY(worktrees_->CleanupRetentionLocalRef(ctx, repository, target)));
  }
  if (task.owner == rp::kCleanupOwnerWorkspace) {
    // Comes before the removal so that a run that has not ended stops the task with its workspace
    // untouched.
    TRY(worktrees::requireRunEnded(local));
    const bool removed = TRY(worktrees_->CleanupRetentionWorkspace(ctx, repository, target));
    // The row moves only after the removal has succeeded; marking it first would let the local-ref
    // task through while the workspace still existed. If the move fails, the task is reported as
    // failed although the workspace is gone. A row already marked cleaned is not written again.
    if (local.CleanupState != state::kCleanupCleaned) {
      const std::string head = local.HeadOID.empty() ? local.Assignment.head_oid : local.HeadOID;
      TRY(state::moveRow(ctx, *store_, execution,
                         {.Phase = local.Phase,
                          .HeadOID = head,
                          .CleanupState = std::string(state::kCleanupCleaned),
                          .TerminalAcknowledged = true}));
    }
    return localAcknowledgement(task, removed);
  }
  return base::fail(base::errorf("unsupported runner-local cleanup owner %q", task.owner));
}

base::Result<> DeliveryCleanupJanitor::validateLocal(const rp::DeliveryCleanupTask& task,
                                                     const state::LocalAssignment& local) const {
  const rp::Assignment& a = local.Assignment;
  const rp::DeliveryCleanupTarget& t = *task.target;
  if (a.organization_uuid != task.organization_uuid || a.runner_instance_uuid != workerUUID_ ||
      a.repository_uuid != t.repository_uuid || a.ticket_git_work_uuid != t.work_uuid ||
      a.worktree_uuid != t.worktree_uuid || a.branch_ref != t.branch_ref) {
    return base::fail(
        newDiagnostic("cleanup_ownership_mismatch", "cleanup target does not match exact durable local ownership"));
  }
  if (!local.TerminalAcknowledged) {
    return base::fail(
        newDiagnostic("cleanup_not_acknowledged", "terminal local execution acknowledgement is required"));
  }
  // A row that recorded no head of its own is compared by its assignment's head. Case is ignored,
  // so "AB12" matches "ab12".
  const std::string& head = local.HeadOID.empty() ? a.head_oid : local.HeadOID;
  if (!base::equalFoldASCII(head, t.expected_oid)) {
    return base::fail(newDiagnostic("cleanup_head_mismatch", "durable local head does not match terminal Git work"));
  }
  return {};
}

base::Result<Acknowledgement> DeliveryCleanupJanitor::cleanupPublishedRef(const base::Context& parent,
                                                                          const std::string& bindingKey,
                                                                          const rp::DeliveryCleanupTask& task) {
  // One time limit covers resolving the repository, leasing the credential, and both reads and the
  // delete.
  const auto ctx = base::Context::withTimeout(parent, kPublishedRefCleanupBudget);
  if (bindingKey.empty()) {
    return base::fail(
        newDiagnostic("published_ref_binding_missing", "published ref cleanup has no private delivery binding"));
  }
  const rp::DeliveryCleanupTarget& target = *task.target;
  const auto repository = TRY(registry_->resolveDelivery(ctx, target.repository_uuid, bindingKey));
  rp::GitCleanupCredentialLeaseInput lease{task.cleanup_task_uuid, task.claim_uuid, brokerUUID_, target.binding_uuid,
                                           "github"};
  auto leased = control_->IssueCleanupCredential(ctx, lease);
  if (!leased) {
    return base::fail(newDiagnostic("published_ref_credential_unavailable",
                                    "published ref cleanup credential could not be issued", leased.error()));
  }
  rp::GitCleanupCredential credential = std::move(*leased);
  PushCredential push{credential.provider, credential.repository, {credential.username, credential.token}};
  // Declared after credential and push, so it is destroyed before them while its pointers are
  // still valid. It precedes the validation so that the early return there is covered too; push
  // has its own token, hence two pointers.
  const base::secrets::WipeOnExit wipe{&credential.token, &push.remote.token};
  if (auto valid = credential.Validate(task, time_->wall()); !valid) {
    return base::fail(newDiagnostic("published_ref_credential_scope_invalid",
                                    "published ref cleanup credential failed scope validation", valid.error()));
  }
  return deletePublishedRef(ctx, repository, task, push);
}

// Reads the ref, deletes it only at the expected OID, then reads again. The second read decides
// the result, not the delete's own answer.
base::Result<Acknowledgement> DeliveryCleanupJanitor::deletePublishedRef(const base::Context& ctx,
                                                                         const state::Repository& repository,
                                                                         const rp::DeliveryCleanupTask& task,
                                                                         const PushCredential& credential) {
  const rp::DeliveryCleanupTarget& target = *task.target;
  auto before = transport_->ReadRef(ctx, repository.Path, target.branch_ref, credential);
  if (!before) {
    return base::fail(
        newDiagnostic("published_ref_read_failed", "published ref could not be read before cleanup", before.error()));
  }
  // A ref that is already gone counts as success with outcome absent, so a task retried after a
  // lost completion can still finish.
  if (!*before) return publishedAcknowledgement(task, false);
  if (!base::equalFoldASCII(**before, target.expected_oid)) {
    return base::fail(newDiagnostic("published_ref_moved", "published ref no longer equals the retained exact OID"));
  }
  // An error is kept rather than returned: if the connection drops after the remote has applied
  // the delete, the readback finds no ref and the task still completes as deleted.
  auto deleted = transport_->DeleteExact(ctx, repository.Path, target.branch_ref, target.expected_oid, credential);
  auto after = transport_->ReadRef(ctx, repository.Path, target.branch_ref, credential);
  if (!after) {
    const base::Error cause = deleted ? after.error() : base::joinErrors(deleted.error(), after.error());
    return base::fail(newDiagnostic("published_ref_delete_indeterminate",
                                    "published ref deletion is awaiting exact readback", cause));
  }
  if (!*after) return publishedAcknowledgement(task, true);
  // Stays empty when the delete reported success but a ref is still there; otherwise the delete's
  // error is attached to whichever diagnostic follows.
  std::optional<base::Error> cause;
  if (!deleted) cause = deleted.error();
  // The same OID means the deletion did not show; a different one means the ref was moved or
  // recreated meanwhile, and that new value is left alone.
  if (base::equalFoldASCII(**after, target.expected_oid)) {
    return base::fail(newDiagnostic("published_ref_delete_not_observed",
                                    "published ref still equals the retained OID after deletion", cause));
  }
  return base::fail(newDiagnostic("published_ref_changed_during_delete",
                                  "published ref changed while exact deletion was attempted", cause));
}

}  // namespace runner::cleanup
