/*
 * Runs the worker operations for coding artifacts, git delivery, delivery clean-up, credentials
 * and environment builds against the loopback workflow API. A table holds one row per operation,
 * and two tests go through it: one gives the valid answer and checks what was sent, the other
 * gives a mismatching answer and checks the resulting code. The remaining tests cover what a row
 * cannot hold: exact error texts, returned records, requests refused before anything is sent,
 * strict decoding, and a workflow that fails. Rows run with an Adapter of their own, so the
 * recorded starts belong to a single call.
 */
#include "runner/controlplane/workers.h"

#include <gtest/gtest.h>

#include <functional>

#include "runnerprotocol/worker_fixtures.h"
#include "base/json.h"
#include "fakes/workflow_api.h"
#include "runner/controlplane/adapter.h"
#include "runner/controlplane/adapter_fixture.h"
#include "runner/diagnostics.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using fakes::Json;
using fakes::WorkflowScript;
namespace rp = runnerprotocol;
namespace wf = worker_fixtures;

using testkit::timedCtx;

using controlplane_fixture::Adapter;

// Encodes a protocol record through its own field table, so scripted answers and expected inputs
// use the record's real key names.
template <class T>
Json json(const T& record) {
  return base::json::toValue(record);
}

using controlplane_fixture::sorted;

// Operations return different record types; dropping the value lets them share one function
// signature. The error is passed on with its causes, which the tests inspect afterwards.
template <class T>
base::Result<> dropValue(base::Result<T> result) {
  if (!result) return base::fail(result.error());
  return {};
}

// One worker operation: its workflow, the initial data it must send, an
// answer that passes its check and one that does not (with the code).
struct Operation {
  // Used only to label failures.
  const char* name;
  const char* workflow;
  // Compared as a whole after sorting keys: order does not matter, but a missing or additional key
  // fails the test.
  Json sent;
  Json validAnswer;
  Json mismatchingAnswer;  // null: the operation has no answer check
  // Not read when mismatchingAnswer is null, since that row is skipped.
  const char* mismatchCode;
  // Takes the control plane as an argument because the Adapter for a row is created only after the
  // table has been built.
  std::function<base::Result<>(runner::controlplane::WorkflowControlPlane&)> call;
};

