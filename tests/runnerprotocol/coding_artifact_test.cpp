/*
 * Follows a coding artifact from reservation through preparation, upload and verification to
 * deletion, checking requests and answers along the way. The tables hand checkRows a good base
 * value, rows that edit it and the call to test; the expected string is the error text, empty for
 * acceptance. Answers are judged against what the caller already holds: the request, the artifact
 * from the stage before, and the clock kNow where times matter. The expected texts hold only if
 * each row starts from the unedited base.
 */
#include "runnerprotocol/coding_artifact.h"

#include <gtest/gtest.h>

#include <limits>

#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using testkit::checkRows;
using testkit::errorText;

// Seconds in a day, for use with at(), whose argument counts seconds from kNow: 90 * kDay is
// 7776000.
constexpr int64_t kDay = 86400;

TEST(CodingArtifactRequests, ReserveRulesInOrder) {
  // Base and head are compared as text with case kept: forty 'A' against forty 'a' counts as a
  // change, though both spell the same hexadecimal number. The expiry must lie after now and at
  // most 90 days ahead, so at(0) fails, 7776000 seconds passes and 7776001 fails.
  checkRows<CodingArtifactReserveInput>(
      reserveInput(),
      {
          {"valid", [](auto&) {}, ""},
          {"work missing", [](auto& r) { r.work_uuid.clear(); }, "work_uuid is missing or invalid"},
          {"key with a space", [](auto& r) { r.idempotency_key = "a b"; }, "idempotency_key is missing or invalid"},
          {"lease too long", [](auto& r) { r.workspace_lease_uuid = std::string(129, 'l'); },
           "workspace_lease_uuid is missing or invalid"},
          {"format", [](auto& r) { r.format = "git_bundle_v2"; }, "unsupported coding artifact format"},
          {"object format", [](auto& r) { r.object_format = "SHA1"; }, "coding artifact object format is invalid"},
          {"same commit", [](auto& r) { r.head_oid = r.base_oid; }, "coding artifact requires exact changed Git OIDs"},
          {"same commit in other case",
           [](auto& r) { r.head_oid = std::string(40, 'A'), r.base_oid = std::string(40, 'a'); }, ""},
          {"head not an id", [](auto& r) { r.head_oid = "HEAD"; }, "coding artifact requires exact changed Git OIDs"},
          {"sha256 with short ids", [](auto& r) { r.object_format = "sha256"; },
           "coding artifact OIDs do not match object format"},
          {"sha256 with long ids",
           [](auto& r) {
             // The format and both ids change together, since sha256 with short ids is what the
             // row above refuses. Leaving base_oid short would fail for the same reason.
             r.object_format = "sha256";
             r.base_oid = std::string(64, '1');
             r.head_oid = kHead64;
           },
           ""},
          {"expires exactly 90 days ahead", [](auto& r) { r.expires_at = at(90 * kDay); }, ""},
          {"expires a second later", [](auto& r) { r.expires_at = at(90 * kDay + 1); },
           "coding artifact expiry is invalid"},
          {"expires now", [](auto& r) { r.expires_at = at(0); }, "coding artifact expiry is invalid"},
          {"expiry unparsable", [](auto& r) { r.expires_at = "tomorrow"; }, "coding artifact expiry is invalid"},
      },
      [](const auto& r) { return r.Validate(kNow); });
}

