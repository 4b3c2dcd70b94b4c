/*
 * Checks the claim, completion, failure and credential steps of delivery cleanup. A worker claims
 * a task for one kind of owner and then reports an acknowledgement or a failure, and the answers
 * are compared with the request that led to them. The rules depend on the owner: workspace cleanup
 * needs a worktree and a matching executor, while published_ref needs a binding and a remote
 * target ref. The checkRows tables pair edits of a valid base with the expected error text, empty
 * for acceptance; credentials are also judged against the claimed task and the clock.
 */
#include "runnerprotocol/delivery_cleanup.h"

#include <gtest/gtest.h>

#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using testkit::checkRows;
using testkit::errorText;

TEST(DeliveryCleanupRules, OwnerAndOpaqueIdentifiers) {
  for (const char* owner : {"local_ref", "workspace", "published_ref", "outbox"}) {
    EXPECT_EQ(errorText(validateCleanupOwner(owner)), "") << owner;
  }
  EXPECT_EQ(errorText(validateCleanupOwner("Workspace")), "unsupported delivery cleanup owner \"Workspace\"");
  // Identifiers are accepted up to 255 bytes; a leading space or a trailing line feed is refused
  // and not trimmed away.
  EXPECT_EQ(errorText(validateCleanupOpaque("claim_uuid", std::string(255, 'c'))), "");
  EXPECT_EQ(errorText(validateCleanupOpaque("claim_uuid", std::string(256, 'c'))), "claim_uuid is invalid");
  EXPECT_EQ(errorText(validateCleanupOpaque("claim_uuid", " claim-1")), "claim_uuid is invalid");
  EXPECT_EQ(errorText(validateCleanupOpaque("claim_uuid", "claim-1\n")), "claim_uuid is invalid");
}

TEST(DeliveryCleanupClaim, RequestRules) {
  // The control token takes 32 to 256 bytes, both ends included. Space, tab and NUL are refused
  // inside it, yet an escape byte and non-ASCII bytes pass, so a token must not be taken for
  // printable text. The lease range of 30 to 3600 seconds is wider than the 900-second limit on
  // coding artifact leases.
  checkRows<DeliveryCleanupClaimNextInput>(
      cleanupClaim(),
      {
          {"valid", [](auto&) {}, ""},
          {"owner", [](auto& r) { r.owner = "branch"; }, "unsupported delivery cleanup owner \"branch\""},
          {"worker", [](auto& r) { r.worker_uuid.clear(); }, "worker_uuid is invalid"},
          {"key", [](auto& r) { r.idempotency_key = "k k"; }, "idempotency_key is invalid"},
          {"token of 31 bytes", [](auto& r) { r.control_token = std::string(31, 't'); },
           "runner control token is invalid"},
          {"token of 32 bytes", [](auto& r) { r.control_token = std::string(32, 't'); }, ""},
          {"token of 256 bytes", [](auto& r) { r.control_token = std::string(256, 't'); }, ""},
          {"token of 257 bytes", [](auto& r) { r.control_token = std::string(257, 't'); },
           "runner control token is invalid"},
          {"token with space", [](auto& r) { r.control_token[5] = ' '; }, "runner control token is invalid"},
          {"token with tab", [](auto& r) { r.control_token[5] = '\t'; }, "runner control token is invalid"},
          {"token with NUL", [](auto& r) { r.control_token[5] = '\0'; }, "runner control token is invalid"},
          {"token with other control and non-ASCII", [](auto& r) { r.control_token += "\x1b\u00e9"; }, ""},
          {"3600 seconds", [](auto& r) { r.lease_seconds = 3600; }, ""},
          {"3601 seconds", [](auto& r) { r.lease_seconds = 3601; },
           "cleanup lease_seconds must be between 30 and 3600"},
          {"29 seconds", [](auto& r) { r.lease_seconds = 29; }, "cleanup lease_seconds must be between 30 and 3600"},
          {"binding key on workspace", [](auto& r) { r.broker_binding_key = "key-1"; },
           "broker_binding_key is only valid for published ref cleanup"},
      },
      [](const auto& r) { return r.Validate(); });
  EXPECT_EQ(errorText(cleanupClaim("published_ref").Validate()), "");
  // The broker binding key is tied to the owner both ways: workspace must not have one, as the
  // table shows, and published_ref must, as clearing it here shows.
  auto published = cleanupClaim("published_ref");
  published.broker_binding_key.clear();
  EXPECT_EQ(errorText(published.Validate()), "broker_binding_key is invalid");
}

