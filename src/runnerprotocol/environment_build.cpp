/*
 * Checks the requests a builder sends about an environment build and the build records that come
 * back for them. Request checks look only at form, ranges and required evidence; record checks tie
 * a record to the request that caused it by identifiers, status, lease and digests. Record checks
 * that accept a build end in the same test of the build's immutable part, so a matching status
 * alone is not enough. Nothing is stored or changed here: the current time is passed in where a
 * lease must be live, and the first failed check decides the error text.
 */
#include "runnerprotocol/environment_build.h"

#include "base/format.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"
#include "runnerprotocol/time_window.h"

namespace runnerprotocol {
namespace {

constexpr int64_t kMaxAttempts = 10;
constexpr size_t kBuildMaxToolchains = 32;
constexpr size_t kBuildMaxToolchainVersionBytes = 128;
constexpr size_t kBuildMaxFailureReasonBytes = 500;
constexpr int64_t kBuildMinLeaseSeconds = 60;
constexpr int64_t kBuildMaxLeaseSeconds = 1800;
constexpr int64_t kLeaseMinAheadSeconds = 10;
// Sits 60 seconds above the longest lease that can be requested (1800), so a full-length lease
// still passes when the two clocks differ slightly.
constexpr int64_t kLeaseMaxAheadSeconds = 1860;


bool isOCIDigest(const std::string& value) { return kOCIDigestPattern.matches(value); }
// 0 leaves the length to the control plane.
bool validLeaseSeconds(int64_t seconds) {
  // The zero case must come first, since 0 lies below the minimum. For example 0, 60 and 1800
  // pass, while 59, 1801 and negative values fail.
  return seconds == 0 || (seconds >= kBuildMinLeaseSeconds && seconds <= kBuildMaxLeaseSeconds);
}

// The window is relative to the caller's now, not to the lease length requested. With now at
// 12:00:00 the bounds are 12:00:10 and 12:31:00, so a lease about to run out is refused as well as
// one reaching too far ahead.
bool leaseExpiryAcceptable(const std::string& expiresAt, base::SystemTime now) {
  return timeWithin(expiresAt, addSeconds(now, kLeaseMinAheadSeconds), addSeconds(now, kLeaseMaxAheadSeconds));
}

// The base image, its manifest and the runner must have a digest, but the dependency lock digest
// may be empty: it is compared with a result only once a publication is checked.
bool identityFieldsValid(const EnvironmentBuild& b) {
  return kLowerHexSHA256Pattern.matches(b.request_digest) && kGitObjectIDPattern.matches(b.source_oid) &&
         kLowerHexSHA256Pattern.matches(b.repository_profile_source_digest) &&
         kEnvironmentIDPattern.matches(b.environment_id) && b.operating_system == "linux" &&
         (b.architecture == "amd64" || b.architecture == "arm64") && isOCIDigest(b.base_image_digest) &&
         isOCIDigest(b.base_runtime_manifest_digest) && isOCIDigest(b.agent_runner_digest) &&
         (b.dependency_lock_digest.empty() || isOCIDigest(b.dependency_lock_digest));
}

// An empty map passes here; the caller enforces the count of 1 to 32 before calling. The version
// limit is in bytes, and a line break or NUL is refused.
bool toolchainsValid(const std::map<std::string, std::string>& toolchains) {
  for (const auto& [name, version] : toolchains) {
    if (!kLowerSlugPattern.matches(name) || isBlank(version) || version.size() > kBuildMaxToolchainVersionBytes ||
        hasLineBreakOrNul(version)) {
      return false;
    }
  }
  return true;
}

// The build's contract only; the full normalisation belongs to profile
// sources.
bool specificationValid(const EnvironmentBuildSpecification& s) {
  // The two optional lists are tested for presence before empty() is called on them, so the order
  // within this expression matters. The run count must be exactly 2, which matches the first and
  // second digests a publication carries.
  return s.schema == kEnvironmentSpecificationSchema && !s.dependency_kind.empty() && s.lock_files &&
         !s.lock_files->empty() && s.required_paths && !s.required_paths->empty() && s.reproducibility_runs == 2 &&
         hasEntry(s.network_policy, "preparation", "trusted-only") &&
         hasEntry(s.network_policy, "verification", "deny") &&
         hasEntry(s.output_policy, "mode", "immutable-oci-digest") &&
         hasEntry(s.output_policy, "evidence", "customer-storage-workflow");
}

// Compares what must stay the same between two records of one build attempt. Status, lease fields
// and the result digests, including dependency_lock_digest, are left out because they may change
// as the build advances. attempt_count is included, so a record of attempt 2 does not match one of
// attempt 1.
bool sameImmutableRequest(const EnvironmentBuild& a, const EnvironmentBuild& b) {
  return a.environment_build_uuid == b.environment_build_uuid && a.runner_group_uuid == b.runner_group_uuid &&
         a.repository_uuid == b.repository_uuid && a.request_digest == b.request_digest &&
         a.source_oid == b.source_oid && a.repository_profile_source_digest == b.repository_profile_source_digest &&
         a.environment_id == b.environment_id && a.runtime_family == b.runtime_family &&
         a.operating_system == b.operating_system && a.architecture == b.architecture &&
         a.base_image_digest == b.base_image_digest &&
         a.base_runtime_manifest_digest == b.base_runtime_manifest_digest &&
         a.agent_runner_digest == b.agent_runner_digest && a.attempt_count == b.attempt_count &&
         a.max_attempts == b.max_attempts && a.toolchains == b.toolchains && a.specification == b.specification &&
         a.required_access_classes == b.required_access_classes;
}

bool leaseCleared(const EnvironmentBuild& b) {
  return b.claimed_by_uuid.empty() && b.lease_uuid.empty() && b.lease_expires_at.empty();
}

}  // namespace

base::Result<> EnvironmentBuild::validateImmutableRequest() const {
  if (!identityFieldsValid(*this)) return base::fail("environment build immutable request is invalid");
  // Missing toolchains count as 0 and fail the lower bound below, which is what makes the later
  // dereference of toolchains valid.
  const size_t toolchainCount = toolchains ? toolchains->size() : 0;
  // Keeps 1 <= attempt_count <= max_attempts <= 10. Attempt 3 of 3 passes; attempt 4 of 3 and
  // attempt 1 of 11 both fail.
  if (attempt_count < 1 || max_attempts < attempt_count || max_attempts > kMaxAttempts || toolchainCount < 1 ||
      toolchainCount > kBuildMaxToolchains) {
    return base::fail("environment build attempt or toolchain contract is invalid");
  }
  if (!toolchainsValid(*toolchains)) return base::fail("environment build toolchain contract is invalid");
  if (!specificationValid(specification)) return base::fail("environment build specification is invalid");
  return {};
}

// The input is validated first, so the comparisons further down work against well-formed
// identifiers.
base::Result<> EnvironmentBuild::ValidateClaim(const EnvironmentBuildClaimInput& input, base::SystemTime now) const {
  TRY(input.Validate());
  // An answer with no build to claim is a success, provided it names no build. The remaining
  // fields are not examined in that case, so callers must look at claimable before using them.
  if (!claimable) {
    if (!environment_build_uuid.empty()) return base::fail("unclaimable environment build returned an identity");
    return {};
  }
  // Pairs each field with its name so that the error says which identifier is bad. Pointers are
  // used to avoid copying the strings.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string*>{"environment_build_uuid", &environment_build_uuid},
        {"runner_group_uuid", &runner_group_uuid},
        {"repository_uuid", &repository_uuid},
        {"claimed_by_uuid", &claimed_by_uuid},
        {"lease_uuid", &lease_uuid}}) {
    if (!isSafeIdentifier(*value)) return base::fail(base::errorf("environment build %s is invalid", key));
  }
  // A request without a build identifier accepts whichever build was handed out; a request with
  // one accepts only that build. The group, the builder and the claimed status must match in both
  // cases.
  if (runner_group_uuid != input.runner_group_uuid ||
      (!input.environment_build_uuid.empty() && environment_build_uuid != input.environment_build_uuid) ||
      claimed_by_uuid != input.builder_uuid || status != "claimed") {
    return base::fail("environment build claim correlation is invalid");
  }
  if (!leaseExpiryAcceptable(lease_expires_at, now)) return base::fail("environment build claim expiry is invalid");
  return validateImmutableRequest();
}

