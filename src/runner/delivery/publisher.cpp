/*
 * Claims publication attempts from the control plane and carries them to a confirmed, failed,
 * unknown or deferred result. PollOnce claims per repository and hands the attempt to process,
 * which checks the binding, finds the local path and compares the local head before publish
 * touches the remote. publish reads the ref, pushes if needed, records the push and reads the ref
 * again. The identities set by BindIdentity and the flag set in claimNext carry over to later
 * polls. An error result often means that an outcome was reported, not that the control plane
 * heard nothing.
 */
#include "runner/delivery/publisher.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "logging/logger.h"
#include "runner/executor_identity.h"
#include "runner/delivery/publisher_outcome.h"
#include "runner/delivery/rejection.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/capabilities.h"
#include "runnerprotocol/patterns.h"
#include "workflowapi/errors.h"

namespace runner::delivery {

namespace {

using logging::Level;

// Outlasts kAttemptBudget by 30 seconds, so work on an attempt is cut off before its lease runs
// out: 120 seconds leased, at most 90 spent. Keep the lease the larger of the two when changing
// either.
constexpr int64_t kClaimLeaseSeconds = 120;
constexpr std::chrono::seconds kAttemptBudget{90};

const GitPublisher::Outcome& outcome(std::string_view code);

// An attempt without a binding yields an empty key, so in process it passes only for a repository
// whose own key is empty too.
std::string bindingKey(const runnerprotocol::GitDeliveryAttempt& attempt) {
  return attempt.binding ? attempt.binding->broker_binding_key : std::string();
}

// The control plane of an older server refuses the instance field by name.
bool claimRejectedInstanceField(const base::Error& err) {
  // An API error counts only as a 4xx whose body names the field: a 422 naming it gives true, a
  // 500 naming it gives false. The text search below serves other kinds of error.
  if (const auto* api = base::find<workflowapi::APIError>(err)) {
    return api->StatusCode >= 400 && api->StatusCode <= 499 &&
           api->Body.find("runner_instance_uuid") != std::string::npos;
  }
  return err.text().find("runner_instance_uuid") != std::string::npos;
}

runnerprotocol::JSONObject gitEvidence(std::initializer_list<std::pair<const char*, std::string>> fields) {
  runnerprotocol::JSONObject evidence;
  for (const auto& [key, value] : fields) evidence[key] = value;
  return evidence;
}

}  // namespace

base::Result<std::shared_ptr<GitPublisher>> GitPublisher::create(
    controlplane::GitDeliveryControlPlane* control, state::Store* store, const repositories::Registry* registry,
    const std::string& brokerUUID, std::shared_ptr<GitDeliveryTransport> transport, Seams seams) {
  if (control == nullptr || store == nullptr || registry == nullptr) {
    return base::fail("git delivery control plane, store, and registry are required");
  }
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(brokerUUID)) {
    return base::fail("git delivery broker UUID must be a safe opaque identifier");
  }
  // Defaults are filled in before construction, so the methods use the transport and both seams
  // without null checks.
  if (!transport) transport = std::make_shared<GitCLIDeliveryTransport>();
  if (!seams.newLeaseUUID) seams.newLeaseUUID = runner::randomUUID;
  if (!seams.time) seams.time = base::realTime();
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<GitPublisher>(
      new GitPublisher(control, store, registry, brokerUUID, std::move(transport), std::move(seams)));
}

// brokerUUID is copied into brokerUUID_ first and moved into instanceUUID_ second. That order
// comes from the field declarations in the header, not from this list; swapping the fields there
// would leave brokerUUID_ with a moved-from string. The two ids stay equal until BindIdentity, and
// claimNext sends no instance field while they are.
GitPublisher::GitPublisher(controlplane::GitDeliveryControlPlane* control, state::Store* store,
                           const repositories::Registry* registry, std::string brokerUUID,
                           std::shared_ptr<GitDeliveryTransport> transport, Seams seams)
    : control_(control),
      store_(store),
      registry_(registry),
      brokerUUID_(brokerUUID),
      instanceUUID_(std::move(brokerUUID)),
      transport_(std::move(transport)),
      seams_(std::move(seams)) {}

base::Result<> GitPublisher::BindIdentity(const std::string& brokerUUID, const std::string& instanceUUID) {
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(brokerUUID) ||
      !runnerprotocol::kSafeOpaqueIdentifierPattern.matches(instanceUUID)) {
    return base::fail("git delivery identities must be safe opaque identifiers");
  }
  // Both ids are checked before either is set. They are plain strings that claims and reports read
  // without a lock, so this must not overlap a poll.
  brokerUUID_ = brokerUUID;
  instanceUUID_ = instanceUUID;
  return {};
}