// Builds the rows from valid fixtures. A mismatching answer is mostly a copy of a valid one with a
// single detail changed, so the refusal points at that detail and not at a malformed record.
std::vector<Operation> operations() {
  // One reading of the clock feeds the fixtures that take a time, so a request, the artifact held
  // by the caller and the answer are all built from the same moment.
  const auto now = base::now();
  // Leaves changed at its default. The deletion-failure row cannot use this helper, because its
  // check depends on that flag.
  auto artifactAnswer = [](rp::CodingArtifact a) { return json(rp::CodingArtifactMutationOutput{.artifact = a}); };

  auto reserveInput = wf::reserveInput(now);
  auto deletedReservation = wf::reservedArtifact(now);
  // The artifact is otherwise the one reserved, so the state alone makes the answer unacceptable.
  deletedReservation.state = "deleted";
  auto prepared = wf::availableArtifact(now);
  prepared.state = "prepared";
  // The storage object is named only when the artifact is marked available, so the prepared and
  // uploading copies carry none.
  prepared.storage_object_uuid.clear();
  auto uploading = prepared;
  uploading.state = "uploading";
  auto verifying = wf::availableArtifact(now);
  // A verifying artifact also names its verifier, its lease and an expiry, so changing the state
  // alone would not describe a claim.
  verifying.state = "verifying";
  verifying.verifier_uuid = "verifier-1";
  verifying.verification_lease_uuid = "vlease-1";
  verifying.verification_expires_at = wf::at(300, now);
  auto verified = wf::availableArtifact(now);
  verified.state = "verified";
  auto deletionFailed = wf::availableArtifact(now);
  deletionFailed.state = "failed";
  deletionFailed.deletion_failure_reason = "storage refused the delete";
  // Sets changed explicitly. The valid and the mismatching answer of the deletion-failure row hold
  // the same artifact and differ only in this flag: true passes, false is refused.
  auto changedArtifact = [](rp::CodingArtifact a, bool changed) {
    return json(rp::CodingArtifactMutationOutput{.artifact = a, .changed = changed});
  };
  // Takes the artifact by value, so the caller's copy stays valid and the answer differs from it
  // only in the organization.
  auto otherOrg = [](rp::CodingArtifact a) {
    a.organization_uuid = "org-2";
    return a;
  };

  auto attemptClaim = rp::GitDeliveryClaimNextOutput{.attempt = wf::attemptWithArtifact(now), .claimed = true};
  auto unclaimedWithAttempt = attemptClaim;
  // The attempt is still there, so the answer contradicts itself: nothing claimed, yet work handed
  // over.
  unclaimedWithAttempt.claimed = false;

  auto cleanupClaim = rp::DeliveryCleanupClaimNextOutput{.task = wf::claimedTask(), .changed = true};
  auto blocked = cleanupClaim;
  // A task that reports a blocker cannot also be handed out as claimed.
  blocked.task->claim_blocker = "open delivery";
  auto completed = rp::DeliveryCleanupMutationOutput{.task = wf::completedTask(), .changed = true};
  auto completedOtherBytes = completed;
  // "absent" is one of the outcomes a request may carry, and a count of 0 fits it. The
  // acknowledgement is therefore plausible in itself and is refused for not being the one in the
  // completed task.
  completedOtherBytes.task->acknowledgement.outcome = "absent";
  completedOtherBytes.task->acknowledgement.affected_count = 0;
  auto failed = rp::DeliveryCleanupMutationOutput{.task = wf::failedTask(), .changed = true};
  auto failedStillClaimed = failed;
  // A failed task has to give up its claim; an answer that still holds one is refused.
  failedStillClaimed.task->claim_uuid = "claim-1";

  auto repositoryCredential = wf::repositoryCredential(now);
  auto wideCredential = repositoryCredential;
  // Replaces the first scope of the copy with write access. The issued credential must keep to the
  // scope that is expected, even when the rest of it matches.
  wideCredential.scope[0] = "contents:write";
  auto buildCredential = wf::buildRepositoryCredential(now);
  auto otherLeaseCredential = buildCredential;
  // Changes only the build lease, so a credential issued for another lease is refused although it
  // is otherwise the same.
  otherLeaseCredential.environment_build_lease_uuid = "blease-2";

  auto claimed = wf::claimedBuild(now);
  auto claimedByOther = claimed;
  // The request comes from builder-1, so a build claimed by builder-2 is not this caller's to work
  // on.
  claimedByOther.claimed_by_uuid = "builder-2";
  auto heartbeat = rp::EnvironmentBuildHeartbeatInput{
      .environment_build_uuid = "build-1", .builder_uuid = "builder-1", .lease_uuid = "blease-1", .phase = "preparing"};
  auto preparing = claimed;
  // The status in the answer has to follow the phase in the heartbeat. With phase "preparing", a
  // build in status preparing passes, and one still in status claimed is refused.
  preparing.status = "preparing";
  auto published = wf::publishedBuild(now);
  auto publishedSecondImage = published;
  // The published image must be the one the request named; another well-formed digest does not
  // pass.
  publishedSecondImage.image_digest = wf::oci('8');
  auto ready = wf::readyBuild(now);
  auto readyWithLease = ready;
  // A ready build no longer holds a lease, so putting one back breaks the answer.
  readyWithLease.lease_uuid = "blease-1";
  // Starts from the ready build because that one already has no lease, which leaves only the
  // status to change.
  auto failedBuild = ready;
  failedBuild.status = "failed";
  auto blockedBuild = failedBuild;
  // Blocked is a different end from failed, and this request accepts only the latter.
  blockedBuild.status = "blocked";

  // The artifacts as the caller held them before the call. The control plane compares the answer
  // with them, so they must come from the same fixtures as the valid answers.
  const auto frozenReserved = wf::reservedArtifact(now);
  const auto frozenAvailable = wf::availableArtifact(now);
  // A JSON null, which the mismatch test skips. It is not the same as Json::object(), which serves
  // as a real, empty answer in some rows.
  const Json none = nullptr;

  // The calls run after this function has returned, so lambdas that need its locals capture them
  // by copy; a reference would dangle. The others build their input when called and capture
  // nothing.
  return {
      {"ReserveCodingArtifact", "ticket.coding-artifact.reserve", json(reserveInput),
       artifactAnswer(wf::reservedArtifact(now)), artifactAnswer(deletedReservation),
       "coding_artifact_reserve_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.ReserveCodingArtifact(timedCtx(), reserveInput)); }},
      {"PrepareCodingArtifact", "ticket.coding-artifact.prepare", json(wf::prepareInput()), artifactAnswer(prepared),
       artifactAnswer(otherOrg(prepared)), "coding_artifact_prepare_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.PrepareCodingArtifact(timedCtx(), wf::prepareInput(), frozenReserved)); }},
      {"StartCodingArtifactUpload", "ticket.coding-artifact.upload-start", Json{{"artifact_uuid", "artifact-1"}},
       artifactAnswer(uploading), artifactAnswer(prepared), "coding_artifact_upload_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.StartCodingArtifactUpload(timedCtx(), prepared)); }},
      {"MarkCodingArtifactAvailable", "ticket.coding-artifact.available",
       Json{{"artifact_uuid", "artifact-1"}, {"storage_object_uuid", "object-1"}}, artifactAnswer(frozenAvailable),
       artifactAnswer(uploading), "coding_artifact_available_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.MarkCodingArtifactAvailable(timedCtx(), uploading, "object-1")); }},
      {"ClaimCodingArtifactVerification", "ticket.coding-artifact.verification-claim", json(wf::verificationClaim()),
       artifactAnswer(verifying), artifactAnswer(otherOrg(verifying)),
       "coding_artifact_verification_claim_contract_mismatch",
       [=](auto& cp) {
         // The artifact goes in next to the claim, because the claim is checked against it before
         // sending and the answer is checked against it afterwards.
         return dropValue(cp.ClaimCodingArtifactVerification(timedCtx(), frozenAvailable, wf::verificationClaim()));
       }},
      {"CompleteCodingArtifactVerification", "ticket.coding-artifact.verification-complete",
       json(wf::verificationComplete()), artifactAnswer(verified), artifactAnswer(verifying),
       "coding_artifact_verification_complete_contract_mismatch",
       [=](auto& cp) {
         // The reference is the available artifact, not the verifying one: the check needs its
         // identity, while the state is expected to have moved on to verified.
         return dropValue(cp.CompleteCodingArtifactVerification(timedCtx(), frozenAvailable, wf::verificationComplete()));
       }},
      {"ClaimCodingArtifactDeletion", "ticket.coding-artifact.deletion-claim", json(wf::deletionClaim()),
       json(rp::CodingArtifactDeletionClaimOutput{.artifact = wf::deletionPendingArtifact(now), .claimed = true}),
       json(rp::CodingArtifactDeletionClaimOutput{.artifact = frozenAvailable, .claimed = true}),
       "coding_artifact_deletion_claim_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.ClaimCodingArtifactDeletion(timedCtx(), wf::deletionClaim())); }},
      {"CompleteCodingArtifactDeletion", "ticket.coding-artifact.deletion-complete", json(wf::deletionComplete()),
       artifactAnswer(wf::deletedArtifact(now)), artifactAnswer(frozenAvailable),
       "coding_artifact_deletion_complete_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.CompleteCodingArtifactDeletion(timedCtx(), wf::deletionComplete())); }},
      {"FailCodingArtifactDeletion", "ticket.coding-artifact.deletion-fail", json(wf::deletionFail()),
       changedArtifact(deletionFailed, true), changedArtifact(deletionFailed, false),
       "coding_artifact_deletion_fail_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.FailCodingArtifactDeletion(timedCtx(), wf::deletionFail())); }},
      {"ClaimGitDelivery", "ticket.git-delivery.claim-next", json(wf::gitClaim()), json(attemptClaim),
       json(unclaimedWithAttempt), "git_delivery_claim_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.ClaimGitDelivery(timedCtx(), wf::gitClaim())); }},
      {"RecordGitPush", "ticket.git-delivery.push-record",
       Json{{"attempt_uuid", "attempt-1"},
            {"broker_uuid", "broker-1"},
            {"lease_uuid", "glease-1"},
            {"outcome", "pushed"}},
       Json::object(), none, "",
       [](auto& cp) {
         // This call already returns a result without a value, as do ConfirmGitDelivery and
         // FailGitDelivery, so dropValue is not needed.
         return cp.RecordGitPush(
             timedCtx(),
             {.attempt_uuid = "attempt-1", .broker_uuid = "broker-1", .lease_uuid = "glease-1", .outcome = "pushed"});
       }},
      {"ConfirmGitDelivery", "ticket.git-delivery.publish-confirm",
       Json{{"attempt_uuid", "attempt-1"},
            {"observed_remote_oid", wf::kHead40},
            {"verifier_type", "git-readback"},
            {"verifier_uuid", "instance-1"}},
       Json::object(), none, "",
       [](auto& cp) {
         return cp.ConfirmGitDelivery(timedCtx(), {.attempt_uuid = "attempt-1",
                                              .observed_remote_oid = wf::kHead40,
                                              .verifier_type = "git-readback",
                                              .verifier_uuid = "instance-1"});
       }},
      {"FailGitDelivery", "ticket.git-delivery.fail",
       Json{{"attempt_uuid", "attempt-1"},
            {"actor_uuid", "broker-1"},
            {"failure_class", "rejected"},
            {"retryable", false},
            {"failure_reason", "remote moved"},
            {"required_action", Json::object()}},
       Json::object(), none, "",
       [](auto& cp) {
         // The call sets neither retryable nor required_action, yet the expected data has both, as
         // false and an empty object. Defaults must be sent here, not left out.
         return cp.FailGitDelivery(timedCtx(), {.attempt_uuid = "attempt-1",
                                           .actor_uuid = "broker-1",
                                           .failure_class = "rejected",
                                           .failure_reason = "remote moved"});
       }},
      {"IssueGitCredential", "github.git.credential-lease",
       Json{{"attempt_uuid", "attempt-1"}, {"broker_uuid", "broker-1"}, {"lease_uuid", "glease-1"}},
       json(wf::gitCredential(now)), none, "",
       [](auto& cp) {
         // The provider is set here but missing from the expected data: it is checked locally and
         // not sent to the workflow.
         return dropValue(cp.IssueGitCredential(
             timedCtx(),
             {.attempt_uuid = "attempt-1", .broker_uuid = "broker-1", .lease_uuid = "glease-1", .provider = "github"}));
       }},
      {"ClaimDeliveryCleanup", "ticket.software-delivery.cleanup-claim-next", json(wf::cleanupClaim()),
       json(cleanupClaim), json(blocked), "delivery_cleanup_claim_contract_mismatch",
       [](auto& cp) { return dropValue(cp.ClaimDeliveryCleanup(timedCtx(), wf::cleanupClaim())); }},
      {"CompleteDeliveryCleanup", "ticket.software-delivery.cleanup-complete", json(wf::cleanupComplete()),
       json(completed), json(completedOtherBytes), "delivery_cleanup_completion_contract_mismatch",
       [](auto& cp) { return dropValue(cp.CompleteDeliveryCleanup(timedCtx(), wf::cleanupComplete())); }},
      {"FailDeliveryCleanup", "ticket.software-delivery.cleanup-fail", json(wf::cleanupFail()), json(failed),
       json(failedStillClaimed), "delivery_cleanup_failure_contract_mismatch",
       [](auto& cp) { return dropValue(cp.FailDeliveryCleanup(timedCtx(), wf::cleanupFail())); }},
      {"IssueCleanupCredential", "github.git.cleanup-credential-lease",
       Json{{"cleanup_task_uuid", "task-1"},
            {"claim_uuid", "claim-1"},
            {"broker_uuid", "broker-1"},
            {"binding_uuid", "binding-1"}},
       json(wf::cleanupCredential(now)), none, "",
       [](auto& cp) {
         // As with the delivery credential, the provider serves the local check and must not show
         // up in the initial data.
         return dropValue(cp.IssueCleanupCredential(timedCtx(), {.cleanup_task_uuid = "task-1",
                                                            .claim_uuid = "claim-1",
                                                            .broker_uuid = "broker-1",
                                                            .binding_uuid = "binding-1",
                                                            .provider = "github"}));
       }},
      {"IssueRepositoryCredential", "github.git.repository-credential-lease",
       // organization_uuid is checked but never sent.
       Json{{"runner_execution_uuid", "execution-1"},
            {"runner_instance_uuid", "instance-1"},
            {"workspace_lease_uuid", "lease-1"},
            {"repository_uuid", "repo-1"}},
       json(repositoryCredential), json(wideCredential), "repository_credential_contract_mismatch",
       [](auto& cp) { return dropValue(cp.IssueRepositoryCredential(timedCtx(), wf::repositoryLease())); }},
      {"IssueEnvironmentBuildRepositoryCredential", "github.git.repository-credential-lease",
       json(wf::buildRepositoryLease()), json(buildCredential), json(otherLeaseCredential),
       "environment_build_repository_credential_contract_mismatch",
       [](auto& cp) {
         // Shares its workflow name with IssueRepositoryCredential. The two differ in the data
         // they send and in the code for a bad answer, so the name alone does not tell them apart.
         return dropValue(cp.IssueEnvironmentBuildRepositoryCredential(timedCtx(), wf::buildRepositoryLease()));
       }},
      {"ClaimEnvironmentBuild", "runner.environment-build.claim", json(wf::buildClaim()), json(claimed),
       json(claimedByOther), "environment_build_claim_contract_mismatch",
       [](auto& cp) { return dropValue(cp.ClaimEnvironmentBuild(timedCtx(), wf::buildClaim())); }},
      {"HeartbeatEnvironmentBuild", "runner.environment-build.heartbeat", json(heartbeat), json(preparing),
       json(claimed), "environment_build_heartbeat_contract_mismatch",
       [=](auto& cp) { return dropValue(cp.HeartbeatEnvironmentBuild(timedCtx(), heartbeat)); }},
      {"PublishEnvironmentBuild", "runner.environment-build.publish", json(wf::buildPublish()), json(published),
       json(publishedSecondImage), "environment_build_publish_contract_mismatch",
       [](auto& cp) { return dropValue(cp.PublishEnvironmentBuild(timedCtx(), wf::buildPublish())); }},
      {"VerifyEnvironmentBuild", "runner.environment-build.verify", json(wf::buildVerify()), json(ready),
       json(readyWithLease), "environment_build_verify_contract_mismatch",
       [](auto& cp) { return dropValue(cp.VerifyEnvironmentBuild(timedCtx(), wf::buildVerify())); }},
      {"FailEnvironmentBuild", "runner.environment-build.fail", json(wf::buildFail()), json(failedBuild),
       json(blockedBuild), "environment_build_fail_contract_mismatch",
       [](auto& cp) { return dropValue(cp.FailEnvironmentBuild(timedCtx(), wf::buildFail())); }},
  };
}

TEST(WorkerOperations, EachRunsItsWorkflowWithItsInput) {
  for (const auto& op : operations()) {
    // A new fake for each row makes the count of exactly one start below meaningful, and keeps
    // scripts from leaking between rows that share a workflow.
    Adapter a;
    a.api.script(op.workflow, WorkflowScript::completed(op.validAnswer));
    const auto result = op.call(a.cp);
    EXPECT_TRUE(result) << op.name << ": " << (result ? "" : result.error().text());
    const auto starts = a.api.starts();
    ASSERT_EQ(starts.size(), 1u) << op.name;
    EXPECT_EQ(starts[0].workflowType, op.workflow) << op.name;
    EXPECT_EQ(starts[0].triggeredBy, "sabrel:runner-v1") << op.name;
    // Both sides are put in the same key order first, so this checks content only.
    EXPECT_EQ(sorted(starts[0].initialData), sorted(op.sent)) << op.name;
  }
}

TEST(WorkerOperations, AnswerFailingItsCheckGivesTheOperationsCode) {
  for (const auto& op : operations()) {
    // Rows without an answer check have nothing to get wrong here.
    if (op.mismatchingAnswer.is_null()) continue;
    Adapter a;
    a.api.script(op.workflow, WorkflowScript::completed(op.mismatchingAnswer));
    const auto result = op.call(a.cp);
    ASSERT_FALSE(result) << op.name;
    EXPECT_EQ(runner::diagnosticCode(result.error()), op.mismatchCode) << op.name;
    // The operation's code wraps exactly one cause, so the specific reason stays reachable without
    // being mixed into the coded summary.
    ASSERT_EQ(result.error().causes().size(), 1u) << op.name;
    EXPECT_TRUE(result.error().causes()[0].causes().empty()) << op.name << ": the cause is the validator's flat error";
  }
}

TEST(WorkerOperations, MismatchTextsAndReturnedRecords) {
  Adapter a;
  const auto now = base::now();
  auto prepared = wf::availableArtifact(now);
  prepared.state = "prepared";
  prepared.storage_object_uuid.clear();
  // Forty characters is the length of a SHA-1 object id in hex, so the value is well formed. It is
  // refused because it differs from the reserved artifact, as the cause text below confirms.
  prepared.base_oid = std::string(40, '9');
  a.api.script("ticket.coding-artifact.prepare",
               WorkflowScript::completed(json(rp::CodingArtifactMutationOutput{.artifact = prepared})));
  const auto mismatch = a.cp.PrepareCodingArtifact(timedCtx(), wf::prepareInput(), wf::reservedArtifact(now));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "coding_artifact_prepare_contract_mismatch: prepared coding artifact failed protocol validation");
  // The caller-facing text says only that validation failed; which check failed is found in the
  // cause.
  EXPECT_EQ(mismatch.error().causes()[0].text(), "prepared coding artifact response does not match frozen identity");

  // A valid answer hands back the answer's artifact; a deletion claim the
  // whole answer.
  a.api.script(
      "ticket.coding-artifact.available",
      WorkflowScript::completed(json(rp::CodingArtifactMutationOutput{.artifact = wf::availableArtifact(now)})));
  // The input has another state and no storage object, so state "available" in the result shows
  // that the record comes from the answer and is not the input handed back.
  auto uploading = wf::availableArtifact(now);
  uploading.state = "uploading";
  uploading.storage_object_uuid.clear();
  const auto available = a.cp.MarkCodingArtifactAvailable(timedCtx(), uploading, "object-1");
  ASSERT_TRUE(available) << available.error().text();
  EXPECT_EQ(available->state, "available");
  EXPECT_EQ(available->storage_object_uuid, "object-1");
  // Finding nothing to delete is a success, not an error, and the answer then has no artifact.
  // Callers must look at claimed before they use one.
  a.api.script("ticket.coding-artifact.deletion-claim", WorkflowScript::completed({{"claimed", false}}));
  const auto nothing = a.cp.ClaimCodingArtifactDeletion(timedCtx(), wf::deletionClaim());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->claimed);
}

// No workflow is scripted, and one Adapter serves the whole test, so the single check at the end
// covers all the refused calls.
TEST(WorkerOperations, GatesSendNothing) {
  Adapter a;
  // Validate refuses a provider that is not exactly "github" before the gate.
  const auto provider = a.cp.IssueGitCredential(
      timedCtx(), {.attempt_uuid = "attempt-1", .broker_uuid = "broker-1", .lease_uuid = "glease-1", .provider = "GitHub"});
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().text(), "unsupported credential provider \"GitHub\"");

  auto otherArtifact = wf::verificationClaim();
  // The artifact passed alongside is artifact-1, so the claim names a different one and is refused
  // before a workflow starts.
  otherArtifact.artifact_uuid = "artifact-2";
  const auto claim = a.cp.ClaimCodingArtifactVerification(timedCtx(), wf::availableArtifact(), otherArtifact);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().text(), "coding artifact verification claim identity is invalid");
  auto otherCompletion = wf::verificationComplete();
  // The completion has the same gate as the claim but its own text, so the two are checked
  // separately.
  otherCompletion.artifact_uuid = "artifact-2";
  const auto complete = a.cp.CompleteCodingArtifactVerification(timedCtx(), wf::availableArtifact(), otherCompletion);
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().text(), "coding artifact verification completion identity is invalid");

  // Outside delivery clean-up an invalid request is the validator's plain error.
  auto gitClaim = wf::gitClaim();
  // One second above the upper bound of 900.
  gitClaim.lease_seconds = 901;
  const auto plain = a.cp.ClaimGitDelivery(timedCtx(), gitClaim);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "lease_seconds must be between 30 and 900");
  // Without a wrapper there is no specific code, so callers see the general one.
  EXPECT_EQ(runner::diagnosticCode(plain.error()), "runner_error");

  // A clean-up request that fails its local check: text is the coded summary around the failure,
  // cause the validator's own message.
  struct Coded {
    const char* name;
    std::function<base::Result<>()> call;
    std::string text;
    std::string cause;
  };
  auto badClaim = wf::cleanupClaim();
  badClaim.control_token = "short";
  auto badComplete = wf::cleanupComplete();
  badComplete.acknowledgement.outcome = "gone";
  auto badFail = wf::cleanupFail();
  // The text is short; it is the line break that makes it unacceptable, although the message
  // speaks of a bound.
  badFail.failure_reason = "two\nlines";
  // The lambdas capture by reference, which works because they are called before this test's
  // locals go away.
  const Coded coded[] = {
      {"claim", [&] { return dropValue(a.cp.ClaimDeliveryCleanup(timedCtx(), badClaim)); },
       "delivery_cleanup_claim_invalid: delivery cleanup claim failed protocol validation",
       "runner control token is invalid"},
      {"complete", [&] { return dropValue(a.cp.CompleteDeliveryCleanup(timedCtx(), badComplete)); },
       "delivery_cleanup_completion_invalid: delivery cleanup completion failed protocol validation",
       "cleanup outcome must be absent, deleted, or minimized"},
      {"fail", [&] { return dropValue(a.cp.FailDeliveryCleanup(timedCtx(), badFail)); },
       "delivery_cleanup_failure_invalid: delivery cleanup failure failed protocol validation",
       "cleanup failure evidence exceeds its bound"},
      {"credential",
       [&] {
         return dropValue(a.cp.IssueCleanupCredential(timedCtx(), {.cleanup_task_uuid = "task-1",
                                                              .claim_uuid = "claim-1",
                                                              .broker_uuid = "broker-1",
                                                              .binding_uuid = "binding-1",
                                                              .provider = "gitlab"}));
       },
       "cleanup_credential_request_invalid: published-ref cleanup credential request failed protocol validation",
       "unsupported cleanup credential provider \"gitlab\""},
  };
  // Both layers are compared in full, so a validator message that moved into the summary, or got
  // lost, would fail the row.
  for (const auto& c : coded) {
    const auto result = c.call();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
    ASSERT_EQ(result.error().causes().size(), 1u) << c.name;
    EXPECT_EQ(result.error().causes()[0].text(), c.cause) << c.name;
  }
  // Must stay last. An error returned to the caller does not by itself prove that nothing was
  // sent; the empty list does.
  EXPECT_TRUE(a.api.starts().empty());
}

TEST(WorkerOperations, OnlyDeliveryCleanupDecodesStrictly) {
  Adapter a;
  const auto now = base::now();
  Json claimAnswer = json(rp::DeliveryCleanupClaimNextOutput{.task = wf::claimedTask(), .changed = true});
  // The answer is otherwise valid, so the unknown key inside the task is the only thing that can
  // make it fail. It sits one level down to show that strictness reaches nested records.
  claimAnswer["task"]["extra"] = "x";
  a.api.script("ticket.software-delivery.cleanup-claim-next", WorkflowScript::completed(claimAnswer));
  const auto strict = a.cp.ClaimDeliveryCleanup(timedCtx(), wf::cleanupClaim());
  ASSERT_FALSE(strict);
  EXPECT_EQ(runner::diagnosticCode(strict.error()), "control_response_invalid");

  // Metadata keys go before the strict decode.
  claimAnswer["task"].erase("extra");
  // The same answer is used again without the unknown key. Metadata is added both in the task and
  // at the top, since either would be refused if it reached the strict decoder.
  claimAnswer["task"]["_trace"] = "t-1";
  claimAnswer["_meta"] = {{"run", 1}};
  a.api.script("ticket.software-delivery.cleanup-claim-next", WorkflowScript::completed(claimAnswer));
  EXPECT_TRUE(a.cp.ClaimDeliveryCleanup(timedCtx(), wf::cleanupClaim()));

  Json artifactAnswer = json(rp::CodingArtifactMutationOutput{.artifact = wf::reservedArtifact(now)});
  // Unknown keys at both levels are ignored here, because the artifact operations decode
  // leniently. An answer that gains fields keeps working for them but not for delivery clean-up.
  artifactAnswer["artifact"]["extra"] = "x";
  artifactAnswer["extra"] = "x";
  a.api.script("ticket.coding-artifact.reserve", WorkflowScript::completed(artifactAnswer));
  const auto lenient = a.cp.ReserveCodingArtifact(timedCtx(), wf::reserveInput(now));
  EXPECT_TRUE(lenient) << lenient.error().text();
}

// When the workflow itself fails there is no answer to check, so the error keeps the general
// rejected code with the workflow's reason, and no operation-specific code is put around it.
TEST(WorkerOperations, RefusedWorkflowKeepsTheMechanismsCode) {
  Adapter a;
  a.api.script("ticket.git-delivery.push-record", WorkflowScript::failed("delivery lease expired"));
  // The broker and lease uuids are left unset, and the request still goes out: the refusal below
  // carries the workflow's reason, not a local validation message.
  const auto refused = a.cp.RecordGitPush(timedCtx(), {.attempt_uuid = "attempt-1", .outcome = "pushed"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "control_plane_rejected: control-plane workflow failed: delivery lease expired");
}

}  // namespace
