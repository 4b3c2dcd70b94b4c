// The coding artifact (the control plane's record of one portable result: a
// Git bundle with its manifest) and the requests and answers of its
// lifecycle: capture, verification before publishing, deletion after
// retention. Validators are pure; those with expiry windows take now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace runnerprotocol {

// Defines the JSON records that move a coding artifact from reservation to deletion. Each struct
// lists its members in kFields, which ties a JSON key to a member, and requests check themselves
// with Validate. The path is reserve, prepare, upload start, available, verification claim and
// verification complete; later a deletion claim is followed by a complete or a fail. After a step,
// the caller checks the answer against the request it sent and, up to verification, the artifact
// it already held, so ids and metadata fixed by one step are carried into the next.
inline constexpr std::string_view kCodingArtifactFormat = "git_bundle_v3";
inline constexpr int64_t kCodingArtifactManifestVersion = 1;
// 512 * 1024 * 1024. This limit is for the bundle as stored; the unpacked size has its own, four
// times as large.
inline constexpr int64_t kMaxCodingArtifactBytes = 536870912;  // 512 MiB
inline constexpr int64_t kMaxCodingArtifactObjects = 200000;
// 2^31, one more than a signed 32-bit integer can hold, so sizes must stay int64_t through every
// sum and comparison.
inline constexpr int64_t kMaxCodingArtifactUncompressedBytes = 2147483648;  // 2 GiB

// One snapshot of the record, used both as an answer and as the frozen copy that later answers are
// compared with. Later steps fill more of it: capture ids and metadata first, then the
// verification lease, then the deletion lease and its result. A new member also needs an entry in
// kFields, or it takes no part in the JSON.
struct CodingArtifact {
  std::string artifact_uuid;
  std::string organization_uuid;
  std::string repository_uuid;
  std::string work_uuid;
  std::string delivery_uuid;
  // Still written to JSON while empty, because its kFields entry lacks OmitEmpty; a reader must
  // test for an empty string, not for a missing key.
  std::string storage_object_uuid;  // empty until available
  // reserved, prepared, uploading, available, verifying, verified,
  // deletion_pending, deleted or failed.
  std::string state;
  std::string format;
  // Starts at 0, which differs from kCodingArtifactManifestVersion, so a record that never had its
  // version set cannot pass for version 1.
  int64_t manifest_version = 0;
  std::string object_format;  // sha1 or sha256
  // The length of both object ids depends on object_format: 40 characters for sha1 and 64 for
  // sha256, as objectIDLength reports.
  std::string base_oid;
  std::string head_oid;
  // The two digests are SHA-256 whatever object_format says: an artifact of a sha1 repository
  // still has SHA-256 digests here. One covers the manifest, the other the bundle, and they must
  // not be swapped.
  std::string manifest_sha256;
  std::string artifact_sha256;
  // The stored size, to be held against kMaxCodingArtifactBytes; uncompressed_bytes is the one to
  // hold against the 2 GiB limit.
  int64_t size_bytes = 0;
  int64_t object_count = 0;
  int64_t uncompressed_bytes = 0;
  // This id and the next two say which session, execution and workspace lease the capture came
  // from. They are given in the reserve request and not sent again by later requests.
  std::string session_uuid;
  std::string execution_uuid;
  std::string workspace_lease_uuid;
  // Verifier and lease together name the holder of a verification. The completion request repeats
  // both, so a verifier has to keep the pair it claimed with.
  std::string verifier_uuid;
  std::string verification_lease_uuid;
  // End of the verification lease, not of the artifact. Three expiry times live in this record:
  // this one, deletion_expires_at for the deletion lease, and expires_at for retention.
  std::string verification_expires_at;
  // Marked OmitEmpty, so a false value and a missing key mean the same to a reader.
  bool legal_hold = false;
  std::string deletion_requested_at;
  // Holder of the deletion lease, kept apart from the verifier's fields, so a deletion claim does
  // not overwrite who verified the artifact.
  std::string deletion_worker_uuid;
  std::string deletion_lease_uuid;
  std::string deletion_expires_at;
  // Zero is left out of the JSON, like the other deletion fields, so a record never claimed for
  // deletion carries no deletion keys.
  int64_t deletion_attempts = 0;
  std::string deletion_failure_reason;
  std::string deleted_by_uuid;
  // Has its own small range, 0 to 1024 in the completion request, so an object_count such as 5000
  // could not be reported here.
  int64_t deleted_object_count = 0;
  int64_t deleted_bytes = 0;
  std::string deleted_at;
  // Not marked OmitEmpty, unlike the two lease expiries, so its key is written even when the value
  // is empty.
  std::string expires_at;  // end of retention