TEST(DeliveryCleanupClaim, AnswerIsAnOwnedClaimOfAValidTarget) {
  const auto request = cleanupClaim();
  // A claim counts as owned when it has a claim id, names the requesting worker and has no
  // blocker. Its target must also fit the owner: a workspace target names the same executor and a
  // worktree, and has no target_ref, since that belongs to remote cleanup. A known owner other
  // than the requested one, such as local_ref, gives a different error from an unknown one, such
  // as disk.
  checkRows<DeliveryCleanupClaimNextOutput>(
      {.task = claimedTask(), .changed = true},
      {
          {"claimed", [](auto&) {}, ""},
          {"no work",
           [](auto& o) {
             // An empty answer is valid only with changed false, so both members are edited; the
             // next row clears the task alone and fails.
             o.task.reset();
             o.changed = false;
           },
           ""},
          {"no task but changed", [](auto& o) { o.task.reset(); }, "empty cleanup claim cannot report changed"},
          {"other owner", [](auto& o) { o.task->owner = "local_ref"; }, "cleanup task owner changed"},
          {"unknown owner", [](auto& o) { o.task->owner = "disk"; }, "unsupported delivery cleanup owner \"disk\""},
          {"organization", [](auto& o) { o.task->organization_uuid = ""; }, "organization_uuid is invalid"},
          {"blocked", [](auto& o) { o.task->claim_blocker = "delivery still open"; },
           "cleanup claim response is not an owned claim"},
          {"claimed by another", [](auto& o) { o.task->claimed_by_uuid = "instance-2"; },
           "cleanup claim response is not an owned claim"},
          {"no claim id", [](auto& o) { o.task->claim_uuid.clear(); }, "cleanup claim response is not an owned claim"},
          {"no target", [](auto& o) { o.task->target.reset(); }, "delivery cleanup claim requires a target"},
          {"another executor's worktree", [](auto& o) { o.task->target->executor_uuid = "instance-2"; },
           "cleanup target executor does not match worker"},
          {"workspace with target ref", [](auto& o) { o.task->target->target_ref = "refs/heads/x"; },
           "runner-local cleanup target contains remote identity"},
          {"workspace without worktree", [](auto& o) { o.task->target->worktree_uuid.clear(); },
           "worktree_uuid is invalid"},
          {"branch", [](auto& o) { o.task->target->branch_ref = "main"; }, "cleanup target branch_ref is invalid"},
          {"expected oid", [](auto& o) { o.task->target->expected_oid.clear(); },
           "cleanup target expected_oid is invalid"},
      },
      [&](const auto& o) { return o.Validate(request); });

  const auto publishedRequest = cleanupClaim("published_ref");
  // A published target turns the local rules round: a binding is needed and a worktree id is
  // refused. The target ref must also differ from the branch ref, so copying one into the other
  // fails.
  checkRows<DeliveryCleanupClaimNextOutput>(
      {.task = claimedTask("published_ref"), .changed = true},
      {
          {"claimed", [](auto&) {}, ""},
          {"target ref equals branch", [](auto& o) { o.task->target->target_ref = o.task->target->branch_ref; },
           "published cleanup target_ref is invalid"},
          {"local affinity", [](auto& o) { o.task->target->worktree_uuid = "worktree-1"; },
           "published cleanup target contains local affinity"},
          {"no binding", [](auto& o) { o.task->target->binding_uuid.clear(); }, "binding_uuid is invalid"},
      },
      [&](const auto& o) { return o.Validate(publishedRequest); });
}