interfaces::DeliveryPass GitPublisher::PollOnce(const base::Context& ctx) {
  auto repositories = store_->deliveryRepositories(ctx);
  if (!repositories) return {.error = repositories.error()};
  bool worked = false;
  std::optional<base::Error> firstError;
  for (const state::Repository& repository : *repositories) {
    auto lease = seams_.newLeaseUUID();
    // Without a lease UUID no claim can be made, so the pass ends here; a failed claim below only
    // skips its own repository.
    if (!lease) return {.worked = worked, .error = lease.error()};
    runnerprotocol::GitDeliveryClaimNextInput claim{
        brokerUUID_, *lease, kClaimLeaseSeconds, repository.DeliveryBindingKey, {std::string(runnerprotocol::capability::kScopedGitCredential)}, ""};
    if (portable()) claim.broker_capabilities.emplace_back(runnerprotocol::capability::kPortableGitArtifact);
    auto claimed = claimNext(ctx, std::move(claim));
    if (!claimed) {
      if (!firstError) firstError = claimed.error();
      continue;
    }
    if (!claimed->claimed || !claimed->attempt) continue;
    // Set before process runs, so an attempt that fails still counts as work and keeps pollUnbound
    // from running in this pass.
    worked = true;
    if (auto processed = process(ctx, repository, *claimed->attempt); !processed && !firstError) {
      firstError = processed.error();
    }
  }
  if (worked) return {.worked = true, .error = firstError};
  // Reached only when no repository in the loop had an attempt. An earlier claim error replaces
  // the one from pollUnbound, whose worked flag is kept.
  auto unbound = pollUnbound(ctx);
  if (firstError) unbound.error = firstError;
  return unbound;
}

base::Result<runnerprotocol::GitDeliveryClaimNextOutput> GitPublisher::claimNext(
    const base::Context& ctx, runnerprotocol::GitDeliveryClaimNextInput claim) {
  if (instanceUUID_.empty() || instanceUUID_ == brokerUUID_ || instanceClaimUnsupported_.load()) {
    return control_->ClaimGitDelivery(ctx, claim);
  }
  // The instance id goes into a copy, which leaves claim as it was for the retry without the
  // field. Both requests carry the same lease UUID.
  auto scoped = claim;
  scoped.runner_instance_uuid = instanceUUID_;
  auto answer = control_->ClaimGitDelivery(ctx, scoped);
  if (answer || !claimRejectedInstanceField(answer.error())) return answer;
  // Nothing in this class clears the flag, so after one refusal later claims go straight out
  // without the field.
  instanceClaimUnsupported_.store(true);
  logging::logf(Level::Warn,
                "git delivery claim_next rejected runner_instance_uuid; retrying without it (older tickets server): %s",
                DiagnosticDetail(answer.error()));
  return control_->ClaimGitDelivery(ctx, claim);
}

base::Result<> GitPublisher::process(const base::Context& parent, const state::Repository& repository,
                                     const Attempt& attempt) {
  // One deadline spans the whole attempt, from the mapping to the last read-back and any report;
  // the steps do not get a fresh 90 seconds each.
  const auto ctx = base::Context::withTimeout(parent, kAttemptBudget);
  if (attempt.repository_uuid != repository.UUID || bindingKey(attempt) != repository.DeliveryBindingKey) {
    return failWithEvidence(ctx, outcome("delivery_binding_mismatch"), attempt);
  }
  auto resolved = registry_->resolveDelivery(ctx, attempt.repository_uuid, bindingKey(attempt));
  if (!resolved) {
    // A copy, because outcome returns a reference to the shared static row; the registry's code
    // replaces the empty one for this report alone.
    Outcome mapping = outcome("");
    mapping.code = diagnosticCode(resolved.error());
    return failWithEvidence(ctx, mapping, attempt);
  }
  auto local = transport_->ResolveLocal(ctx, resolved->Path, attempt.destination_ref);
  // The recovered head goes through the same comparison below as a branch found locally. With no
  // artifact or no portable setup, the missing branch is reported as local_ref_unavailable.
  if (!local && attempt.artifact && portable()) {
    local = recoverAndVerify(ctx, resolved->Path, attempt);
    if (!local) return failWithEvidence(ctx, portableOutcome("portable_artifact_recovery_failed"), attempt);
  }
  if (!local) return failWithEvidence(ctx, outcome("local_ref_unavailable"), attempt);
  if (!base::equalFoldASCII(*local, attempt.requested_head_oid)) {
    return failWithEvidence(ctx, outcome("local_head_changed"), attempt);
  }
  return publish(ctx, resolved->Path, resolved->DeliveryRemote, attempt);
}