  static constexpr std::string_view kName = "CodingArtifact";
  // The strings are the wire names: renaming a member is free, but changing a string changes the
  // protocol. The tuple must stay below the members, since the initializer of a static member sees
  // only names declared above it. Entries from verifier_uuid to deleted_at are OmitEmpty because
  // they have no value until a later step; the others are always present.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("artifact_uuid", &CodingArtifact::artifact_uuid),
      base::json::field("organization_uuid", &CodingArtifact::organization_uuid),
      base::json::field("repository_uuid", &CodingArtifact::repository_uuid),
      base::json::field("work_uuid", &CodingArtifact::work_uuid),
      base::json::field("delivery_uuid", &CodingArtifact::delivery_uuid),
      base::json::field("storage_object_uuid", &CodingArtifact::storage_object_uuid),
      base::json::field("state", &CodingArtifact::state), base::json::field("format", &CodingArtifact::format),
      base::json::field("manifest_version", &CodingArtifact::manifest_version),
      base::json::field("object_format", &CodingArtifact::object_format),
      base::json::field("base_oid", &CodingArtifact::base_oid),
      base::json::field("head_oid", &CodingArtifact::head_oid),
      base::json::field("manifest_sha256", &CodingArtifact::manifest_sha256),
      base::json::field("artifact_sha256", &CodingArtifact::artifact_sha256),
      base::json::field("size_bytes", &CodingArtifact::size_bytes),
      base::json::field("object_count", &CodingArtifact::object_count),
      base::json::field("uncompressed_bytes", &CodingArtifact::uncompressed_bytes),
      base::json::field("session_uuid", &CodingArtifact::session_uuid),
      base::json::field("execution_uuid", &CodingArtifact::execution_uuid),
      base::json::field("workspace_lease_uuid", &CodingArtifact::workspace_lease_uuid),
      base::json::field("verifier_uuid", &CodingArtifact::verifier_uuid, base::json::OmitEmpty),
      base::json::field("verification_lease_uuid", &CodingArtifact::verification_lease_uuid, base::json::OmitEmpty),
      base::json::field("verification_expires_at", &CodingArtifact::verification_expires_at, base::json::OmitEmpty),
      base::json::field("legal_hold", &CodingArtifact::legal_hold, base::json::OmitEmpty),
      base::json::field("deletion_requested_at", &CodingArtifact::deletion_requested_at, base::json::OmitEmpty),
      base::json::field("deletion_worker_uuid", &CodingArtifact::deletion_worker_uuid, base::json::OmitEmpty),
      base::json::field("deletion_lease_uuid", &CodingArtifact::deletion_lease_uuid, base::json::OmitEmpty),
      base::json::field("deletion_expires_at", &CodingArtifact::deletion_expires_at, base::json::OmitEmpty),
      base::json::field("deletion_attempts", &CodingArtifact::deletion_attempts, base::json::OmitEmpty),
      base::json::field("deletion_failure_reason", &CodingArtifact::deletion_failure_reason, base::json::OmitEmpty),
      base::json::field("deleted_by_uuid", &CodingArtifact::deleted_by_uuid, base::json::OmitEmpty),
      base::json::field("deleted_object_count", &CodingArtifact::deleted_object_count, base::json::OmitEmpty),
      base::json::field("deleted_bytes", &CodingArtifact::deleted_bytes, base::json::OmitEmpty),
      base::json::field("deleted_at", &CodingArtifact::deleted_at, base::json::OmitEmpty),
      base::json::field("expires_at", &CodingArtifact::expires_at));
};

// Asks for a new artifact; a repeat with the same idempotency key may be
// answered with the artifact already reserved under it (a replay).
struct CodingArtifactReserveInput {
  // The request names no organization or delivery, though the artifact has both, so those two ids
  // come only from the answer and cannot be compared with anything sent.
  std::string repository_uuid;
  std::string work_uuid;
  // A retry must send the same key again, since a new key asks for a separate artifact. The
  // artifact does not echo the key, so a replay has to be recognised by its other fields.
  std::string idempotency_key;
  std::string format;
  std::string object_format;
  // Both ids are fixed at reservation, before the bundle's digests and sizes are known; the
  // prepare request does not repeat them.
  std::string base_oid;
  std::string head_oid;
  std::string session_uuid;
  std::string execution_uuid;
  std::string workspace_lease_uuid;
  std::string expires_at;  // the retention asked for: at most 90 days ahead