TEST(DeliveryCleanupAcknowledgement, OutcomesAndBounds) {
  struct Case {
    DeliveryCleanupAcknowledgement ack;
    std::string want;
  };
  // The two numbers are affected resources and reclaimed bytes. The outcome limits them: absent
  // allows 0 and 0, deleted exactly 1 and 0, minimized at least 1 resource. That is why deleted
  // with 1 resource and 10 bytes fails, although the message speaks only of the resource. One over
  // 1000000000 resources or 1000000000000000 bytes is refused. The tombstone digest may be empty
  // or in the form hex() gives, but not in the form oci() gives.
  const Case cases[] = {
      {{"absent", 0, 0, ""}, ""},
      {{"absent", 0, 1, ""}, "absent cleanup must affect zero resources or bytes"},
      {{"deleted", 1, 0, hex('e')}, ""},
      {{"deleted", 2, 0, ""}, "deleted cleanup must affect one resource"},
      {{"deleted", 1, 10, ""}, "deleted cleanup must affect one resource"},
      {{"minimized", 3, 1000000000000000, ""}, ""},
      {{"minimized", 0, 0, ""}, "minimized cleanup must affect at least one resource"},
      {{"minimized", 1000000001, 0, ""}, "cleanup affected_count exceeds its bound"},
      {{"minimized", 1, 1000000000000001, ""}, "cleanup bytes_reclaimed exceeds its bound"},
      {{"removed", 1, 0, ""}, "cleanup outcome must be absent, deleted, or minimized"},
      {{"absent", 0, 0, oci('e')}, "cleanup tombstone digest is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.ack.Validate()), c.want) << c.ack.outcome;

  // Both values satisfy the count rules; the owner then narrows the outcomes. Workspaces and refs
  // can be deleted but not minimized, and an outbox can be minimized but not deleted. An unknown
  // owner is refused whatever the outcome would otherwise allow.
  const DeliveryCleanupAcknowledgement deleted{"deleted", 1, 0, ""};
  const DeliveryCleanupAcknowledgement minimized{"minimized", 4, 0, ""};
  EXPECT_EQ(errorText(deleted.validateForOwner("workspace")), "");
  EXPECT_EQ(errorText(minimized.validateForOwner("local_ref")), "git cleanup must be absent or deleted");
  EXPECT_EQ(errorText(minimized.validateForOwner("published_ref")), "published ref cleanup must be absent or deleted");
  EXPECT_EQ(errorText(deleted.validateForOwner("outbox")), "outbox cleanup must be absent or minimized");
  EXPECT_EQ(errorText(minimized.validateForOwner("outbox")), "");
  EXPECT_EQ(errorText(deleted.validateForOwner("disk")), "unsupported delivery cleanup owner \"disk\"");
}

TEST(DeliveryCleanupCompletion, RequestAndExactEvidence) {
  checkRows<DeliveryCleanupCompleteInput>(
      cleanupComplete(),
      {
          {"valid", [](auto&) {}, ""},
          {"claim", [](auto& r) { r.claim_uuid.clear(); }, "claim_uuid is invalid"},
          {"token", [](auto& r) { r.control_token = "short"; }, "runner control token is invalid"},
          {"acknowledgement", [](auto& r) { r.acknowledgement.affected_count = 2; },
           "deleted cleanup must affect one resource"},
          // The request has no owner: an outbox-only outcome passes here.
          {"minimized",
           [](auto& r) {
             // The owner is known only from the task in the answer, so ValidateCompleted applies
             // the owner rule, as the outbox row in the next table shows.
             r.acknowledgement = {"minimized", 2, 0, ""};
           },
           ""},
      },
      [](const auto& r) { return r.Validate(); });

  const auto request = cleanupComplete();
  // The answer is checked for sense in itself before it is compared with the request. With the
  // owner set to outbox, the outcome deleted breaks the owner rule, and one extra byte breaks the
  // count rule, so neither row reports changed evidence. A different tombstone, claim id or state
  // is well formed by itself and is caught by the comparison.
  checkRows<DeliveryCleanupMutationOutput>(
      {.task = completedTask(), .changed = true},
      {
          {"valid", [](auto&) {}, ""},
          {"no task", [](auto& o) { o.task.reset(); }, "cleanup completion requires a task"},
          {"outbox task reads deleted", [](auto& o) { o.task->owner = "outbox"; },
           "outbox cleanup must be absent or minimized"},
          {"one byte more", [](auto& o) { o.task->acknowledgement.bytes_reclaimed = 1; },
           "deleted cleanup must affect one resource"},
          {"other tombstone", [](auto& o) { o.task->acknowledgement.tombstone_digest = hex('f'); },
           "cleanup completion response changed exact evidence"},
          {"other claim", [](auto& o) { o.task->completion_claim_uuid = "claim-2"; },
           "cleanup completion response changed exact evidence"},
          {"still claimed", [](auto& o) { o.task->state = "claimed"; },
           "cleanup completion response changed exact evidence"},
      },
      [&](const auto& o) { return o.ValidateCompleted(request); });

  // Bytes differing by one in a minimized outbox clean-up.
  auto outboxRequest = request;
  // A minimized outcome may report bytes, so 2048 and 2049 are both within bounds and only the
  // comparison with the request can tell them apart.
  outboxRequest.acknowledgement = {"minimized", 5, 2048, ""};
  DeliveryCleanupMutationOutput outbox{.task = completedTask("outbox")};
  outbox.task->acknowledgement = {"minimized", 5, 2049, ""};
  EXPECT_EQ(errorText(outbox.ValidateCompleted(outboxRequest)), "cleanup completion response changed exact evidence");
}

TEST(DeliveryCleanupFailure, RequestAndAnswer) {
  // The diagnostic code faces two limits: the identifier rule, which allows 255 bytes, and a
  // tighter one of 128. A code of 129 bytes therefore gets the evidence message and not the
  // identifier one. The reason takes up to 2000 bytes and must be a single line that is not blank.
  checkRows<DeliveryCleanupFailInput>(
      cleanupFail(),
      {
          {"valid", [](auto&) {}, ""},
          {"code", [](auto& r) { r.diagnostic_code = "bad code"; }, "diagnostic_code is invalid"},
          {"code of 128 bytes", [](auto& r) { r.diagnostic_code = std::string(128, 'c'); }, ""},
          {"code of 129 bytes", [](auto& r) { r.diagnostic_code = std::string(129, 'c'); },
           "cleanup failure evidence exceeds its bound"},
          {"reason with line break", [](auto& r) { r.failure_reason = "a\nb"; },
           "cleanup failure evidence exceeds its bound"},
          {"blank reason", [](auto& r) { r.failure_reason = "  "; }, "cleanup failure evidence exceeds its bound"},
          {"reason of 2000 bytes", [](auto& r) { r.failure_reason = std::string(2000, 'r'); }, ""},
          {"reason of 2001 bytes", [](auto& r) { r.failure_reason = std::string(2001, 'r'); },
           "cleanup failure evidence exceeds its bound"},
          {"token checked last", [](auto& r) { r.control_token.clear(); }, "runner control token is invalid"},
      },
      [](const auto& r) { return r.Validate(); });

  const auto request = cleanupFail();
  // A failed task must have released its claim, so a claim id left in the answer is refused, just
  // as a changed diagnostic code is.
  checkRows<DeliveryCleanupMutationOutput>(
      {.task = failedTask(), .changed = true},
      {
          {"valid", [](auto&) {}, ""},
          {"no task", [](auto& o) { o.task.reset(); }, "cleanup failure requires a task"},
          {"still holds a claim", [](auto& o) { o.task->claim_uuid = "claim-1"; },
           "cleanup failure response changed exact evidence"},
          {"other code", [](auto& o) { o.task->diagnostic_code = "other"; },
           "cleanup failure response changed exact evidence"},
      },
      [&](const auto& o) { return o.ValidateFailed(request); });
}

TEST(DeliveryCleanupCredential, RequestAndCredential) {
  GitCleanupCredentialLeaseInput request{.cleanup_task_uuid = "task-1",
                                         .claim_uuid = "claim-1",
                                         .broker_uuid = "broker-1",
                                         .binding_uuid = "binding-1",
                                         .provider = "github"};
  EXPECT_EQ(errorText(request.Validate()), "");
  request.provider = "GitHub";
  EXPECT_EQ(errorText(request.Validate()), "unsupported cleanup credential provider \"GitHub\"");
  // The provider still holds the refused GitHub, so getting the binding error shows that this
  // identifier is checked before the provider.
  request.binding_uuid = "";
  EXPECT_EQ(errorText(request.Validate()), "binding_uuid is invalid");

  const auto task = claimedTask("published_ref");
  // The credential must stand for the claimed task: the same binding, provider github and a
  // repository of exactly two parts, owner and name. Its expiry has to fall in a window counted
  // from kNow: 10 seconds ahead is too soon, 3900 seconds, or 65 minutes, still passes, and 3901
  // fails.
  checkRows<GitCleanupCredential>(
      cleanupCredential(),
      {
          {"valid", [](auto&) {}, ""},
          {"three path parts",
           [](auto& c) {
             // The scope entry is changed along with the repository, so the refusal comes from the
             // third path part and not from a scope that disagrees.
             c.repository = "acme/widgets/x";
             c.scope[0] = "repository:acme/widgets/x";
           },
           "cleanup credential identity does not match cleanup task"},
          {"no owner", [](auto& c) { c.repository = "/widgets"; },
           "cleanup credential identity does not match cleanup task"},
          {"gitlab", [](auto& c) { c.provider = "gitlab"; }, "cleanup credential identity does not match cleanup task"},
          {"other binding", [](auto& c) { c.binding_uuid = "binding-2"; },
           "cleanup credential identity does not match cleanup task"},
          {"token line feed", [](auto& c) { c.token = "abc\n"; }, "cleanup credential material is missing or invalid"},
          {"expires in 10 s", [](auto& c) { c.expires_at = at(10); },
           "cleanup credential expiry is missing or invalid"},
          {"expires in 65 min", [](auto& c) { c.expires_at = at(3900); }, ""},
          {"a second later", [](auto& c) { c.expires_at = at(3901); },
           "cleanup credential expiry is missing or invalid"},
          {"no expiry", [](auto& c) { c.expires_at.clear(); }, "cleanup credential expiry is missing or invalid"},
          {"one entry", [](auto& c) { c.scope.pop_back(); }, "cleanup credential scope is invalid"},
          {"write twice",
           [](auto& c) {
             // Two entries satisfy the count, so this fails for another reason than the row above:
             // no entry names the repository.
             c.scope = {"contents:write", "contents:write"};
           },
           "cleanup credential scope is incomplete"},
      },
      [&](const auto& c) { return c.Validate(task, kNow); });
  // Without a target there is no binding to compare with, and the answer is the ordinary mismatch
  // error, so callers need no separate case for it.
  auto noTarget = task;
  noTarget.target.reset();
  EXPECT_EQ(errorText(cleanupCredential().Validate(noTarget, kNow)),
            "cleanup credential identity does not match cleanup task");
}

}  // namespace
