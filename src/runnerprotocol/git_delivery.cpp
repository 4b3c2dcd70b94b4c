/*
 * Validates the records of a Git publication: the claim request, the claimed attempt with its
 * remote binding and artifact, and the credential for it. Checks run from the outside in. A claim
 * response hands a present attempt to its own Validate, which passes itself first to the binding
 * and then to the artifact check, so both are compared with the same attempt. The credential is
 * checked by a separate call against the attempt and its binding. Time limits are measured from
 * the now the caller supplies, and the first broken rule becomes the error.
 */
#include "runnerprotocol/git_delivery.h"

#include <initializer_list>
#include <set>
#include <utility>

#include "base/format.h"
#include "runnerprotocol/credential_material.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"
#include "runnerprotocol/time_window.h"

namespace runnerprotocol {
namespace {

// GitDeliveryClaimNextInput::Validate repeats this range as text in its error message, so change
// both together.
constexpr int64_t kDeliveryMinLeaseSeconds = 30;
constexpr int64_t kDeliveryMaxLeaseSeconds = 900;
constexpr size_t kDeliveryMaxCapabilities = 16;
constexpr int64_t kDeliveryCredentialMinLifeSeconds = 10;
// 65 minutes, or 3900 seconds, so a credential with a full hour left still fits.
constexpr int64_t kDeliveryCredentialMaxLifeSeconds = 65 * 60;


// An empty list passes; 17 entries, an unsafe name or a repeated name fail.
bool validCapabilities(const std::vector<std::string>& capabilities) {
  if (capabilities.size() > kDeliveryMaxCapabilities) return false;
  // Holds views into the caller's strings, which outlive this set, so nothing is copied.
  std::set<std::string_view> seen;
  for (const std::string& capability : capabilities) {
    if (!isSafeIdentifier(capability) || !seen.insert(capability).second) return false;
  }
  return true;
}

// The artifact is optional, but its identity and its data must come together: neither is accepted,
// one without the other is an error, and both lead to the full artifact check.
base::Result<> validateAttemptArtifact(const GitDeliveryAttempt& attempt, base::SystemTime now) {
  if (attempt.artifact_uuid.empty()) {
    if (attempt.artifact) return base::fail("publication attempt has artifact data without an identity");
    return {};
  }
  if (!isSafeIdentifier(attempt.artifact_uuid) || !attempt.artifact) {
    return base::fail("publication attempt artifact identity is incomplete");
  }
  return ValidateRecoverableArtifact(*attempt.artifact, attempt, now);
}

// Looks only at the artifact's own values; identity, state and expiry are left to
// ValidateRecoverableArtifact. Sizes and counts must be at least 1 and may equal their maximum.
base::Result<> validateArtifactShape(const CodingArtifact& a) {
  if (a.format != kCodingArtifactFormat || a.manifest_version != kCodingArtifactManifestVersion) {
    return base::fail("coding artifact format is unsupported");
  }
  const size_t length = objectIDLength(a.object_format);
  if (length == 0) return base::fail("coding artifact object format is invalid");
  if (!kGitObjectIDPattern.matches(a.base_oid) || !kGitObjectIDPattern.matches(a.head_oid)) {
    return base::fail("coding artifact Git object IDs are invalid");
  }
  // The pattern does not know which object format was declared, so the length is compared as well.
  // A 40-digit ID under a format with 64-digit IDs is refused here.
  if (a.base_oid.size() != length || a.head_oid.size() != length) {
    return base::fail("coding artifact Git object IDs do not match object format");
  }
  if (!kLowerHexSHA256Pattern.matches(a.manifest_sha256) || !kLowerHexSHA256Pattern.matches(a.artifact_sha256)) {
    return base::fail("coding artifact digest is invalid");
  }
  if (a.size_bytes < 1 || a.size_bytes > kMaxCodingArtifactBytes) return base::fail("coding artifact size is invalid");
  if (a.object_count < 1 || a.object_count > kMaxCodingArtifactObjects) {
    return base::fail("coding artifact object count is invalid");
  }
  if (a.uncompressed_bytes < 1 || a.uncompressed_bytes > kMaxCodingArtifactUncompressedBytes) {
    return base::fail("coding artifact uncompressed byte count is invalid");
  }
  return {};
}

}  // namespace

base::Result<> GitDeliveryClaimNextInput::Validate() const {
  TRY(requireSafe({{"broker_uuid", &broker_uuid}, {"lease_uuid", &lease_uuid}}));
  // An empty key or runner instance is allowed and means the field was not given; only a non-empty
  // value has to be a safe identifier.
  if (!broker_binding_key.empty() && !isSafeIdentifier(broker_binding_key)) {
    return base::fail("broker_binding_key is missing or invalid");
  }
  if (!runner_instance_uuid.empty() && !isSafeIdentifier(runner_instance_uuid)) return base::fail("runner_instance_uuid is invalid");
  // Both ends are allowed: 30 and 900 pass, 29 and 901 fail.
  if (lease_seconds < kDeliveryMinLeaseSeconds || lease_seconds > kDeliveryMaxLeaseSeconds) {
    return base::fail("lease_seconds must be between 30 and 900");
  }
  if (!validCapabilities(broker_capabilities)) return base::fail("broker_capabilities is invalid");
  return {};
}

// The claimed flag and the presence of an attempt must agree, so after success a caller may use
// the attempt whenever claimed is true.
base::Result<> GitDeliveryClaimNextOutput::Validate(base::SystemTime now) const {
  if (!claimed) {
    if (attempt) return base::fail("unclaimed response contains an attempt");
    return {};
  }
  if (!attempt) return base::fail("claimed response has no attempt");
  return attempt->Validate(now);
}

base::Result<> GitDeliveryAttempt::Validate(base::SystemTime now) const {
  TRY(requireSafe({
      {"attempt_uuid", &attempt_uuid},
      {"organization_uuid", &organization_uuid},
      {"delivery_uuid", &delivery_uuid},
      {"work_uuid", &work_uuid},
      {"ticket_uuid", &ticket_uuid},
      {"repository_uuid", &repository_uuid},
      {"binding_uuid", &binding_uuid},
      {"lease_uuid", &lease_uuid},
  }));
  if (state != "claimed" && state != "pushed") {
    return base::fail(base::errorf("unsupported claimed publication state %q", state));
  }
  if (!kGitObjectIDPattern.matches(requested_head_oid)) {
    return base::fail("requested_head_oid is not an exact Git object ID");
  }
  // Unlike requested_head_oid, this may be empty; a value that is present must still be a Git
  // object ID.
  if (!expected_remote_oid.empty() && !kGitObjectIDPattern.matches(expected_remote_oid)) {
    return base::fail("expected_remote_oid is not an exact Git object ID");
  }
  if (!kFullBranchRefPattern.matches(destination_ref)) return base::fail("destination_ref is not a full branch ref");
  if (!kLowerHexSHA256Pattern.matches(policy_digest)) return base::fail("policy_digest is not a SHA-256 digest");
  // Must come before the call below, which dereferences the optional binding.
  if (!binding) return base::fail("claimed publication has no trusted binding");
  TRY(binding->Validate(*this));
  return validateAttemptArtifact(*this, now);
}

base::Result<> GitRemoteBinding::Validate(const GitDeliveryAttempt& attempt) const {
  TRY(requireSafe({
      {"binding_uuid", &binding_uuid},
      {"repository_uuid", &repository_uuid},
      {"broker_binding_key", &broker_binding_key},
  }));
  // Ties the binding to this attempt, so a well-formed binding for another repository is refused.
  if (binding_uuid != attempt.binding_uuid || repository_uuid != attempt.repository_uuid) {
    return base::fail("binding identity does not match publication attempt");
  }
  if (status != "active") return base::fail(base::errorf("git delivery binding is not active: %q", status));
  if (provider != "github" && provider != "gitlab" && provider != "local") {
    return base::fail(base::errorf("unsupported Git provider %q", provider));
  }
  if (!provider_connection_uuid.empty() && !isSafeIdentifier(provider_connection_uuid)) {
    return base::fail("provider_connection_uuid is invalid");
  }
  const std::string_view ref = trimSpace(native_repository_ref);
  // The two searches refuse ".." and "//" whatever the pattern admits, so "group/../repo" and
  // "group//repo" both fail.
  if (!kNativeRepositoryRefPattern.matches(ref) || ref.find("..") != ref.npos || ref.find("//") != ref.npos) {
    return base::fail("native_repository_ref is invalid");
  }
  if (!kLowerHexSHA256Pattern.matches(digest)) return base::fail("binding digest is not a SHA-256 digest");
  return {};
}

base::Result<> ValidateRecoverableArtifact(const CodingArtifact& a, const GitDeliveryAttempt& attempt,
                                           base::SystemTime now) {
  TRY(requireSafe(
      {
          {"artifact_uuid", &a.artifact_uuid},
          {"organization_uuid", &a.organization_uuid},
          {"repository_uuid", &a.repository_uuid},
          {"work_uuid", &a.work_uuid},
          {"delivery_uuid", &a.delivery_uuid},
          {"storage_object_uuid", &a.storage_object_uuid},
          {"session_uuid", &a.session_uuid},
          {"execution_uuid", &a.execution_uuid},
          {"workspace_lease_uuid", &a.workspace_lease_uuid},
      },
      "artifact "));
  // Well-formed identifiers are not enough: the artifact must belong to this attempt and hold
  // exactly the head the attempt asks to publish.
  if (a.artifact_uuid != attempt.artifact_uuid || a.organization_uuid != attempt.organization_uuid ||
      a.repository_uuid != attempt.repository_uuid || a.work_uuid != attempt.work_uuid ||
      a.delivery_uuid != attempt.delivery_uuid || a.head_oid != attempt.requested_head_oid) {
    return base::fail("coding artifact identity does not match publication attempt");
  }
  if (a.state != "available" && a.state != "verified" && a.state != "verifying") {
    return base::fail("coding artifact is not recoverable");
  }
  // A verification that is still running owns the artifact; one whose lease
  // has ended left it usable.
  if (a.state == "verifying" && (!isSafeIdentifier(a.verifier_uuid) || !isSafeIdentifier(a.verification_lease_uuid) ||
                                 !timeNotAfter(a.verification_expires_at, now))) {
    return base::fail("coding artifact verification lease is invalid or still active");
  }
  TRY(validateArtifactShape(a));
  if (!timeAfter(a.expires_at, now)) return base::fail("coding artifact is expired or has invalid retention");
  return {};
}

// Narrower than the binding check: a binding may also name "gitlab" or "local", but a credential
// lease is granted for "github" alone.
base::Result<> GitDeliveryCredentialLeaseInput::Validate() const {
  TRY(requireSafe({{"attempt_uuid", &attempt_uuid}, {"broker_uuid", &broker_uuid}, {"lease_uuid", &lease_uuid}}));
  if (provider != "github") return base::fail(base::errorf("unsupported credential provider %q", provider));
  return {};
}

base::Result<> GitDeliveryCredential::Validate(const GitDeliveryAttempt& attempt, base::SystemTime now) const {
  // The binding test must stay ahead of the two comparisons that dereference it, since || stops at
  // the first true operand. The attempt itself is not validated here.
  if (attempt_uuid != attempt.attempt_uuid || !attempt.binding || provider != attempt.binding->provider ||
      repository != attempt.binding->native_repository_ref) {
    return base::fail("credential identity does not match publication attempt");
  }
  if (username != kAccessTokenUsername || !isAccessToken(token)) {
    return base::fail("credential material is missing or invalid");
  }
  // The expiry must fall between 10 and 3900 seconds from now. One that ends in 5 seconds is too
  // short to use, and one that lasts two hours is refused as too long.
  if (!timeWithin(expires_at, addSeconds(now, kDeliveryCredentialMinLifeSeconds), addSeconds(now, kDeliveryCredentialMaxLifeSeconds))) {
    return base::fail("credential expiry is missing or invalid");
  }
  const std::string repositoryScope = std::string(kRepositoryScopePrefix) + repository;
  bool write = false;
  bool named = false;
  // Two entries, each from the two allowed values, with both flags set, means exactly one of each
  // in either order. A list naming the repository twice passes the loop but leaves write false and
  // fails below.
  if (scope.size() != 2) return base::fail("credential scope is invalid");
  for (const std::string& entry : scope) {
    if (!isBoundedScopeEntry(entry) || (entry != kContentsWriteScope && entry != repositoryScope)) {
      return base::fail("credential scope is invalid");
    }
    write = write || entry == kContentsWriteScope;
    named = named || entry == repositoryScope;
  }
  if (!write || !named) return base::fail("credential scope does not cover exact Git publication");
  return {};
}

}  // namespace runnerprotocol