// Shared check for a record whose lease is still held. The caller supplies the status it expects,
// and the identifiers must be well formed as well as equal, so two empty values cannot count as a
// match.
base::Result<> EnvironmentBuild::ValidateLeaseProjection(std::string_view buildUUID, std::string_view builderUUID,
                                                         std::string_view leaseUUID, std::string_view expectedStatus,
                                                         base::SystemTime now) const {
  if (!isSafeIdentifier(environment_build_uuid) || !isSafeIdentifier(runner_group_uuid) || !isSafeIdentifier(repository_uuid) ||
      !isSafeIdentifier(claimed_by_uuid) || !isSafeIdentifier(lease_uuid)) {
    return base::fail("environment build lease projection identity is invalid");
  }
  if (environment_build_uuid != buildUUID || claimed_by_uuid != builderUUID || lease_uuid != leaseUUID ||
      status != expectedStatus) {
    return base::fail("environment build lease projection correlation is invalid");
  }
  if (!leaseExpiryAcceptable(lease_expires_at, now))
    return base::fail("environment build lease projection expiry is invalid");
  return validateImmutableRequest();
}

base::Result<> EnvironmentBuild::ValidatePublishedProjection(const EnvironmentBuildPublishInput& input,
                                                             base::SystemTime now) const {
  // A published build stays leased to the same builder and moves on to verifying, so the lease
  // must still be live at this point.
  TRY(ValidateLeaseProjection(input.environment_build_uuid, input.builder_uuid, input.lease_uuid, "verifying", now));
  // The record keeps the first run's digests. The second run's values are not compared with it.
  if (image_digest != input.first_image_digest || runtime_manifest_digest != input.first_runtime_manifest_digest ||
      dependency_bundle_digest != input.first_dependency_bundle_digest ||
      dependency_lock_digest != input.first_dependency_lock_digest) {
    return base::fail("environment build publication projection is invalid");
  }
  return {};
}