  static constexpr std::string_view kName = "CodingArtifactReserveInput";
  // No entry is OmitEmpty, so an unset member travels as an empty string and not as a missing key.
  static constexpr auto kFields =
      std::make_tuple(base::json::field("repository_uuid", &CodingArtifactReserveInput::repository_uuid),
                      base::json::field("work_uuid", &CodingArtifactReserveInput::work_uuid),
                      base::json::field("idempotency_key", &CodingArtifactReserveInput::idempotency_key),
                      base::json::field("format", &CodingArtifactReserveInput::format),
                      base::json::field("object_format", &CodingArtifactReserveInput::object_format),
                      base::json::field("base_oid", &CodingArtifactReserveInput::base_oid),
                      base::json::field("head_oid", &CodingArtifactReserveInput::head_oid),
                      base::json::field("session_uuid", &CodingArtifactReserveInput::session_uuid),
                      base::json::field("execution_uuid", &CodingArtifactReserveInput::execution_uuid),
                      base::json::field("workspace_lease_uuid", &CodingArtifactReserveInput::workspace_lease_uuid),
                      base::json::field("expires_at", &CodingArtifactReserveInput::expires_at));

  // Takes now because the retention limit is relative: an expires_at 91 days ahead is too far
  // today and within the limit two days later. The result therefore holds only for the time passed
  // in.
  [[nodiscard]] base::Result<> Validate(base::SystemTime now) const;
};

// Adds the digests and sizes of the finished bundle to a reservation. Format, object ids and
// capture ids are not sent again, so they have to come from the frozen artifact when the answer is
// checked.
struct CodingArtifactPrepareInput {
  std::string artifact_uuid;
  std::string manifest_sha256;
  std::string artifact_sha256;
  // The three numbers start at 0, so a caller that forgets one sends a zero, not a missing key.
  int64_t size_bytes = 0;
  int64_t object_count = 0;
  int64_t uncompressed_bytes = 0;

  static constexpr std::string_view kName = "CodingArtifactPrepareInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &CodingArtifactPrepareInput::artifact_uuid),
                      base::json::field("manifest_sha256", &CodingArtifactPrepareInput::manifest_sha256),
                      base::json::field("artifact_sha256", &CodingArtifactPrepareInput::artifact_sha256),
                      base::json::field("size_bytes", &CodingArtifactPrepareInput::size_bytes),
                      base::json::field("object_count", &CodingArtifactPrepareInput::object_count),
                      base::json::field("uncompressed_bytes", &CodingArtifactPrepareInput::uncompressed_bytes));

  // Needs no clock, since nothing in this request expires. The same holds for the other Validate
  // methods that take no now.
  [[nodiscard]] base::Result<> Validate() const;
};

// Only the id is sent: the upload changes the state and adds no metadata, so what is uploaded is
// already described by the prepare step.
struct CodingArtifactUploadStartInput {
  std::string artifact_uuid;

  static constexpr std::string_view kName = "CodingArtifactUploadStartInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &CodingArtifactUploadStartInput::artifact_uuid));

  [[nodiscard]] base::Result<> Validate() const;
};

struct CodingArtifactAvailableInput {
  std::string artifact_uuid;
  // The first request to carry the storage object's id; from this step on the artifact is expected
  // to hold it.
  std::string storage_object_uuid;

  static constexpr std::string_view kName = "CodingArtifactAvailableInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &CodingArtifactAvailableInput::artifact_uuid),
                      base::json::field("storage_object_uuid", &CodingArtifactAvailableInput::storage_object_uuid));

  [[nodiscard]] base::Result<> Validate() const;
};

// Asks to hold the artifact for one verifier for a limited time. The caller picks lease_uuid
// itself, which lets it recognise its own claim in the answer.
struct CodingArtifactVerificationClaimInput {
  std::string artifact_uuid;
  std::string verifier_uuid;
  std::string lease_uuid;
  // A duration, while the artifact's verification_expires_at is a point in time: 900 seconds
  // claimed at 12:00:00 end at 12:15:00. The default 0 lies outside the range, so it must be set.
  int64_t lease_seconds = 0;  // 30 to 900

  static constexpr std::string_view kName = "CodingArtifactVerificationClaimInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &CodingArtifactVerificationClaimInput::artifact_uuid),
                      base::json::field("verifier_uuid", &CodingArtifactVerificationClaimInput::verifier_uuid),
                      base::json::field("lease_uuid", &CodingArtifactVerificationClaimInput::lease_uuid),
                      base::json::field("lease_seconds", &CodingArtifactVerificationClaimInput::lease_seconds));

  [[nodiscard]] base::Result<> Validate() const;
};

