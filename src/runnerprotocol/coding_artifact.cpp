/*
 * Checks the messages that move a coding artifact through its life: reserved, prepared, uploading,
 * available, verifying, verified and, in the end, deleted. Each input's Validate judges a request
 * by itself. The Validate methods on the outputs then compare the response with that request and,
 * for the steps between reservation and deletion, with a frozen copy of the artifact kept from
 * before. A response that changes an identity, digest or size on the way is refused. Nothing is
 * stored here, and the current time is passed in wherever expiry matters.
 */
#include "runnerprotocol/coding_artifact.h"

#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"
#include "runnerprotocol/time_window.h"

namespace runnerprotocol {
namespace {

// 90 * 24 * 3600 is 7776000 seconds, or 90 days.
constexpr int64_t kMaxRetentionSeconds = 90 * 24 * 3600;
// Verification and deletion claims share this range of 30 to 900 seconds, both ends included.
constexpr int64_t kArtifactMinLeaseSeconds = 30;
constexpr int64_t kArtifactMaxLeaseSeconds = 900;
// Tolerance for a peer whose clock runs ahead. It is used for the deletion time and for the end of
// a deletion lease.
constexpr int64_t kClockSkewSeconds = 5;
constexpr int64_t kMaxDeletedObjects = 1024;
// This is 2 GiB, one more than a signed 32-bit integer can hold, so the byte counts need int64_t.
constexpr int64_t kMaxDeletedBytes = 2147483648;
constexpr size_t kMaxDeletionFailureBytes = 1000;


// The key of the first value that is not a safe opaque identifier, or "".
std::string_view firstUnsafe(std::initializer_list<KeyedValue> fields) {
  for (const auto& [key, value] : fields) {
    if (!kSafeOpaqueIdentifierPattern.matches(*value)) return key;
  }
  // The empty view means that every value passed, so the keys given by callers must not be empty
  // themselves.
  return {};
}

// For identifiers that may be absent, such as a storage object not assigned yet or a deletion
// claim that names no artifact.
bool isEmptyOrSafe(const std::string& value) { return value.empty() || isSafeIdentifier(value); }
// Relies on objectIDLength returning 0 for a format it does not know.
bool isObjectFormat(std::string_view format) { return objectIDLength(format) != 0; }
bool inRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

bool metadataBoundsHold(const std::string& manifestSHA256, const std::string& artifactSHA256, int64_t size,
                        int64_t objects, int64_t uncompressed) {
  // The lower bound of 1 on all three counts means that metadata left at zero fails, as do empty
  // digests.
  return kLowerHexSHA256Pattern.matches(manifestSHA256) && kLowerHexSHA256Pattern.matches(artifactSHA256) &&
         inRange(size, 1, kMaxCodingArtifactBytes) && inRange(objects, 1, kMaxCodingArtifactObjects) &&
         inRange(uncompressed, 1, kMaxCodingArtifactUncompressedBytes);
}

bool metadataBoundsHold(const CodingArtifact& a) {
  return metadataBoundsHold(a.manifest_sha256, a.artifact_sha256, a.size_bytes, a.object_count, a.uncompressed_bytes);
}

// The identity and metadata that stay fixed once an artifact is prepared
// (the base is not among them).
bool frozenFieldsEqual(const CodingArtifact& a, const CodingArtifact& frozen) {
  // Also leaves out state and storage_object_uuid, which change as the artifact advances. The
  // callers compare those themselves, each with the value its own step calls for.
  return a.artifact_uuid == frozen.artifact_uuid && a.organization_uuid == frozen.organization_uuid &&
         a.repository_uuid == frozen.repository_uuid && a.work_uuid == frozen.work_uuid &&
         a.delivery_uuid == frozen.delivery_uuid && a.head_oid == frozen.head_oid &&
         a.manifest_sha256 == frozen.manifest_sha256 && a.artifact_sha256 == frozen.artifact_sha256 &&
         a.size_bytes == frozen.size_bytes && a.object_count == frozen.object_count &&
         a.uncompressed_bytes == frozen.uncompressed_bytes;
}

base::Result<> validateVerificationIdentity(const std::string& artifact, const std::string& verifier,
                                            const std::string& lease) {
  if (!isSafeIdentifier(artifact) || !isSafeIdentifier(verifier) || !isSafeIdentifier(lease)) {
    return base::fail("coding artifact verification identity is invalid");
  }
  return {};
}

base::Result<> validateDeletionIdentity(const std::string& worker, const std::string& lease,
                                        const std::string& artifact) {
  // The worker and lease are compulsory, but the artifact may be empty: a claim can ask for
  // whichever artifact is due for deletion.
  if (!isSafeIdentifier(worker) || !isSafeIdentifier(lease) || !isEmptyOrSafe(artifact)) {
    return base::fail("coding artifact deletion identity is invalid");
  }
  return {};
}

// A reserve request may be answered with an artifact that has already moved on. A fresh one must
// carry no metadata at all. One found in a later state must have complete metadata, and a storage
// object exactly if its state says that the upload has finished.
base::Result<> validateReservedMetadata(const CodingArtifact& a) {
  if (a.state == "reserved") {
    if (!a.manifest_sha256.empty() || !a.artifact_sha256.empty() || !a.storage_object_uuid.empty() ||
        a.size_bytes != 0 || a.object_count != 0 || a.uncompressed_bytes != 0) {
      return base::fail("reserved coding artifact has prepared metadata");
    }
    return {};
  }
  const bool stored = a.state == "available" || a.state == "verified";
  if (!stored && a.state != "prepared" && a.state != "uploading") {
    return base::fail("reserved coding artifact response has unusable state");
  }
  if (!metadataBoundsHold(a)) return base::fail("replayed coding artifact metadata is invalid");
  // The two sides are equal just when state and identity disagree. For "uploading" with an
  // identity, stored is false and empty() is false, so it fails; for "available" without one, both
  // are true and it fails too.
  if (stored == a.storage_object_uuid.empty()) return base::fail("replayed coding artifact storage identity is invalid");
  return {};
}

}  // namespace

// The length in hexadecimal digits. 0 stands for an unknown format and is what isObjectFormat
// tests for.
size_t objectIDLength(std::string_view objectFormat) {
  if (objectFormat == "sha1") return 40;
  if (objectFormat == "sha256") return 64;
  return 0;
}

base::Result<> CodingArtifactReserveInput::Validate(base::SystemTime now) const {
  const auto bad = firstUnsafe({
      {"repository_uuid", &repository_uuid},
      {"work_uuid", &work_uuid},
      {"idempotency_key", &idempotency_key},
      {"session_uuid", &session_uuid},
      {"execution_uuid", &execution_uuid},
      {"workspace_lease_uuid", &workspace_lease_uuid},
  });
  if (!bad.empty()) return base::fail(base::errorf("%s is missing or invalid", bad));
  if (format != kCodingArtifactFormat) return base::fail("unsupported coding artifact format");
  if (!isObjectFormat(object_format)) return base::fail("coding artifact object format is invalid");
  // An artifact must contain a change, so equal base and head are refused even when both are well
  // formed.
  if (!kGitObjectIDPattern.matches(base_oid) || !kGitObjectIDPattern.matches(head_oid) || base_oid == head_oid) {
    return base::fail("coding artifact requires exact changed Git OIDs");
  }
  // The pattern above accepts both lengths, so the format has to settle which one applies:
  // 64-digit OIDs with "sha1" pass the pattern and fail here. The format was checked earlier, so
  // length is not 0.
  const size_t length = objectIDLength(object_format);
  if (base_oid.size() != length || head_oid.size() != length) {
    return base::fail("coding artifact OIDs do not match object format");
  }
  // The expiry is bounded on both sides, by now and by 90 days from now.
  if (!timeWithin(expires_at, now, addSeconds(now, kMaxRetentionSeconds))) {
    return base::fail("coding artifact expiry is invalid");
  }
  return {};
}

// Applies the same limits as metadataBoundsHold, but one by one, so that the error tells which
// value is wrong.
base::Result<> CodingArtifactPrepareInput::Validate() const {
  if (!isSafeIdentifier(artifact_uuid)) return base::fail("artifact_uuid is missing or invalid");
  if (!kLowerHexSHA256Pattern.matches(manifest_sha256) || !kLowerHexSHA256Pattern.matches(artifact_sha256)) {
    return base::fail("coding artifact digest is invalid");
  }
  if (!inRange(size_bytes, 1, kMaxCodingArtifactBytes)) return base::fail("coding artifact size is invalid");
  if (!inRange(object_count, 1, kMaxCodingArtifactObjects)) return base::fail("coding artifact object count is invalid");
  if (!inRange(uncompressed_bytes, 1, kMaxCodingArtifactUncompressedBytes)) {
    return base::fail("coding artifact uncompressed byte count is invalid");
  }
  return {};
}

base::Result<> CodingArtifactUploadStartInput::Validate() const {
  if (!isSafeIdentifier(artifact_uuid)) return base::fail("artifact_uuid is missing or invalid");
  return {};
}

// Unlike the upload start, this needs the storage object as well, because ValidateAvailable later
// compares the response with it.
base::Result<> CodingArtifactAvailableInput::Validate() const {
  if (!isSafeIdentifier(artifact_uuid) || !isSafeIdentifier(storage_object_uuid)) {
    return base::fail("artifact and storage object UUIDs are required");
  }
  return {};
}

base::Result<> CodingArtifactVerificationClaimInput::Validate() const {
  TRY(validateVerificationIdentity(artifact_uuid, verifier_uuid, lease_uuid));
  if (!inRange(lease_seconds, kArtifactMinLeaseSeconds, kArtifactMaxLeaseSeconds)) {
    return base::fail("coding artifact verification lease is invalid");
  }
  return {};
}

// Carries what the verifier itself observed. Only form and limits are checked here;
// ValidateVerified compares the observation with the artifact in the response.
base::Result<> CodingArtifactVerificationCompleteInput::Validate() const {
  TRY(validateVerificationIdentity(artifact_uuid, verifier_uuid, lease_uuid));
  if (!metadataBoundsHold(manifest_sha256, artifact_sha256, size_bytes, object_count, uncompressed_bytes) ||
      !isObjectFormat(object_format) || !kGitObjectIDPattern.matches(base_oid) ||
      !kGitObjectIDPattern.matches(head_oid)) {
    return base::fail("coding artifact verification observation is invalid");
  }
  return {};
}

base::Result<> CodingArtifactDeletionClaimInput::Validate() const {
  TRY(validateDeletionIdentity(worker_uuid, lease_uuid, artifact_uuid));
  if (!inRange(lease_seconds, kArtifactMinLeaseSeconds, kArtifactMaxLeaseSeconds)) {
    return base::fail("coding artifact deletion lease is invalid");
  }
  return {};
}

base::Result<> CodingArtifactDeletionCompleteInput::Validate() const {
  TRY(validateDeletionIdentity(worker_uuid, lease_uuid, artifact_uuid));
  // Zero is allowed for both counts, in contrast to the artifact metadata, so a deletion that
  // found nothing left to remove can be completed.
  if (!inRange(deleted_object_count, 0, kMaxDeletedObjects) || !inRange(deleted_bytes, 0, kMaxDeletedBytes)) {
    return base::fail("coding artifact deletion evidence is invalid");
  }
  return {};
}

base::Result<> CodingArtifactDeletionFailInput::Validate() const {
  TRY(validateDeletionIdentity(worker_uuid, lease_uuid, artifact_uuid));
  // The length is counted in bytes before trimming: 995 bytes of text with 10 trailing spaces is
  // 1005 and fails, although ValidateDeletionFailed expects the trimmed text back.
  if (isBlank(failure_reason) || failure_reason.size() > kMaxDeletionFailureBytes) {
    return base::fail("coding artifact deletion failure reason is invalid");
  }
  return {};
}

// Accepts the answer to a reservation in three steps: the identifiers chosen by the other side are
// well formed, the fields taken from the request come back unchanged, and the expiry and metadata
// fit the state.
base::Result<> CodingArtifactMutationOutput::ValidateReserve(const CodingArtifactReserveInput& request,
                                                             base::SystemTime now) const {
  if (!artifact) return base::fail("coding artifact response has no artifact");
  const CodingArtifact& a = *artifact;
  auto bad = firstUnsafe({
      {"artifact_uuid", &a.artifact_uuid},
      {"organization_uuid", &a.organization_uuid},
      {"delivery_uuid", &a.delivery_uuid},
  });
  // The storage object is checked apart from the others because it may be empty. It is looked at
  // only if nothing failed before, so the first bad key is the one reported.
  if (bad.empty() && !isEmptyOrSafe(a.storage_object_uuid)) bad = "storage_object_uuid";
  if (!bad.empty()) return base::fail(base::errorf("response %s is missing or invalid", bad));
  if (a.repository_uuid != request.repository_uuid || a.work_uuid != request.work_uuid || a.format != request.format ||
      a.object_format != request.object_format || a.base_oid != request.base_oid || a.head_oid != request.head_oid ||
      a.session_uuid != request.session_uuid || a.execution_uuid != request.execution_uuid ||
      a.workspace_lease_uuid != request.workspace_lease_uuid || a.manifest_version != kCodingArtifactManifestVersion) {
    return base::fail("reserved coding artifact response does not match the request");
  }
  // The request's own expiry is the upper limit: the response may grant less time than was asked
  // for, but not more. The test of requested also guards the dereference that follows it.
  const auto requested = parseTime(request.expires_at);
  if (!requested || !timeWithin(a.expires_at, now, *requested)) {
    return base::fail("reserved coding artifact response has invalid retention");
  }
  return validateReservedMetadata(a);
}

// Cannot use frozenFieldsEqual, since the digests and sizes are new at this step. They are
// compared with the request, while the identity, here including base_oid, is compared with the
// frozen copy.
base::Result<> CodingArtifactMutationOutput::ValidatePrepared(const CodingArtifactPrepareInput& request,
                                                              const CodingArtifact& frozen) const {
  if (!artifact) return base::fail("coding artifact response has no artifact");
  const CodingArtifact& a = *artifact;
  if (a.artifact_uuid != request.artifact_uuid || a.artifact_uuid != frozen.artifact_uuid ||
      a.organization_uuid != frozen.organization_uuid || a.repository_uuid != frozen.repository_uuid ||
      a.work_uuid != frozen.work_uuid || a.delivery_uuid != frozen.delivery_uuid || a.base_oid != frozen.base_oid ||
      a.head_oid != frozen.head_oid || a.state != "prepared" || a.manifest_sha256 != request.manifest_sha256 ||
      a.artifact_sha256 != request.artifact_sha256 || a.size_bytes != request.size_bytes ||
      a.object_count != request.object_count || a.uncompressed_bytes != request.uncompressed_bytes) {
    return base::fail("prepared coding artifact response does not match frozen identity");
  }
  return {};
}

base::Result<> CodingArtifactMutationOutput::ValidateUploading(const CodingArtifact& frozen) const {
  if (!artifact) return base::fail("coding artifact response has no artifact");
  // The storage identity must still be empty, as it is first expected in the "available" state.
  if (!frozenFieldsEqual(*artifact, frozen) || artifact->state != "uploading" ||
      !artifact->storage_object_uuid.empty()) {
    return base::fail("uploading coding artifact response does not match frozen identity");
  }
  return {};
}

// Compares the storage identity with the caller's argument rather than with frozen, because the
// frozen copy may date from before the object was known.
base::Result<> CodingArtifactMutationOutput::ValidateAvailable(const CodingArtifact& frozen,
                                                               std::string_view storageObjectUUID) const {
  if (!artifact) return base::fail("coding artifact response has no artifact");
  if (!frozenFieldsEqual(*artifact, frozen) || artifact->state != "available" ||
      artifact->storage_object_uuid != storageObjectUUID) {
    return base::fail("available coding artifact response does not match storage identity");
  }
  return {};
}

base::Result<> CodingArtifactMutationOutput::ValidateVerifying(const CodingArtifact& frozen,
                                                               const CodingArtifactVerificationClaimInput& request,
                                                               base::SystemTime now) const {
  if (!artifact) return base::fail("coding artifact response has no artifact");
  const CodingArtifact& a = *artifact;
  // Comes before the state is examined, so a response that is already "verified" has to match the
  // frozen artifact too.
  if (!frozenFieldsEqual(a, frozen) || a.storage_object_uuid != frozen.storage_object_uuid) {
    return base::fail("verifying coding artifact response changed frozen identity");
  }
  // Verification that is already finished needs no lease, so the verifier, lease and expiry are
  // not examined.
  if (a.state == "verified") return {};
  if (a.state != "verifying" || a.verifier_uuid != request.verifier_uuid ||
      a.verification_lease_uuid != request.lease_uuid || !timeAfter(a.verification_expires_at, now)) {
    return base::fail("verifying coding artifact response has invalid lease");
  }
  return {};
}

// Compares two sources with one response. Ownership and storage identity must equal the frozen
// artifact, while digests, sizes, object format and OIDs must equal what the verifier reported.
base::Result<> CodingArtifactMutationOutput::ValidateVerified(
    const CodingArtifact& frozen, const CodingArtifactVerificationCompleteInput& request) const {
  if (!artifact) return base::fail("coding artifact response has no artifact");
  const CodingArtifact& a = *artifact;
  if (a.artifact_uuid != frozen.artifact_uuid || a.organization_uuid != frozen.organization_uuid ||
      a.repository_uuid != frozen.repository_uuid || a.work_uuid != frozen.work_uuid ||
      a.delivery_uuid != frozen.delivery_uuid || a.storage_object_uuid != frozen.storage_object_uuid ||
      a.manifest_sha256 != request.manifest_sha256 || a.artifact_sha256 != request.artifact_sha256 ||
      a.size_bytes != request.size_bytes || a.object_count != request.object_count ||
      a.uncompressed_bytes != request.uncompressed_bytes || a.object_format != request.object_format ||
      a.base_oid != request.base_oid || a.head_oid != request.head_oid || a.state != "verified") {
    return base::fail("verified coding artifact response does not match observation");
  }
  return {};
}

base::Result<> CodingArtifactMutationOutput::ValidateDeleted(const CodingArtifactDeletionCompleteInput& request,
                                                             base::SystemTime now) const {
  if (!artifact) return base::fail("deleted coding artifact response has no artifact");
  const CodingArtifact& a = *artifact;
  // A finished deletion must have released its claim, so worker, lease and lease expiry are all
  // empty and deleted_by_uuid records the worker instead. An artifact under legal hold is never
  // accepted as deleted. The deletion time may be up to 5 seconds ahead of now. The changed flag
  // is not consulted here, unlike in ValidateDeletionFailed.
  if (a.artifact_uuid != request.artifact_uuid || !isSafeIdentifier(a.organization_uuid) || a.state != "deleted" ||
      a.legal_hold || a.deleted_by_uuid != request.worker_uuid ||
      a.deleted_object_count != request.deleted_object_count || a.deleted_bytes != request.deleted_bytes ||
      !a.deletion_worker_uuid.empty() || !a.deletion_lease_uuid.empty() || !a.deletion_expires_at.empty() ||
      !timeNotAfter(a.deleted_at, addSeconds(now, kClockSkewSeconds))) {
    return base::fail("deleted coding artifact response is invalid");
  }
  return {};
}

base::Result<> CodingArtifactMutationOutput::ValidateDeletionFailed(
    const CodingArtifactDeletionFailInput& request) const {
  if (!artifact) return base::fail("failed coding artifact deletion response has no artifact");
  const CodingArtifact& a = *artifact;
  // A reported failure has to have changed the record, cleared the lease and left no deletion
  // time. Either state is accepted: "deletion_pending" or "failed". The reason is compared after
  // trimming the request's text, so outer white space in the request does not cause a mismatch.
  if (!changed || a.artifact_uuid != request.artifact_uuid || !isSafeIdentifier(a.organization_uuid) ||
      (a.state != "deletion_pending" && a.state != "failed") ||
      a.deletion_failure_reason != trimSpace(request.failure_reason) || !a.deletion_worker_uuid.empty() ||
      !a.deletion_lease_uuid.empty() || !a.deletion_expires_at.empty() || !a.deleted_at.empty()) {
    return base::fail("failed coding artifact deletion response is invalid");
  }
  return {};
}

base::Result<> CodingArtifactDeletionClaimOutput::Validate(const CodingArtifactDeletionClaimInput& request,
                                                           base::SystemTime now) const {
  // Finding nothing to delete is a normal result, provided that no artifact comes with it.
  if (!claimed) {
    if (artifact) return base::fail("unclaimed artifact deletion returned an artifact");
    return {};
  }
  if (!artifact) return base::fail("claimed artifact deletion returned no artifact");
  const CodingArtifact& a = *artifact;
  // The latest lease end accepted: a 30-second lease may end up to 35 seconds from now.
  const auto leaseEnd = addSeconds(addSeconds(now, request.lease_seconds), kClockSkewSeconds);
  // A request without an artifact identity accepts any artifact, and a request with one accepts
  // only that. The artifact must also be due: its retention has expired, its deletion was
  // requested no later than now, and no legal hold applies. The attempt count must be at least 1,
  // so the current claim is already included in it.
  if (!isSafeIdentifier(a.artifact_uuid) || !isSafeIdentifier(a.organization_uuid) ||
      (!request.artifact_uuid.empty() && a.artifact_uuid != request.artifact_uuid) || a.state != "deletion_pending" ||
      a.legal_hold || a.deletion_worker_uuid != request.worker_uuid || a.deletion_lease_uuid != request.lease_uuid ||
      a.deletion_attempts < 1 || !timeWithin(a.deletion_expires_at, now, leaseEnd) ||
      !timeNotAfter(a.expires_at, now) || !timeNotAfter(a.deletion_requested_at, now)) {
    return base::fail("claimed coding artifact deletion is invalid");
  }
  return {};
}

}  // namespace runnerprotocol