// Takes no time because a ready build must have given up its lease: claimant, lease identifier and
// expiry all have to be empty. The digests must equal those observed during verification, which
// ties the ready state to the artefacts that were examined.
base::Result<> EnvironmentBuild::ValidateReadyProjection(const EnvironmentBuildVerifyInput& input) const {
  if (environment_build_uuid != input.environment_build_uuid || status != "ready" || !leaseCleared(*this) ||
      image_digest != input.observed_image_digest ||
      runtime_manifest_digest != input.observed_runtime_manifest_digest ||
      dependency_bundle_digest != input.observed_dependency_bundle_digest) {
    return base::fail("environment build ready projection is invalid");
  }
  return validateImmutableRequest();
}

base::Result<> EnvironmentBuild::ValidateFailedProjection(const EnvironmentBuildFailInput& input) const {
  // The request's blocked flag picks the only acceptable status: a record marked failed is refused
  // when blocked is true, and the reverse.
  const std::string_view expected = input.blocked ? "blocked" : "failed";
  if (environment_build_uuid != input.environment_build_uuid || status != expected || !leaseCleared(*this)) {
    return base::fail("environment build failure projection is invalid");
  }
  return validateImmutableRequest();
}

base::Result<> EnvironmentBuild::ValidateSameRequest(const EnvironmentBuild& other) const {
  // Equality is tested first, so a changed request is reported as such even when this record would
  // also fail its own validation.
  if (!sameImmutableRequest(*this, other)) return base::fail("environment build immutable request changed");
  return validateImmutableRequest();
}