// The verifier's own observation of the stored bundle.
struct CodingArtifactVerificationCompleteInput {
  // The same artifact, verifier and lease ids as in the claim; a completion under another lease
  // does not belong to the claim that was granted.
  std::string artifact_uuid;
  std::string verifier_uuid;
  std::string lease_uuid;
  // Everything from here to head_oid is what the verifier measured, not a copy of the record.
  // Filling it from the artifact would make the later comparison with the frozen metadata prove
  // nothing.
  std::string manifest_sha256;
  std::string artifact_sha256;
  int64_t size_bytes = 0;
  int64_t object_count = 0;
  int64_t uncompressed_bytes = 0;
  std::string object_format;
  std::string base_oid;
  std::string head_oid;

  static constexpr std::string_view kName = "CodingArtifactVerificationCompleteInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("artifact_uuid", &CodingArtifactVerificationCompleteInput::artifact_uuid),
      base::json::field("verifier_uuid", &CodingArtifactVerificationCompleteInput::verifier_uuid),
      base::json::field("lease_uuid", &CodingArtifactVerificationCompleteInput::lease_uuid),
      base::json::field("manifest_sha256", &CodingArtifactVerificationCompleteInput::manifest_sha256),
      base::json::field("artifact_sha256", &CodingArtifactVerificationCompleteInput::artifact_sha256),
      base::json::field("size_bytes", &CodingArtifactVerificationCompleteInput::size_bytes),
      base::json::field("object_count", &CodingArtifactVerificationCompleteInput::object_count),
      base::json::field("uncompressed_bytes", &CodingArtifactVerificationCompleteInput::uncompressed_bytes),
      base::json::field("object_format", &CodingArtifactVerificationCompleteInput::object_format),
      base::json::field("base_oid", &CodingArtifactVerificationCompleteInput::base_oid),
      base::json::field("head_oid", &CodingArtifactVerificationCompleteInput::head_oid));

  // The observation is not tied to the object format's id length.
  [[nodiscard]] base::Result<> Validate() const;
};

// Asks for a deletion lease. Unlike a verification claim it may leave the choice of artifact to
// the control plane, so the worker learns from the answer what it must delete.
struct CodingArtifactDeletionClaimInput {
  std::string worker_uuid;
  std::string lease_uuid;
  int64_t lease_seconds = 0;  // 30 to 900
  std::string artifact_uuid;  // empty: any artifact that is due

  static constexpr std::string_view kName = "CodingArtifactDeletionClaimInput";
  // Only artifact_uuid is OmitEmpty: a request for any due artifact is sent without the key, and
  // not with an empty id.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("worker_uuid", &CodingArtifactDeletionClaimInput::worker_uuid),
      base::json::field("lease_uuid", &CodingArtifactDeletionClaimInput::lease_uuid),
      base::json::field("lease_seconds", &CodingArtifactDeletionClaimInput::lease_seconds),
      base::json::field("artifact_uuid", &CodingArtifactDeletionClaimInput::artifact_uuid, base::json::OmitEmpty));

  [[nodiscard]] base::Result<> Validate() const;
};

// Reports a finished deletion under the lease from the claim. The counts say what was removed and
// end up in the artifact's fields of the same names.
struct CodingArtifactDeletionCompleteInput {
  std::string artifact_uuid;
  std::string worker_uuid;
  std::string lease_uuid;
  int64_t deleted_object_count = 0;  // 0 to 1024
  int64_t deleted_bytes = 0;         // 0 to 2 GiB

  static constexpr std::string_view kName = "CodingArtifactDeletionCompleteInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("artifact_uuid", &CodingArtifactDeletionCompleteInput::artifact_uuid),
      base::json::field("worker_uuid", &CodingArtifactDeletionCompleteInput::worker_uuid),
      base::json::field("lease_uuid", &CodingArtifactDeletionCompleteInput::lease_uuid),
      base::json::field("deleted_object_count", &CodingArtifactDeletionCompleteInput::deleted_object_count),
      base::json::field("deleted_bytes", &CodingArtifactDeletionCompleteInput::deleted_bytes));

  // Zero is a valid count and a valid size, so a deletion that found nothing left to remove can
  // still be completed.
  [[nodiscard]] base::Result<> Validate() const;
};

// Gives up a deletion lease with a reason, the alternative to the completion request for the same
// worker and lease.
struct CodingArtifactDeletionFailInput {
  std::string artifact_uuid;
  std::string worker_uuid;
  std::string lease_uuid;
  // False unless set, and always written, so a failure counts as final unless the worker says
  // otherwise.
  bool retryable = false;
  std::string failure_reason;  // not blank, at most 1000 bytes

