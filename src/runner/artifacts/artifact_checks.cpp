/*
 * Judges a coding artifact record by its own fields, without reading files, the network or the
 * clock; the caller passes the current time in. Each validator runs its rules in order and returns
 * the error of the first one broken. The transfer and purge checks look at state, identifiers and
 * times, while the manifest check ties the manifest bytes to the record by size, digest and then
 * field by field. artifactIdentity hands the same identifying fields to the exporter, so a bundle
 * is cut for the record it is later compared with.
 */
#include "runner/artifacts/artifact_checks.h"

#include <algorithm>

#include "base/pattern.h"
#include "gitartifact/manifest.h"
#include "runnerprotocol/patterns.h"

namespace runner::artifacts {

namespace {

// Lower-case hex only: a digest with capitals is refused as bad metadata.
inline constinit const base::Pattern kDigestPattern{"^[0-9a-f]{64}$"};
constexpr int64_t kMaxManifestBytes = 32768;

// The lower bound is 1, so a zero or negative size or count fails as well as one above its limit.
bool within(int64_t v, int64_t max) { return v >= 1 && v <= max; }

// RFC 3339 text strictly later than now; empty or unparsable is not.
bool laterThan(std::string_view text, base::SystemTime now) {
  auto t = base::parseRFC3339(text);
  // Strict comparison: a time equal to now counts as already run out.
  return t && *t > now;
}

}  // namespace

gitartifact::Identity artifactIdentity(const runnerprotocol::CodingArtifact& a) {
  // The values are matched by position and are mostly strings, so two swapped fields would still
  // compile and give a wrong identity.
  return {a.artifact_uuid,  a.organization_uuid,    a.repository_uuid, a.work_uuid, a.delivery_uuid, a.session_uuid,
          a.execution_uuid, a.workspace_lease_uuid, a.object_format,   a.base_oid,  a.head_oid};
}

bool isSafeOpaqueIdentifier(std::string_view s) { return runnerprotocol::kSafeOpaqueIdentifierPattern.matches(s); }

base::Result<> validateArtifactTransferIdentity(std::initializer_list<std::string_view> allowedStates,
                                                const runnerprotocol::CodingArtifact& a, base::SystemTime now) {
  if (std::ranges::find(allowedStates, std::string_view(a.state)) == allowedStates.end()) {
    return base::fail("coding artifact transfer state is invalid");
  }
  for (const std::string* id : {&a.artifact_uuid, &a.organization_uuid, &a.repository_uuid, &a.work_uuid,
                                &a.delivery_uuid, &a.session_uuid, &a.execution_uuid, &a.workspace_lease_uuid}) {
    if (!isSafeOpaqueIdentifier(*id)) return base::fail("coding artifact transfer identity is invalid");
  }
  // The storage object is demanded in the states other than "uploading"; a "verified" record
  // without one fails here.
  if (a.state != "uploading" && !isSafeOpaqueIdentifier(a.storage_object_uuid)) {
    return base::fail("coding artifact transfer storage identity is invalid");
  }
  if (a.manifest_version != runnerprotocol::kCodingArtifactManifestVersion ||
      a.format != runnerprotocol::kCodingArtifactFormat ||
      !within(a.size_bytes, runnerprotocol::kMaxCodingArtifactBytes) ||
      !within(a.object_count, runnerprotocol::kMaxCodingArtifactObjects) ||
      !within(a.uncompressed_bytes, runnerprotocol::kMaxCodingArtifactUncompressedBytes) ||
      !kDigestPattern.matches(a.manifest_sha256) || !kDigestPattern.matches(a.artifact_sha256)) {
    return base::fail("coding artifact transfer metadata is invalid");
  }
  if (!laterThan(a.expires_at, now)) return base::fail("coding artifact transfer expiry is invalid");
  return {};
}

base::Result<> validateArtifactPurgeIdentity(std::string_view workerUUID, std::string_view leaseUUID,
                                             const runnerprotocol::CodingArtifact& a, base::SystemTime now) {
  // A legal hold blocks the purge even when the worker and lease match the claim stored in the
  // record.
  if (a.state != "deletion_pending" || a.legal_hold || !isSafeOpaqueIdentifier(a.artifact_uuid) ||
      !isSafeOpaqueIdentifier(a.organization_uuid) || !isSafeOpaqueIdentifier(workerUUID) ||
      !isSafeOpaqueIdentifier(leaseUUID) || workerUUID != a.deletion_worker_uuid ||
      leaseUUID != a.deletion_lease_uuid) {
    return base::fail("coding artifact purge identity is invalid");
  }
  // Two clocks run in opposite directions: the deletion lease must still be live and the
  // artifact's own expiry must have passed. At 12:00, a lease until 12:05 with an expiry of 11:00
  // passes, and an expiry of 12:01 fails. The expiry is parsed here rather than tested with
  // !laterThan, which would take unreadable text for an expired time.
  auto expires = base::parseRFC3339(a.expires_at);
  if (!laterThan(a.deletion_expires_at, now) || !expires || *expires > now) {
    return base::fail("coding artifact purge lease is invalid");
  }
  return {};
}

base::Result<> validateArtifactManifest(std::string_view manifest, const runnerprotocol::CodingArtifact& a) {
  if (manifest.empty() || static_cast<int64_t>(manifest.size()) > kMaxManifestBytes) {
    return base::fail("coding artifact manifest is invalid");
  }
  // Hashed before parsing, so ParseManifest sees just the bytes whose digest the record holds.
  if (gitartifact::digestBytes(manifest) != a.manifest_sha256) {
    return base::fail("coding artifact manifest digest does not match");
  }
  const gitartifact::Manifest m = TRY(gitartifact::ParseManifest(manifest));
  // The two sides name some values differently: bundle_sha256 answers to artifact_sha256, and
  // bundle_size_bytes to size_bytes.
  if (m.artifact_uuid != a.artifact_uuid || m.organization_uuid != a.organization_uuid ||
      m.repository_uuid != a.repository_uuid || m.work_uuid != a.work_uuid || m.delivery_uuid != a.delivery_uuid ||
      m.session_uuid != a.session_uuid || m.execution_uuid != a.execution_uuid ||
      m.workspace_lease_uuid != a.workspace_lease_uuid || m.format != a.format || m.object_format != a.object_format ||
      m.base_oid != a.base_oid || m.head_oid != a.head_oid || m.bundle_sha256 != a.artifact_sha256 ||
      m.bundle_size_bytes != a.size_bytes || m.object_count != a.object_count ||
      m.uncompressed_bytes != a.uncompressed_bytes) {
    return base::fail("coding artifact manifest identity does not match");
  }
  return {};
}

}  // namespace runner::artifacts
