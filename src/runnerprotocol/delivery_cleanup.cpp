/*
 * Checks the messages by which a worker claims a cleanup task, reports its end and, for a
 * published branch, gets a Git credential. The owner string decides the rules: a published ref is
 * reached through a binding, while a local ref, workspace or outbox belongs to one executor.
 * Requests are checked alone; answers are checked against the request they reply to, so a task for
 * another claim or worker is refused. Nothing is stored, and the first rule broken gives the
 * error.
 */
#include "runnerprotocol/delivery_cleanup.h"

#include "base/format.h"
#include "runnerprotocol/credential_material.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"
#include "runnerprotocol/time_window.h"

namespace runnerprotocol {
namespace {

constexpr size_t kMinControlTokenBytes = 32;
constexpr size_t kMaxControlTokenBytes = 256;
constexpr int64_t kCleanupMinLeaseSeconds = 30;
constexpr int64_t kCleanupMaxLeaseSeconds = 3600;
constexpr int64_t kMaxAffectedCount = 1000000000;
// Both limits are far below the int64_t maximum of about 9.2e18: more than 9000 reports of this
// size can be added without overflow.
constexpr int64_t kMaxBytesReclaimed = 1000000000000000;
constexpr size_t kMaxDiagnosticCodeBytes = 128;
constexpr size_t kCleanupMaxFailureReasonBytes = 2000;
constexpr int64_t kCleanupCredentialMinLifeSeconds = 10;
// 3900 seconds, which admits a credential that lives one hour, with five minutes to spare.
constexpr int64_t kCleanupCredentialMaxLifeSeconds = 65 * 60;


// The owners whose target must name an executor and a worktree. A new local owner must be added
// here and in validateForOwner, which has its own branches and refuses an owner it does not know.
bool isRunnerLocalOwner(std::string_view owner) {
  return owner == kCleanupOwnerLocalRef || owner == kCleanupOwnerWorkspace || owner == kCleanupOwnerOutbox;
}

// The instance's control token from registration: printable enough to travel
// in one header or field; other control characters and non-ASCII pass.
base::Result<> validateControlToken(std::string_view token) {
  // The length 5 is needed because the list starts with a NUL: without it the view would be empty
  // and no byte would be refused. Lengths of 32 and 256 themselves pass.
  if (token.size() < kMinControlTokenBytes || token.size() > kMaxControlTokenBytes ||
      token.find_first_of(std::string_view("\0\t\n\r ", 5)) != token.npos) {
    // The text leaves out the value, since this one is a secret; other errors here may quote
    // theirs.
    return base::fail("runner control token is invalid");
  }
  return {};
}

// owner/name, each part a provider repository part.
bool isProviderRepository(std::string_view repository) {
  const size_t slash = repository.find('/');
  if (slash == repository.npos) return false;
  const std::string_view owner = repository.substr(0, slash);
  const std::string_view name = repository.substr(slash + 1);
  // The split is at the first slash, so "a/b/c" gives the name "b/c", which is refused for its
  // second slash.
  return name.find('/') == name.npos && kProviderRepositoryPartPattern.matches(owner) &&
         kProviderRepositoryPartPattern.matches(name);
}

base::Result<> validatePublishedTarget(const DeliveryCleanupTarget& t) {
  TRY(validateCleanupOpaque("binding_uuid", t.binding_uuid));
  // Executor and worktree must be empty, not just ignored, so one target cannot be read as both
  // remote and local.
  if (!t.executor_uuid.empty() || !t.worktree_uuid.empty()) {
    return base::fail("published cleanup target contains local affinity");
  }
  // The branch to clean up must differ from its target: refs/heads/main given for both is refused.
  if (!kFullBranchRefPattern.matches(t.target_ref) || t.target_ref == t.branch_ref) {
    return base::fail("published cleanup target_ref is invalid");
  }
  return {};
}

base::Result<> validateRunnerLocalTarget(const DeliveryCleanupTarget& t, std::string_view worker) {
  TRY(validateCleanupOpaque("executor_uuid", t.executor_uuid));
  TRY(validateCleanupOpaque("worktree_uuid", t.worktree_uuid));
  // A local target can be cleaned only by the executor that holds it, so a task handed to another
  // worker stops here, before any work.
  if (t.executor_uuid != worker) return base::fail("cleanup target executor does not match worker");
  if (!t.binding_uuid.empty() || !t.target_ref.empty()) {
    return base::fail("runner-local cleanup target contains remote identity");
  }
  return {};
}

}  // namespace

base::Result<> validateCleanupOwner(std::string_view owner) {
  if (owner != kCleanupOwnerPublishedRef && !isRunnerLocalOwner(owner)) {
    return base::fail(base::errorf("unsupported delivery cleanup owner %q", owner));
  }
  return {};
}

// Surrounding spaces are an error and are not trimmed away, because ids are later compared byte
// for byte. The name is used only for the error text.
base::Result<> validateCleanupOpaque(std::string_view name, std::string_view value) {
  if (value != trimSpace(value) || !kCleanupOpaqueIdentifierPattern.matches(value)) {
    return base::fail(base::errorf("%s is invalid", name));
  }
  return {};
}

// Ties the counts to the outcome: absent needs 0 and 0, deleted needs 1 resource and 0 bytes, and
// minimized needs at least 1 resource. The bounds come first, so negative numbers fail whatever
// the outcome.
base::Result<> DeliveryCleanupAcknowledgement::Validate() const {
  if (affected_count < 0 || affected_count > kMaxAffectedCount) {
    return base::fail("cleanup affected_count exceeds its bound");
  }
  if (bytes_reclaimed < 0 || bytes_reclaimed > kMaxBytesReclaimed) {
    return base::fail("cleanup bytes_reclaimed exceeds its bound");
  }
  if (outcome == "absent") {
    if (affected_count != 0 || bytes_reclaimed != 0)
      return base::fail("absent cleanup must affect zero resources or bytes");
  } else if (outcome == "deleted") {
    if (affected_count != 1 || bytes_reclaimed != 0) return base::fail("deleted cleanup must affect one resource");
  } else if (outcome == "minimized") {
    // The only outcome that may report bytes: 3 resources and 4096 bytes pass here but would fail
    // as deleted.
    if (affected_count < 1) return base::fail("minimized cleanup must affect at least one resource");
  } else {
    return base::fail("cleanup outcome must be absent, deleted, or minimized");
  }
  // The digest is optional for every outcome; only a digest that is present must have the right
  // form.
  if (!tombstone_digest.empty() && !kLowerHexSHA256Pattern.matches(tombstone_digest)) {
    return base::fail("cleanup tombstone digest is invalid");
  }
  return {};
}

// Narrows the general rules to one owner. Absent fits all four owners, so a repeated cleanup that
// finds nothing can still complete.
base::Result<> DeliveryCleanupAcknowledgement::validateForOwner(std::string_view owner) const {
  TRY(Validate());
  const bool absent = outcome == "absent";
  if (owner == kCleanupOwnerLocalRef || owner == kCleanupOwnerWorkspace) {
    if (!absent && outcome != "deleted") return base::fail("git cleanup must be absent or deleted");
  } else if (owner == kCleanupOwnerPublishedRef) {
    if (!absent && outcome != "deleted") return base::fail("published ref cleanup must be absent or deleted");
  } else if (owner == kCleanupOwnerOutbox) {
    // An outbox is reduced and not removed, so deleted is refused here although Validate accepts
    // it.
    if (!absent && outcome != "minimized") return base::fail("outbox cleanup must be absent or minimized");
  } else {
    return base::fail(base::errorf("unsupported delivery cleanup owner %q", owner));
  }
  return {};
}

// Checks the common fields first, then the part that depends on the owner. The worker matters only
// for local owners; for a published ref it is not looked at.
base::Result<> DeliveryCleanupTarget::Validate(std::string_view owner, std::string_view worker) const {
  TRY(validateCleanupOpaque("repository_uuid", repository_uuid));
  TRY(validateCleanupOpaque("work_uuid", work_uuid));
  if (!kFullBranchRefPattern.matches(branch_ref)) return base::fail("cleanup target branch_ref is invalid");
  if (!kGitObjectIDPattern.matches(expected_oid)) return base::fail("cleanup target expected_oid is invalid");
  if (owner == kCleanupOwnerPublishedRef) return validatePublishedTarget(*this);
  if (isRunnerLocalOwner(owner)) return validateRunnerLocalTarget(*this, worker);
  return base::fail(base::errorf("unsupported delivery cleanup owner %q", owner));
}

base::Result<> DeliveryCleanupTask::validateIdentity(std::string_view expectedOwner) const {
  // Runs before the comparison, so an unknown owner is reported as unsupported and not as changed.
  TRY(validateCleanupOwner(owner));
  if (owner != expectedOwner) return base::fail("cleanup task owner changed");
  TRY(validateCleanupOpaque("cleanup_task_uuid", cleanup_task_uuid));
  TRY(validateCleanupOpaque("organization_uuid", organization_uuid));
  TRY(validateCleanupOpaque("delivery_uuid", delivery_uuid));
  return {};
}

base::Result<> DeliveryCleanupClaimNextInput::Validate() const {
  TRY(validateCleanupOwner(owner));
  TRY(validateCleanupOpaque("worker_uuid", worker_uuid));
  TRY(validateCleanupOpaque("idempotency_key", idempotency_key));
  TRY(validateControlToken(control_token));
  if (lease_seconds < kCleanupMinLeaseSeconds || lease_seconds > kCleanupMaxLeaseSeconds) {
    return base::fail("cleanup lease_seconds must be between 30 and 3600");
  }
  // The binding key is required for a published ref and must be empty for the others.
  if (owner == kCleanupOwnerPublishedRef) return validateCleanupOpaque("broker_binding_key", broker_binding_key);
  if (!broker_binding_key.empty()) return base::fail("broker_binding_key is only valid for published ref cleanup");
  return {};
}

base::Result<> DeliveryCleanupClaimNextOutput::Validate(const DeliveryCleanupClaimNextInput& request) const {
  // No task means there is nothing to do, which is a valid answer, so callers must test task
  // before using it. Only a changed flag contradicts it.
  if (!task) {
    if (changed) return base::fail("empty cleanup claim cannot report changed");
    return {};
  }
  TRY(task->validateIdentity(request.owner));
  // The request has no claim id to compare with, so it is enough that the answer brings one; the
  // worker sends it back on completion or failure. The worker id must match, and a blocker means
  // the task is not free to be worked on.
  if (task->state != "claimed" || task->claim_uuid.empty() || task->claimed_by_uuid != request.worker_uuid ||
      !task->claim_blocker.empty()) {
    return base::fail("cleanup claim response is not an owned claim");
  }
  // Must come before the next line, which reads through the optional.
  if (!task->target) return base::fail("delivery cleanup claim requires a target");
  return task->target->Validate(request.owner, request.worker_uuid);
}

base::Result<> DeliveryCleanupCompleteInput::Validate() const {
  TRY(validateCleanupOpaque("cleanup_task_uuid", cleanup_task_uuid));
  TRY(validateCleanupOpaque("claim_uuid", claim_uuid));
  TRY(validateCleanupOpaque("worker_uuid", worker_uuid));
  TRY(validateControlToken(control_token));
  // The request does not name an owner, so only the general rules apply here; ValidateCompleted
  // applies the owner's rules to the answer.
  return acknowledgement.Validate();
}

base::Result<> DeliveryCleanupFailInput::Validate() const {
  TRY(validateCleanupOpaque("cleanup_task_uuid", cleanup_task_uuid));
  TRY(validateCleanupOpaque("claim_uuid", claim_uuid));
  TRY(validateCleanupOpaque("worker_uuid", worker_uuid));
  TRY(validateCleanupOpaque("diagnostic_code", diagnostic_code));
  // The code has passed the identifier check above and is now held to 128 bytes. The reason must
  // be one line; the length 3 keeps the NUL in the list, which would otherwise end the literal.
  if (diagnostic_code.size() > kMaxDiagnosticCodeBytes || isBlank(failure_reason) ||
      failure_reason.size() > kCleanupMaxFailureReasonBytes ||
      failure_reason.find_first_of(std::string_view("\r\n\0", 3)) != failure_reason.npos) {
    return base::fail("cleanup failure evidence exceeds its bound");
  }
  return validateControlToken(control_token);
}

base::Result<> DeliveryCleanupMutationOutput::ValidateCompleted(const DeliveryCleanupCompleteInput& request) const {
  if (!task) return base::fail("cleanup completion requires a task");
  // Uses the owner from the task, as the request has none.
  TRY(task->acknowledgement.validateForOwner(task->owner));
  // The answer must repeat what was sent, acknowledgement included. The claim is looked up in
  // completion_claim_uuid, the field that records which claim finished the task.
  if (task->cleanup_task_uuid != request.cleanup_task_uuid || task->state != "completed" ||
      task->completion_claim_uuid != request.claim_uuid || task->completed_by_uuid != request.worker_uuid ||
      task->acknowledgement != request.acknowledgement) {
    return base::fail("cleanup completion response changed exact evidence");
  }
  return {};
}

base::Result<> DeliveryCleanupMutationOutput::ValidateFailed(const DeliveryCleanupFailInput& request) const {
  if (!task) return base::fail("cleanup failure requires a task");
  // The claim id must be gone: a failed task is no longer held, and one that still shows a claim
  // is refused.
  if (task->cleanup_task_uuid != request.cleanup_task_uuid || task->state != "failed" || !task->claim_uuid.empty() ||
      task->diagnostic_code != request.diagnostic_code) {
    return base::fail("cleanup failure response changed exact evidence");
  }
  return {};
}

base::Result<> GitCleanupCredentialLeaseInput::Validate() const {
  TRY(validateCleanupOpaque("cleanup_task_uuid", cleanup_task_uuid));
  TRY(validateCleanupOpaque("claim_uuid", claim_uuid));
  TRY(validateCleanupOpaque("broker_uuid", broker_uuid));
  TRY(validateCleanupOpaque("binding_uuid", binding_uuid));
  if (provider != "github") return base::fail(base::errorf("unsupported cleanup credential provider %q", provider));
  return {};
}

// Accepts a credential only for the given task and for a limited time. Call it with a task that
// has passed its claim check, as only the ids are compared here.
base::Result<> GitCleanupCredential::Validate(const DeliveryCleanupTask& task, base::SystemTime now) const {
  // The test for a target comes first, so the binding is read only when there is one.
  if (!task.target || cleanup_task_uuid != task.cleanup_task_uuid || binding_uuid != task.target->binding_uuid ||
      provider != "github" || !isProviderRepository(repository)) {
    return base::fail("cleanup credential identity does not match cleanup task");
  }
  if (username != kAccessTokenUsername || !isAccessToken(token)) {
    return base::fail("cleanup credential material is missing or invalid");
  }
  // With now at 12:00:00 the window runs from 12:00:10 to 13:05:00. The lower end refuses a
  // credential about to expire, the upper end one that lives too long.
  if (!timeWithin(expires_at, addSeconds(now, kCleanupCredentialMinLifeSeconds), addSeconds(now, kCleanupCredentialMaxLifeSeconds))) {
    return base::fail("cleanup credential expiry is missing or invalid");
  }
  const std::string repositoryScope = std::string(kRepositoryScopePrefix) + repository;
  bool write = false;
  bool named = false;
  // Exactly two entries, in either order: write access to contents and the name of this
  // repository.
  if (scope.size() != 2) return base::fail("cleanup credential scope is invalid");
  for (const std::string& entry : scope) {
    // Any other grant is refused, contents:read included, so the credential cannot reach further
    // than this cleanup needs.
    if (!isBoundedScopeEntry(entry) || (entry != kContentsWriteScope && entry != repositoryScope)) {
      return base::fail("cleanup credential scope is invalid");
    }
    write = write || entry == kContentsWriteScope;
    named = named || entry == repositoryScope;
  }
  // Catches duplicates: two entries of contents:write pass the size and the loop, but leave named
  // false.
  if (!write || !named) return base::fail("cleanup credential scope is incomplete");
  return {};
}

}  // namespace runnerprotocol