  static constexpr std::string_view kName = "CodingArtifactDeletionFailInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &CodingArtifactDeletionFailInput::artifact_uuid),
                      base::json::field("worker_uuid", &CodingArtifactDeletionFailInput::worker_uuid),
                      base::json::field("lease_uuid", &CodingArtifactDeletionFailInput::lease_uuid),
                      base::json::field("retryable", &CodingArtifactDeletionFailInput::retryable),
                      base::json::field("failure_reason", &CodingArtifactDeletionFailInput::failure_reason));

  [[nodiscard]] base::Result<> Validate() const;
};

// The answer of every lifecycle step except the deletion claim. The frozen
// artifact is the one the caller already holds (the previous step's answer,
// or the artifact attached to a publication attempt): its identity and
// metadata may no longer change.
struct CodingArtifactMutationOutput {
  // Optional, so an answer without an artifact can be told from one with empty fields. Test it
  // before use.
  std::optional<CodingArtifact> artifact;
  // Both flags are OmitEmpty, so an answer that lacks them reads as false for each.
  bool created = false;
  bool changed = false;

  static constexpr std::string_view kName = "CodingArtifactMutationOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact", &CodingArtifactMutationOutput::artifact, base::json::OmitEmpty),
                      base::json::field("created", &CodingArtifactMutationOutput::created, base::json::OmitEmpty),
                      base::json::field("changed", &CodingArtifactMutationOutput::changed, base::json::OmitEmpty));

  // A fresh reservation with no metadata, or a replay that has moved on to
  // prepared, uploading, available or verified.
  [[nodiscard]] base::Result<> ValidateReserve(const CodingArtifactReserveInput& request, base::SystemTime now) const;
  // Needs two sources: the digests and sizes come from the request, while the ids fixed at
  // reservation come from the frozen artifact, which has no metadata yet.
  [[nodiscard]] base::Result<> ValidatePrepared(const CodingArtifactPrepareInput& request,
                                                const CodingArtifact& frozen) const;
  // Compares with the frozen artifact alone, because the upload request brings no new values. Pass
  // the prepared artifact, not the reserved one, or the metadata has nothing to match.
  [[nodiscard]] base::Result<> ValidateUploading(const CodingArtifact& frozen) const;
  // The storage object id is a separate argument because the frozen artifact dates from before the
  // object was recorded.
  [[nodiscard]] base::Result<> ValidateAvailable(const CodingArtifact& frozen,
                                                 std::string_view storageObjectUUID) const;
  // Verifying under this verifier and lease, or verified earlier.
  [[nodiscard]] base::Result<> ValidateVerifying(const CodingArtifact& frozen,
                                                 const CodingArtifactVerificationClaimInput& request,
                                                 base::SystemTime now) const;
  // Takes no now, unlike the check of the claim. The frozen artifact gives the expected metadata
  // and the request gives the verifier, the lease and the measured values.
  [[nodiscard]] base::Result<> ValidateVerified(const CodingArtifact& frozen,
                                                const CodingArtifactVerificationCompleteInput& request) const;
  // Has no frozen artifact to compare with; the request's ids and counts are what tie the answer
  // to this worker's deletion.
  [[nodiscard]] base::Result<> ValidateDeleted(const CodingArtifactDeletionCompleteInput& request,
                                               base::SystemTime now) const;
  // The only check here that uses the request alone, with neither a clock nor a frozen artifact.
  [[nodiscard]] base::Result<> ValidateDeletionFailed(const CodingArtifactDeletionFailInput& request) const;
};

// Has a type of its own because finding nothing to delete is a normal answer. The claimed flag is
// always written, so an idle result is stated and not inferred from a missing artifact.
struct CodingArtifactDeletionClaimOutput {
  std::optional<CodingArtifact> artifact;
  bool claimed = false;

  static constexpr std::string_view kName = "CodingArtifactDeletionClaimOutput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("artifact", &CodingArtifactDeletionClaimOutput::artifact, base::json::OmitEmpty),
      base::json::field("claimed", &CodingArtifactDeletionClaimOutput::claimed));

  // Nothing claimed and no artifact, or an artifact whose retention has run
  // out, held by this worker and lease until at most lease_seconds + 5 s.
  [[nodiscard]] base::Result<> Validate(const CodingArtifactDeletionClaimInput& request, base::SystemTime now) const;
};

// The id length of a Git object format: 40 for sha1, 64 for sha256, else 0.
size_t objectIDLength(std::string_view objectFormat);

}  // namespace runnerprotocol