base::Result<std::optional<runnerprotocol::GitDeliveryCredential>> GitPublisher::issueCredential(
    const base::Context& ctx, const Attempt& attempt) {
  // An empty optional is a success without a credential; publish then hands the transport a null
  // pointer.
  if (!attempt.binding || attempt.binding->provider == "local") return std::optional<Credential>();
  runnerprotocol::GitDeliveryCredentialLeaseInput lease{attempt.attempt_uuid, brokerUUID_, attempt.lease_uuid,
                                                        attempt.binding->provider};
  auto credential = control_->IssueGitCredential(ctx, lease);
  if (!credential) {
    // failWithEvidence returns an error even when its report is accepted, so TRY leaves the method
    // here every time, and the code below sees only a credential that was issued and validated.
    TRY(failWithEvidence(ctx, outcome("git_credential_unavailable"), attempt));
  }
  if (!credential->Validate(attempt, seams_.time->wall())) {
    TRY(failWithEvidence(ctx, outcome("git_credential_scope_invalid"), attempt));
  }
  return std::optional<Credential>(std::move(*credential));
}

base::Result<> GitPublisher::publish(const base::Context& ctx, const std::string& repository, const std::string& remote,
                                     const Attempt& attempt) {
  const auto credential = TRY(issueCredential(ctx, attempt));
  const Credential* leased = credential ? &*credential : nullptr;
  const std::string& ref = attempt.destination_ref;
  const bool pushed = attempt.state == "pushed";

  // Reading first means a repeated attempt needs no second push: if the ref already holds the
  // requested head, it is confirmed at once.
  auto first = transport_->ReadRef(ctx, repository, remote, ref, leased);
  if (!first) {
    // A failed read must not turn a recorded push into an unknown one, so this case only defers.
    // Any other attempt is recorded as unknown, although this call has pushed nothing yet.
    if (pushed) {
      return base::fail(diagnosticError("git_delivery_readback_deferred",
                                        "recorded Git push is awaiting independent readback", first.error()));
    }
    return recordUnknown(ctx, "readback_unavailable", attempt);
  }
  if (first->exists && base::equalFoldASCII(first->oid, attempt.requested_head_oid))
    return confirm(ctx, first->oid, attempt);
  // A recorded push is not sent again. If the ref holds another id, that id goes to confirm as
  // observed; an absent ref is a reported failure.
  if (pushed) {
    if (first->exists) return confirm(ctx, first->oid, attempt);
    return failWithEvidence(ctx, outcome("pushed_ref_absent"), attempt);
  }
  // With ab12 expected, a remote at AB12 goes on to the push, one at cd34 goes to confirm, and an
  // absent ref fails. An empty expected id skips these checks and reaches PushExact as it is.
  const std::string expected = base::toLowerASCII(attempt.expected_remote_oid);
  if (!expected.empty()) {
    if (!first->exists) return failWithEvidence(ctx, outcome("expected_ref_absent"), attempt);
    // The control plane judges a ref that moved elsewhere.
    if (!base::equalFoldASCII(first->oid, expected)) return confirm(ctx, first->oid, attempt);
  }

  auto push = transport_->PushExact(ctx, repository, remote, base::toLowerASCII(attempt.requested_head_oid), ref,
                                    expected, leased);
  if (!push) {
    // Only a refusal that classifyPushFailure recognises is reported as final, with retryable
    // false. After other errors the ref may or may not have moved, so the result is recorded as
    // unknown.
    const auto classified = classifyPushFailure(push.error());
    if (!classified) return recordUnknown(ctx, "push_result_indeterminate", attempt);
    const Outcome refused{
        classified->Code,  classified->Class, false, classified->ActionOwner, classified->ActionDescription,
        classified->Reason};
    return failWithEvidence(ctx, refused, attempt, classified->GitOutput);
  }
  // Recorded before the second read, so a failure there cannot lose the fact of the push; an
  // attempt that comes back in state "pushed" then takes the read-only path above. If recording
  // fails, its error is returned and no read follows.
  TRY(control_->RecordGitPush(ctx, {attempt.attempt_uuid, brokerUUID_, attempt.lease_uuid, "pushed", ref, "",
                                    gitEvidence({{"transport", "git"}, {"transport_result", "accepted"}})}));

  auto second = transport_->ReadRef(ctx, repository, remote, ref, leased);
  if (!second) {
    return base::fail(diagnosticError("git_delivery_readback_deferred",
                                      "exact Git push is recorded but readback is unavailable", second.error()));
  }
  // An accepted push is not taken as proof: the id the ref holds now is sent on, even if it
  // differs from the requested head.
  if (second->exists) return confirm(ctx, second->oid, attempt);
  return failWithEvidence(ctx, outcome("post_push_ref_absent"), attempt);
}