base::Result<> EnvironmentBuildClaimInput::Validate() const {
  if (!isSafeIdentifier(runner_group_uuid) || !isSafeIdentifier(builder_uuid)) return base::fail("environment build claim identity is invalid");
  if (!environment_build_uuid.empty() && !isSafeIdentifier(environment_build_uuid)) {
    return base::fail("environment_build_uuid is invalid");
  }
  if (!validLeaseSeconds(lease_seconds)) return base::fail("environment build lease duration is invalid");
  return {};
}

base::Result<> EnvironmentBuildHeartbeatInput::Validate() const {
  if (!isSafeIdentifier(environment_build_uuid) || !isSafeIdentifier(builder_uuid) || !isSafeIdentifier(lease_uuid)) {
    return base::fail("environment build heartbeat identity is invalid");
  }
  // These are the phases a heartbeat may report; other values, including the empty string, are
  // refused.
  if (phase != "preparing" && phase != "publishing" && phase != "verifying") {
    return base::fail("environment build heartbeat phase is invalid");
  }
  if (!validLeaseSeconds(lease_seconds)) return base::fail("environment build heartbeat duration is invalid");
  return {};
}

// All eight digests are required, including the lock digests that a build record may leave empty.
// Of the pairs, only the lock digests must be equal; image, runtime manifest and dependency bundle
// digests are checked for form alone.
base::Result<> EnvironmentBuildPublishInput::Validate() const {
  if (!isSafeIdentifier(environment_build_uuid) || !isSafeIdentifier(builder_uuid) || !isSafeIdentifier(lease_uuid) ||
      !isSafeIdentifier(evidence_storage_object_uuid)) {
    return base::fail("environment build publication identity is invalid");
  }
  for (const std::string* digest :
       {&first_image_digest, &second_image_digest, &first_runtime_manifest_digest, &second_runtime_manifest_digest,
        &first_dependency_bundle_digest, &second_dependency_bundle_digest, &first_dependency_lock_digest,
        &second_dependency_lock_digest}) {
    if (!isOCIDigest(*digest)) return base::fail("environment build publication digest is invalid");
  }
  if (!kLowerHexSHA256Pattern.matches(evidence_object_sha256))
    return base::fail("environment build evidence digest is invalid");
  // The two runs' images may differ; their dependencies may not.
  if (first_dependency_lock_digest != second_dependency_lock_digest) {
    return base::fail("environment build dependency lock is not reproducible");
  }
  return {};
}

base::Result<> EnvironmentBuildVerifyInput::Validate() const {
  if (!isSafeIdentifier(environment_build_uuid) || !isSafeIdentifier(builder_uuid) || !isSafeIdentifier(lease_uuid)) {
    return base::fail("environment build verification identity is invalid");
  }
  if (!isOCIDigest(observed_image_digest) || !isOCIDigest(observed_runtime_manifest_digest) ||
      !isOCIDigest(observed_dependency_bundle_digest)) {
    return base::fail("environment build verification digest is invalid");
  }
  // Every condition must hold at once: no network, no authority material, no source or Git
  // metadata, a read-only image running as non-root with capabilities dropped, and a passed probe.
  // One error covers them all, so it does not tell which one failed.
  if (!kLowerHexSHA256Pattern.matches(verification_digest) || network_mode != "deny" || authority_material_count != 0 ||
      source_present || git_metadata_present || !image_read_only || !image_runs_as_nonroot || !capabilities_dropped ||
      !probe_passed) {
    return base::fail("environment build provider-blind evidence is invalid");
  }
  return {};
}

base::Result<> EnvironmentBuildFailInput::Validate() const {
  if (!isSafeIdentifier(environment_build_uuid) || !isSafeIdentifier(builder_uuid) || !isSafeIdentifier(lease_uuid)) {
    return base::fail("environment build failure identity is invalid");
  }
  // The reason is limited by bytes, not characters: 200 characters of three bytes each make 600
  // and are refused, while 500 single-byte characters pass.
  if (!kLowerSlugPattern.matches(failure_code) || isBlank(failure_reason) ||
      failure_reason.size() > kBuildMaxFailureReasonBytes || hasLineBreakOrNul(failure_reason)) {
    return base::fail("environment build failure evidence is invalid");
  }
  return {};
}

}  // namespace runnerprotocol