TEST(CodingArtifactRequests, PrepareBounds) {
  // The byte limits are inclusive: 536870912 is 512 MiB and 2147483648 is 2 GiB, and one more is
  // refused in each case. The second is one above the largest signed 32-bit value, so the count
  // needs a wider field. A size of zero is treated as missing.
  checkRows<CodingArtifactPrepareInput>(
      prepareInput(),
      {
          {"valid", [](auto&) {}, ""},
          {"artifact", [](auto& r) { r.artifact_uuid = "-x"; }, "artifact_uuid is missing or invalid"},
          {"upper-case digest", [](auto& r) { r.artifact_sha256 = hex('A'); }, "coding artifact digest is invalid"},
          {"size at bound", [](auto& r) { r.size_bytes = 536870912; }, ""},
          {"size over", [](auto& r) { r.size_bytes = 536870913; }, "coding artifact size is invalid"},
          {"size missing", [](auto& r) { r.size_bytes = 0; }, "coding artifact size is invalid"},
          {"objects over", [](auto& r) { r.object_count = 200001; }, "coding artifact object count is invalid"},
          {"uncompressed at bound", [](auto& r) { r.uncompressed_bytes = 2147483648; }, ""},
          {"uncompressed over", [](auto& r) { r.uncompressed_bytes = 2147483649; },
           "coding artifact uncompressed byte count is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
}

TEST(CodingArtifactRequests, UploadAndAvailableIdentity) {
  EXPECT_EQ(errorText(CodingArtifactUploadStartInput{"artifact-1"}.Validate()), "");
  EXPECT_EQ(errorText(CodingArtifactUploadStartInput{""}.Validate()), "artifact_uuid is missing or invalid");
  EXPECT_EQ(errorText(CodingArtifactAvailableInput{"artifact-1", "object-1"}.Validate()), "");
  EXPECT_EQ(errorText(CodingArtifactAvailableInput{"artifact-1", ""}.Validate()),
            "artifact and storage object UUIDs are required");
}

TEST(CodingArtifactRequests, VerificationLeaseAndObservation) {
  // Leases of 30 to 900 seconds pass with both ends included; the rows one second outside each end
  // catch an off-by-one comparison.
  checkRows<CodingArtifactVerificationClaimInput>(
      verificationClaim(),
      {
          {"valid", [](auto&) {}, ""},
          {"verifier", [](auto& r) { r.verifier_uuid.clear(); }, "coding artifact verification identity is invalid"},
          {"30 seconds", [](auto& r) { r.lease_seconds = 30; }, ""},
          {"900 seconds", [](auto& r) { r.lease_seconds = 900; }, ""},
          {"29 seconds", [](auto& r) { r.lease_seconds = 29; }, "coding artifact verification lease is invalid"},
          {"901 seconds", [](auto& r) { r.lease_seconds = 901; }, "coding artifact verification lease is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  // Unlike a reservation, this request may have equal base and head ids, or a format label that
  // does not fit the length of the ids. Such a finding has to get through so that ValidateVerified
  // can hold it against the frozen artifact. The values still need the right shape: a known
  // format, a size above zero and a head that is an id, not a branch name.
  checkRows<CodingArtifactVerificationCompleteInput>(
      verificationComplete(),
      {
          {"valid", [](auto&) {}, ""},
          {"lease", [](auto& r) { r.lease_uuid = "a/b"; }, "coding artifact verification identity is invalid"},
          // The observation is what was found; its id length is not tied to the format.
          {"sha256 label on short ids", [](auto& r) { r.object_format = "sha256"; }, ""},
          {"same base and head", [](auto& r) { r.base_oid = r.head_oid; }, ""},
          {"format unknown", [](auto& r) { r.object_format = "md5"; },
           "coding artifact verification observation is invalid"},
          {"size zero", [](auto& r) { r.size_bytes = 0; }, "coding artifact verification observation is invalid"},
          {"head not an id", [](auto& r) { r.head_oid = "main"; },
           "coding artifact verification observation is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
}

TEST(CodingArtifactRequests, DeletionRequests) {
  // An empty artifact_uuid means any artifact and passes, while a non-empty one must be well
  // formed, so a leading space is refused and not trimmed.
  checkRows<CodingArtifactDeletionClaimInput>(
      deletionClaim(),
      {
          {"any artifact", [](auto&) {}, ""},
          {"named artifact", [](auto& r) { r.artifact_uuid = "artifact-1"; }, ""},
          {"bad artifact", [](auto& r) { r.artifact_uuid = " artifact-1"; },
           "coding artifact deletion identity is invalid"},
          {"worker", [](auto& r) { r.worker_uuid.clear(); }, "coding artifact deletion identity is invalid"},
          {"29 seconds", [](auto& r) { r.lease_seconds = 29; }, "coding artifact deletion lease is invalid"},
          {"901 seconds", [](auto& r) { r.lease_seconds = 901; }, "coding artifact deletion lease is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  // The evidence may count up to 1024 objects and 2147483648 bytes, both inclusive. A negative
  // byte count needs its own check, since it would slip under an upper bound.
  checkRows<CodingArtifactDeletionCompleteInput>(
      deletionComplete(),
      {
          {"valid", [](auto&) {}, ""},
          {"no artifact named", [](auto& r) { r.artifact_uuid.clear(); }, ""},
          {"at bounds",
           [](auto& r) {
             r.deleted_object_count = 1024;
             r.deleted_bytes = 2147483648;
           },
           ""},
          {"1025 objects", [](auto& r) { r.deleted_object_count = 1025; },
           "coding artifact deletion evidence is invalid"},
          {"bytes over", [](auto& r) { r.deleted_bytes = 2147483649; }, "coding artifact deletion evidence is invalid"},
          {"negative", [](auto& r) { r.deleted_bytes = -1; }, "coding artifact deletion evidence is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  // A reason made only of spaces and tabs counts as blank. ValidateDeletionFailed later expects
  // the trimmed reason back, so one that trims to nothing would leave no text to compare.
  checkRows<CodingArtifactDeletionFailInput>(
      deletionFail(),
      {
          {"valid", [](auto&) {}, ""},
          {"blank", [](auto& r) { r.failure_reason = " \t "; }, "coding artifact deletion failure reason is invalid"},
          {"1000 bytes", [](auto& r) { r.failure_reason = std::string(1000, 'r'); }, ""},
          {"1001 bytes", [](auto& r) { r.failure_reason = std::string(1001, 'r'); },
           "coding artifact deletion failure reason is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
}

// Takes the artifact by value, so callers can go on editing their own copy for the next stage, and
// moves it into the answer. The other members keep their defaults; the failed-deletion test sets
// changed by hand.
CodingArtifactMutationOutput answer(CodingArtifact artifact) { return {.artifact = std::move(artifact)}; }

TEST(CodingArtifactAnswers, ReserveFreshOrReplayed) {
  const auto request = reserveInput();
  // A repeated reserve may return an artifact that has already moved on, so the state decides
  // which further rules apply. A reserved artifact must not have a manifest digest yet, an
  // uploading one must not have a storage id, and a verified one must have it. States such as
  // verifying or deleted are of no use to a caller about to capture and are refused. Retention may
  // be shorter than requested but not longer: the request ends at 30 days, so at(30 * kDay) passes
  // and one second more fails.
  checkRows<CodingArtifactMutationOutput>(
      answer(reservedArtifact()),
      {
          {"fresh", [](auto&) {}, ""},
          {"no artifact", [](auto& o) { o.artifact.reset(); }, "coding artifact response has no artifact"},
          {"no delivery", [](auto& o) { o.artifact->delivery_uuid.clear(); },
           "response delivery_uuid is missing or invalid"},
          {"bad storage id", [](auto& o) { o.artifact->storage_object_uuid = "../x"; },
           "response storage_object_uuid is missing or invalid"},
          {"other head", [](auto& o) { o.artifact->head_oid = std::string(40, '9'); },
           "reserved coding artifact response does not match the request"},
          {"manifest version 2", [](auto& o) { o.artifact->manifest_version = 2; },
           "reserved coding artifact response does not match the request"},
          {"retention beyond the request", [](auto& o) { o.artifact->expires_at = at(30 * kDay + 1); },
           "reserved coding artifact response has invalid retention"},
          {"retention equal to the request", [](auto& o) { o.artifact->expires_at = at(30 * kDay); }, ""},
          {"retention already over", [](auto& o) { o.artifact->expires_at = at(0); },
           "reserved coding artifact response has invalid retention"},
          {"fresh with a digest", [](auto& o) { o.artifact->manifest_sha256 = hex('a'); },
           "reserved coding artifact has prepared metadata"},
          {"replayed uploading",
           [](auto& o) {
             *o.artifact = availableArtifact(), o.artifact->state = "uploading",
             o.artifact->storage_object_uuid.clear();
           },
           ""},
          {"replayed uploading with storage",
           [](auto& o) { *o.artifact = availableArtifact(), o.artifact->state = "uploading"; },
           "replayed coding artifact storage identity is invalid"},
          {"replayed available", [](auto& o) { *o.artifact = availableArtifact(); }, ""},
          {"replayed verified without storage",
           [](auto& o) {
             *o.artifact = availableArtifact(), o.artifact->state = "verified", o.artifact->storage_object_uuid.clear();
           },
           "replayed coding artifact storage identity is invalid"},
          {"replayed prepared without size",
           [](auto& o) {
             *o.artifact = availableArtifact(), o.artifact->state = "prepared", o.artifact->size_bytes = 0;
           },
           "replayed coding artifact metadata is invalid"},
          {"verifying", [](auto& o) { o.artifact->state = "verifying"; },
           "reserved coding artifact response has unusable state"},
          {"deletion pending", [](auto& o) { o.artifact->state = "deletion_pending"; },
           "reserved coding artifact response has unusable state"},
          {"deleted", [](auto& o) { o.artifact->state = "deleted"; },
           "reserved coding artifact response has unusable state"},
      },
      [&](const auto& o) { return o.ValidateReserve(request, kNow); });
}

TEST(CodingArtifactAnswers, CapturePathKeepsTheFrozenIdentity) {
  // Each stage is checked against the artifact of the one before, in the order reserved, prepared,
  // uploading, available. The prepared copy drops the storage id, which is not allowed until the
  // upload is done.
  auto frozen = reservedArtifact();
  auto prepared = availableArtifact();
  prepared.state = "prepared";
  prepared.storage_object_uuid.clear();
  // Preparation is held against two sources: the reservation supplies the commit ids and the
  // prepare request supplies the size. An answer still in state reserved shows that the step did
  // not take effect and is refused.
  checkRows<CodingArtifactMutationOutput>(
      answer(prepared),
      {
          {"valid", [](auto&) {}, ""},
          {"other base", [](auto& o) { o.artifact->base_oid = std::string(40, '9'); },
           "prepared coding artifact response does not match frozen identity"},
          {"other size", [](auto& o) { o.artifact->size_bytes = 4097; },
           "prepared coding artifact response does not match frozen identity"},
          {"still reserved", [](auto& o) { o.artifact->state = "reserved"; },
           "prepared coding artifact response does not match frozen identity"},
      },
      [&](const auto& o) { return o.ValidatePrepared(prepareInput(), frozen); });

  auto uploading = prepared;
  uploading.state = "uploading";
  // The base id is not compared at this stage, as the accepted row shows, but the digest still has
  // to match the prepared artifact. A storage id here would claim an upload that has not finished.
  checkRows<CodingArtifactMutationOutput>(
      answer(uploading),
      {
          {"valid", [](auto&) {}, ""},
          {"other base is not pinned", [](auto& o) { o.artifact->base_oid = std::string(40, '9'); }, ""},
          {"other digest", [](auto& o) { o.artifact->artifact_sha256 = hex('f'); },
           "uploading coding artifact response does not match frozen identity"},
          {"storage already set", [](auto& o) { o.artifact->storage_object_uuid = "object-1"; },
           "uploading coding artifact response does not match frozen identity"},
      },
      [&](const auto& o) { return o.ValidateUploading(prepared); });

  // The storage id is compared with the one passed in, object-1, and the organization with that of
  // the uploading artifact. A changed base id is accepted again, so only the check at preparation
  // catches it.
  checkRows<CodingArtifactMutationOutput>(
      answer(availableArtifact()),
      {
          {"valid", [](auto&) {}, ""},
          {"other base is not pinned", [](auto& o) { o.artifact->base_oid = std::string(40, '9'); }, ""},
          {"other storage", [](auto& o) { o.artifact->storage_object_uuid = "object-2"; },
           "available coding artifact response does not match storage identity"},
          {"other organization", [](auto& o) { o.artifact->organization_uuid = "org-2"; },
           "available coding artifact response does not match storage identity"},
      },
      [&](const auto& o) { return o.ValidateAvailable(uploading, "object-1"); });
}

TEST(CodingArtifactAnswers, VerificationLeaseAndResult) {
  const auto frozen = availableArtifact();
  auto verifying = frozen;
  verifying.state = "verifying";
  verifying.verifier_uuid = "verifier-1";
  verifying.verification_lease_uuid = "vlease-1";
  verifying.verification_expires_at = at(300);
  // While the state is verifying, the verifier must be the one that asked and the lease must end
  // after kNow, with no limit above, so a year passes. If the artifact is already verified there
  // is no lease to own and those fields are not read. A storage id that differs from the frozen
  // one fails.
  checkRows<CodingArtifactMutationOutput>(
      answer(verifying),
      {
          {"valid", [](auto&) {}, ""},
          {"no upper bound on the lease end", [](auto& o) { o.artifact->verification_expires_at = at(365 * kDay); },
           ""},
          {"lease ends now", [](auto& o) { o.artifact->verification_expires_at = at(0); },
           "verifying coding artifact response has invalid lease"},
          {"other verifier", [](auto& o) { o.artifact->verifier_uuid = "verifier-2"; },
           "verifying coding artifact response has invalid lease"},
          {"already verified, lease fields ignored",
           [](auto& o) {
             // The unparsable time below would fail if it were read, so this row proves that the
             // lease check is skipped for a verified artifact.
             o.artifact->state = "verified";
             o.artifact->verifier_uuid = "someone-else";
             o.artifact->verification_expires_at = "garbage";
           },
           ""},
          {"storage changed", [](auto& o) { o.artifact->storage_object_uuid = "object-2"; },
           "verifying coding artifact response changed frozen identity"},
      },
      [&](const auto& o) { return o.ValidateVerifying(frozen, verificationClaim(), kNow); });

  auto verified = frozen;
  verified.state = "verified";
  // ValidateVerified ties the answer to what verificationComplete reports, so a head id that was
  // not observed fails. The state must have moved on to verified; verifying does not count as a
  // result.
  checkRows<CodingArtifactMutationOutput>(
      answer(verified),
      {
          {"valid", [](auto&) {}, ""},
          {"head not observed", [](auto& o) { o.artifact->head_oid = std::string(40, '9'); },
           "verified coding artifact response does not match observation"},
          {"still verifying", [](auto& o) { o.artifact->state = "verifying"; },
           "verified coding artifact response does not match observation"},
      },
      [&](const auto& o) { return o.ValidateVerified(frozen, verificationComplete()); });
}

TEST(CodingArtifactAnswers, DeletionClaimWindow) {
  const auto request = deletionClaim();
  const CodingArtifactDeletionClaimOutput claimed{.artifact = deletionPendingArtifact(), .claimed = true};
  // The lease may end up to lease_seconds + 5 after kNow: with a request for 300 seconds, at(305)
  // passes and at(306) fails. A claim is accepted only when retention has ended, no legal hold is
  // set, an attempt is counted and the deletion was not requested in the future. Loosening one of
  // these rules could let a worker delete an artifact that must still be kept.
  checkRows<CodingArtifactDeletionClaimOutput>(
      claimed,
      {
          {"valid", [](auto&) {}, ""},
          {"nothing to delete",
           [](auto& o) {
             // Both members change together, because claimed and the presence of an artifact must
             // agree; the next two rows change just one and are refused.
             o.claimed = false;
             o.artifact.reset();
           },
           ""},
          {"unclaimed with artifact", [](auto& o) { o.claimed = false; },
           "unclaimed artifact deletion returned an artifact"},
          {"claimed without artifact", [](auto& o) { o.artifact.reset(); },
           "claimed artifact deletion returned no artifact"},
          {"lease ends at lease_seconds + 5", [](auto& o) { o.artifact->deletion_expires_at = at(305); }, ""},
          {"lease ends a second later", [](auto& o) { o.artifact->deletion_expires_at = at(306); },
           "claimed coding artifact deletion is invalid"},
          {"lease already over", [](auto& o) { o.artifact->deletion_expires_at = at(0); },
           "claimed coding artifact deletion is invalid"},
          {"retention not over", [](auto& o) { o.artifact->expires_at = at(60); },
           "claimed coding artifact deletion is invalid"},
          {"legal hold", [](auto& o) { o.artifact->legal_hold = true; }, "claimed coding artifact deletion is invalid"},
          {"no attempt counted", [](auto& o) { o.artifact->deletion_attempts = 0; },
           "claimed coding artifact deletion is invalid"},
          {"other lease", [](auto& o) { o.artifact->deletion_lease_uuid = "dlease-2"; },
           "claimed coding artifact deletion is invalid"},
          {"requested in the future", [](auto& o) { o.artifact->deletion_requested_at = at(1); },
           "claimed coding artifact deletion is invalid"},
      },
      [&](const auto& o) { return o.Validate(request, kNow); });

  // A named artifact must be the one claimed.
  auto named = request;
  // The base request names no artifact, so the same answer passes there; here artifact-2 is asked
  // for and the answer holds another.
  named.artifact_uuid = "artifact-2";
  EXPECT_EQ(errorText(claimed.Validate(named, kNow)), "claimed coding artifact deletion is invalid");
  // A hostile lease length saturates instead of overflowing the clock.
  auto huge = request;
  // Adding even the five seconds of allowance to the largest int64_t is signed overflow, which C++
  // leaves undefined. With the sum held at its maximum, the claimed lease end falls inside the
  // window and the answer passes.
  huge.lease_seconds = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(errorText(claimed.Validate(huge, kNow)), "");
}

TEST(CodingArtifactAnswers, DeletionOutcomes) {
  // A finished deletion must have given up its lease id and must repeat the object count and the
  // deleter given in deletionComplete. The deletion time may run five seconds ahead of kNow and no
  // further: at(5) passes, at(6) fails.
  checkRows<CodingArtifactMutationOutput>(
      answer(deletedArtifact()),
      {
          {"valid", [](auto&) {}, ""},
          {"no artifact", [](auto& o) { o.artifact.reset(); }, "deleted coding artifact response has no artifact"},
          {"deleted_at within skew", [](auto& o) { o.artifact->deleted_at = at(5); }, ""},
          {"deleted_at beyond skew", [](auto& o) { o.artifact->deleted_at = at(6); },
           "deleted coding artifact response is invalid"},
          {"lease not cleared", [](auto& o) { o.artifact->deletion_lease_uuid = "dlease-1"; },
           "deleted coding artifact response is invalid"},
          {"other count", [](auto& o) { o.artifact->deleted_object_count = 3; },
           "deleted coding artifact response is invalid"},
          {"other deleter", [](auto& o) { o.artifact->deleted_by_uuid = "janitor-2"; },
           "deleted coding artifact response is invalid"},
      },
      [](const auto& o) { return o.ValidateDeleted(deletionComplete(), kNow); });

  auto failed = availableArtifact();
  failed.state = "deletion_pending";
  failed.deletion_failure_reason = "storage refused the delete";
  CodingArtifactMutationOutput failedAnswer = answer(failed);
  // An answer that reports nothing changed is refused, so this must be set before the base row can
  // pass.
  failedAnswer.changed = true;
  // Two states are allowed after a failure: deletion_pending for another attempt and failed for
  // giving up. The stored reason has to equal the request's reason with outer whitespace removed,
  // so sending back deletionFail().failure_reason as it stands is refused. A leftover lease expiry
  // is refused too, since it would suggest that a worker still owns the deletion.
  checkRows<CodingArtifactMutationOutput>(
      failedAnswer,
      {
          {"retried later", [](auto&) {}, ""},
          {"given up", [](auto& o) { o.artifact->state = "failed"; }, ""},
          {"unchanged", [](auto& o) { o.changed = false; }, "failed coding artifact deletion response is invalid"},
          {"reason untrimmed", [](auto& o) { o.artifact->deletion_failure_reason = deletionFail().failure_reason; },
           "failed coding artifact deletion response is invalid"},
          {"deleted after all", [](auto& o) { o.artifact->state = "deleted"; },
           "failed coding artifact deletion response is invalid"},
          {"lease kept", [](auto& o) { o.artifact->deletion_expires_at = at(60); },
           "failed coding artifact deletion response is invalid"},
      },
      [](const auto& o) { return o.ValidateDeletionFailed(deletionFail()); });
}

}  // namespace