base::Result<> GitPublisher::recordUnknown(const base::Context& ctx, const std::string& code, const Attempt& attempt) {
  TRY(control_->RecordGitPush(
      ctx, {attempt.attempt_uuid, brokerUUID_, attempt.lease_uuid, "unknown", "", "",
            gitEvidence({{"transport", "git"}, {"transport_result", "indeterminate"}, {"code", code}})}));
  // A recorded unknown still comes back as an error, so PollOnce can report it. The code parameter
  // appears only in the evidence, where it tells a failed read from a failed push.
  return base::fail(
      diagnosticError("git_delivery_result_unknown", "trusted Git result is indeterminate and will be reconciled"));
}

// Passes on what was seen without comparing it to the requested head, so callers may hand in a
// different id. It names instanceUUID_, whereas push records and failures carry brokerUUID_ and
// the lease.
base::Result<> GitPublisher::confirm(const base::Context& ctx, const std::string& observed, const Attempt& attempt) {
  return control_->ConfirmGitDelivery(
      ctx, {attempt.attempt_uuid, base::toLowerASCII(observed), "git-readback", instanceUUID_,
            gitEvidence({{"transport", "git"}, {"readback", "ls-remote"}})});
}

// Never returns success. Once the report is accepted, the result is a diagnostic with the
// outcome's code; if FailGitDelivery itself fails, the caller gets that error instead.
base::Result<> GitPublisher::failWithEvidence(const base::Context& ctx, const Outcome& outcome, const Attempt& attempt,
                                              const std::string& gitOutput) {
  runnerprotocol::GitDeliveryFailInput failure;
  failure.attempt_uuid = attempt.attempt_uuid;
  failure.actor_uuid = brokerUUID_;
  failure.lease_uuid = attempt.lease_uuid;
  failure.failure_class = outcome.failureClass;
  failure.retryable = outcome.retryable;
  failure.failure_reason = outcome.reason;
  failure.required_action = {{"owner", outcome.owner}, {"description", outcome.description}};
  failure.evidence = {{"code", outcome.code}};
  if (!gitOutput.empty()) failure.evidence["git_output"] = gitOutput;
  TRY(control_->FailGitDelivery(ctx, failure));
  return base::fail(newDiagnostic(outcome.code, outcome.reason));
}

namespace {

// The outcomes reported with failWithEvidence; "" is the mapping failure,
// whose code is the registry's.
const GitPublisher::Outcome& outcome(std::string_view code) {
  // Built on the first call and kept until the program ends, so the returned references stay
  // valid.
  static const GitPublisher::Outcome kOutcomes[] = {
      {"delivery_binding_mismatch", "policy", false, "platform",
       "Retire the mismatched binding and create a new exact mapping.",
       "claimed publication does not match the private repository binding"},
      {"", "environment", true, "operator", "Repair the local repository and Git delivery mapping, then retry.",
       "trusted Git delivery mapping is unavailable"},
      {"local_ref_unavailable", "code", true, "actor",
       "Reconcile the local branch and submit a new clean Git observation.",
       "the requested local Git branch cannot be resolved"},
      {"local_head_changed", "code", true, "actor",
       "Observe the new exact head and submit a replacement publication request.",
       "the local Git branch changed after publication was requested"},
      {"git_credential_unavailable", "credential", true, "platform",
       "Repair the repository-scoped credential lease, then retry.", "trusted Git credential could not be issued"},
      {"git_credential_scope_invalid", "credential", false, "platform",
       "Retire the invalid provider binding and credential path.", "trusted Git credential failed scope validation"},
      {"pushed_ref_absent", "provider", true, "platform",
       "Reconcile the destination ref and retry exact-OID publication.",
       "the pushed Git ref is absent during independent readback"},
      {"expected_ref_absent", "provider", true, "platform",
       "Read the destination ref and submit a publication with a current lease.",
       "the expected destination Git ref is absent"},
      {"post_push_ref_absent", "provider", true, "platform",
       "Reconcile the destination ref before retrying publication.",
       "the destination Git ref is absent after a successful push"},
  };
  for (const auto& row : kOutcomes) {
    if (row.code == code) return row;
  }
  // Callers pass literals, so a miss means a row was forgotten; the process stops rather than
  // report a wrong outcome.
  std::abort();
}

}  // namespace

}  // namespace runner::delivery
