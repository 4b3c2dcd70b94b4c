// Environment builds: the immutable request to build one runtime image twice
// from an exact commit, the trusted builder's claim, heartbeat, publication,
// verification and failure, and the checks that each answer keeps the request
// in the state its step leads to. Lease windows take now.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "runnerprotocol/environment_specification.h"

namespace runnerprotocol {

// These four are declared ahead because EnvironmentBuild's answer checks take them by const
// reference while their definitions stand further down. A reference needs no complete type, so
// only the code that implements the checks needs the full records.
struct EnvironmentBuildClaimInput;
struct EnvironmentBuildPublishInput;
struct EnvironmentBuildVerifyInput;
struct EnvironmentBuildFailInput;

// One record carries the request, the current claim and lease, and the results, so the same type
// serves as the answer to each step. That is why the checks are split: some hold the changing part
// against the input that was sent, others hold the request part against itself or an earlier copy.
// A new member belongs in kFields as well, since that table is what ties members to JSON keys.
struct EnvironmentBuild {
  std::string environment_build_uuid;
  std::string runner_group_uuid;
  std::string repository_uuid;
  std::string request_digest;
  std::string status;
  bool claimable = false;  // false in a claim answer with nothing to claim
  std::string source_oid;
  std::string repository_profile_source_digest;
  std::string environment_id;
  std::string runtime_family;
  std::string operating_system;
  std::string architecture;
  std::string base_image_digest;
  std::string base_runtime_manifest_digest;
  std::string agent_runner_digest;
  std::string dependency_lock_digest;  // empty until published
  // Optional so that an absent map and an empty one stay different values. ValidateSameRequest
  // treats them as different requests, so don't replace nullopt with an empty map when copying or
  // filling in a build.
  std::optional<std::map<std::string, std::string>> toolchains;
  // The lists inside are ordered, and sameEnvironmentSpecification compares them in that order.
  // Two specifications with the same lock files in another order match only after both went
  // through normalized().
  EnvironmentBuildSpecification specification;
  // Absent and empty are different values here too, as for toolchains.
  std::optional<std::vector<std::string>> required_access_classes;
  int64_t attempt_count = 0;
  int64_t max_attempts = 0;
  // This and the next two members describe who holds the build, under which lease and until when.
  // ValidateLeaseProjection is given the builder and lease the caller expects, so an answer about
  // somebody else's claim is refused.
  std::string claimed_by_uuid;
  std::string lease_uuid;
  // Kept as text, so it must be read as a time before it can be compared with now. With now at
  // 12:00:00 the accepted window runs from just after 12:00:10 up to and including 12:31:00; an
  // expiry of exactly 12:00:10 is already too close.
  std::string lease_expires_at;
  // This and the next two hold one value each, while the publish input carries a first and a
  // second of each. A difference between the two runs can therefore be seen in the input but not
  // in this record.
  std::string image_digest;
  std::string runtime_manifest_digest;
  std::string dependency_bundle_digest;

  static constexpr std::string_view kName = "EnvironmentBuild";
  // Only dependency_lock_digest is marked OmitEmpty. The other texts are written even when empty,
  // so a build that nobody has claimed still carries its claim and lease keys, with empty values.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid", &EnvironmentBuild::environment_build_uuid),
      base::json::field("runner_group_uuid", &EnvironmentBuild::runner_group_uuid),
      base::json::field("repository_uuid", &EnvironmentBuild::repository_uuid),
      base::json::field("request_digest", &EnvironmentBuild::request_digest),
      base::json::field("status", &EnvironmentBuild::status),
      base::json::field("claimable", &EnvironmentBuild::claimable),
      base::json::field("source_oid", &EnvironmentBuild::source_oid),
      base::json::field("repository_profile_source_digest", &EnvironmentBuild::repository_profile_source_digest),
      base::json::field("environment_id", &EnvironmentBuild::environment_id),
      base::json::field("runtime_family", &EnvironmentBuild::runtime_family),
      base::json::field("operating_system", &EnvironmentBuild::operating_system),
      base::json::field("architecture", &EnvironmentBuild::architecture),
      base::json::field("base_image_digest", &EnvironmentBuild::base_image_digest),
      base::json::field("base_runtime_manifest_digest", &EnvironmentBuild::base_runtime_manifest_digest),
      base::json::field("agent_runner_digest", &EnvironmentBuild::agent_runner_digest),
      base::json::field("dependency_lock_digest", &EnvironmentBuild::dependency_lock_digest, base::json::OmitEmpty),
      base::json::field("toolchains", &EnvironmentBuild::toolchains),
      base::json::field("specification", &EnvironmentBuild::specification),
      base::json::field("required_access_classes", &EnvironmentBuild::required_access_classes),
      base::json::field("attempt_count", &EnvironmentBuild::attempt_count),
      base::json::field("max_attempts", &EnvironmentBuild::max_attempts),
      base::json::field("claimed_by_uuid", &EnvironmentBuild::claimed_by_uuid),
      base::json::field("lease_uuid", &EnvironmentBuild::lease_uuid),
      base::json::field("lease_expires_at", &EnvironmentBuild::lease_expires_at),
      base::json::field("image_digest", &EnvironmentBuild::image_digest),
      base::json::field("runtime_manifest_digest", &EnvironmentBuild::runtime_manifest_digest),
      base::json::field("dependency_bundle_digest", &EnvironmentBuild::dependency_bundle_digest));

  // Each answer check below ends with validateImmutableRequest.
  [[nodiscard]] base::Result<> ValidateClaim(const EnvironmentBuildClaimInput& input, base::SystemTime now) const;
  // Held by builder under lease in the expected status, lease ending in
  // (now + 10 s, now + 31 min].
  [[nodiscard]] base::Result<> ValidateLeaseProjection(std::string_view buildUUID, std::string_view builderUUID,
                                                       std::string_view leaseUUID, std::string_view expectedStatus,
                                                       base::SystemTime now) const;
  // Takes now because verification still lies ahead of a published build, so its lease window has
  // to be held against the clock.
  [[nodiscard]] base::Result<> ValidatePublishedProjection(const EnvironmentBuildPublishInput& input,
                                                           base::SystemTime now) const;
  // Takes no clock, unlike the claim and publish checks, so it cannot judge a lease window. The
  // input supplies the identifiers and observed digests that the caller sent.
  [[nodiscard]] base::Result<> ValidateReadyProjection(const EnvironmentBuildVerifyInput& input) const;
  // Takes the whole input because the state to expect depends on it: blocked asks for the build to
  // be blocked rather than failed, so no single status fits every failure.
  [[nodiscard]] base::Result<> ValidateFailedProjection(const EnvironmentBuildFailInput& input) const;
  // other keeps this build's immutable request (texts, numbers, and lists and
  // maps deeply, absent apart from empty); the dependency lock may be filled.
  [[nodiscard]] base::Result<> ValidateSameRequest(const EnvironmentBuild& other) const;
  // What never changes once the build exists.
  [[nodiscard]] base::Result<> validateImmutableRequest() const;
};

// A claim that finds nothing to do is answered with a build whose claimable is false, so a caller
// must look at that flag before it uses the rest of the answer.
struct EnvironmentBuildClaimInput {
  std::string runner_group_uuid;
  // Left out of the JSON when empty, so asking for any build of the group shows on the wire as a
  // missing key, not as an empty text.
  std::string environment_build_uuid;  // empty: any build of the group
  std::string builder_uuid;
  // Zero is left out of the JSON. Of the other values 60 and 1800 are the outermost accepted ones,
  // so 59 and 1801 are refused. The longest lease, 1800 s, is 30 minutes, which leaves one minute
  // of room below the 31 minute limit of ValidateLeaseProjection; raising one bound means looking
  // at the other.
  int64_t lease_seconds = 0;  // 0 (the control plane chooses) or 60 to 1800

  static constexpr std::string_view kName = "EnvironmentBuildClaimInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_group_uuid", &EnvironmentBuildClaimInput::runner_group_uuid),
      base::json::field("environment_build_uuid", &EnvironmentBuildClaimInput::environment_build_uuid,
                        base::json::OmitEmpty),
      base::json::field("builder_uuid", &EnvironmentBuildClaimInput::builder_uuid),
      base::json::field("lease_seconds", &EnvironmentBuildClaimInput::lease_seconds, base::json::OmitEmpty));

  // Needs neither a clock nor a build, so it can run before the request is sent.
  [[nodiscard]] base::Result<> Validate() const;
};

// Carries the build, builder and lease identifiers that ValidateLeaseProjection takes as loose
// texts, so the answer to a heartbeat can be checked with the values that were sent.
struct EnvironmentBuildHeartbeatInput {
  std::string environment_build_uuid;
  std::string builder_uuid;
  std::string lease_uuid;
  // Written even when empty, unlike the phase of an execution heartbeat, which is left out.
  std::string phase;  // preparing, publishing or verifying
  // Zero is left out of the JSON, as in the claim input.
  int64_t lease_seconds = 0;

  static constexpr std::string_view kName = "EnvironmentBuildHeartbeatInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid", &EnvironmentBuildHeartbeatInput::environment_build_uuid),
      base::json::field("builder_uuid", &EnvironmentBuildHeartbeatInput::builder_uuid),
      base::json::field("lease_uuid", &EnvironmentBuildHeartbeatInput::lease_uuid),
      base::json::field("phase", &EnvironmentBuildHeartbeatInput::phase),
      base::json::field("lease_seconds", &EnvironmentBuildHeartbeatInput::lease_seconds, base::json::OmitEmpty));

  [[nodiscard]] base::Result<> Validate() const;
};

// The digests of both build runs; their lock digests must agree.
struct EnvironmentBuildPublishInput {
  std::string environment_build_uuid;
  std::string builder_uuid;
  std::string lease_uuid;
  // Each result comes as a first and a second because a specification fixes reproducibility_runs
  // at exactly 2. Another number of runs would change the shape of this record, not just a
  // constant. The pairs are separate keys on the wire, so both runs stay visible to the receiver.
  std::string first_image_digest;
  std::string second_image_digest;
  std::string first_runtime_manifest_digest;
  std::string second_runtime_manifest_digest;
  std::string first_dependency_bundle_digest;
  std::string second_dependency_bundle_digest;
  std::string first_dependency_lock_digest;
  std::string second_dependency_lock_digest;
  // The uuid names the stored evidence object and the SHA-256 below pins its content, so the two
  // must describe the same object. Evidence stored again with other bytes needs a new hash here.
  std::string evidence_storage_object_uuid;
  std::string evidence_object_sha256;

  static constexpr std::string_view kName = "EnvironmentBuildPublishInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid", &EnvironmentBuildPublishInput::environment_build_uuid),
      base::json::field("builder_uuid", &EnvironmentBuildPublishInput::builder_uuid),
      base::json::field("lease_uuid", &EnvironmentBuildPublishInput::lease_uuid),
      base::json::field("first_image_digest", &EnvironmentBuildPublishInput::first_image_digest),
      base::json::field("second_image_digest", &EnvironmentBuildPublishInput::second_image_digest),
      base::json::field("first_runtime_manifest_digest", &EnvironmentBuildPublishInput::first_runtime_manifest_digest),
      base::json::field("second_runtime_manifest_digest",
                        &EnvironmentBuildPublishInput::second_runtime_manifest_digest),
      base::json::field("first_dependency_bundle_digest",
                        &EnvironmentBuildPublishInput::first_dependency_bundle_digest),
      base::json::field("second_dependency_bundle_digest",
                        &EnvironmentBuildPublishInput::second_dependency_bundle_digest),
      base::json::field("first_dependency_lock_digest", &EnvironmentBuildPublishInput::first_dependency_lock_digest),
      base::json::field("second_dependency_lock_digest", &EnvironmentBuildPublishInput::second_dependency_lock_digest),
      base::json::field("evidence_storage_object_uuid", &EnvironmentBuildPublishInput::evidence_storage_object_uuid),
      base::json::field("evidence_object_sha256", &EnvironmentBuildPublishInput::evidence_object_sha256));

  // This is where the two runs stand side by side. EnvironmentBuild keeps one digest of each kind,
  // so a disagreement between lock digests has to be found here, before the answer.
  [[nodiscard]] base::Result<> Validate() const;
};

// What verifying the published image found; the evidence must show a
// provider-blind image: no network, no authority material, no source or Git
// metadata, read-only, non-root, capabilities dropped, probe passed.
struct EnvironmentBuildVerifyInput {
  std::string environment_build_uuid;
  std::string builder_uuid;
  std::string lease_uuid;
  // The observed digests are named apart from the published ones so that the two can be compared.
  // Fill them from what was found in the image; copying them from the build would make the
  // comparison empty.
  std::string observed_image_digest;
  std::string observed_runtime_manifest_digest;
  std::string observed_dependency_bundle_digest;
  std::string verification_digest;
  std::string network_mode;
  int64_t authority_material_count = 0;
  // For this flag and the next, true is the refused value, the reverse of the four flags that
  // follow them.
  bool source_present = false;
  bool git_metadata_present = false;
  // This flag and the next three have to be true and start out false, so a check that was never
  // recorded counts as not met.
  bool image_read_only = false;
  bool image_runs_as_nonroot = false;
  bool capabilities_dropped = false;
  bool probe_passed = false;

  static constexpr std::string_view kName = "EnvironmentBuildVerifyInput";
  // Nothing here is marked OmitEmpty, so a zero count and false flags appear on the wire as stated
  // findings instead of missing keys.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_build_uuid", &EnvironmentBuildVerifyInput::environment_build_uuid),
      base::json::field("builder_uuid", &EnvironmentBuildVerifyInput::builder_uuid),
      base::json::field("lease_uuid", &EnvironmentBuildVerifyInput::lease_uuid),
      base::json::field("observed_image_digest", &EnvironmentBuildVerifyInput::observed_image_digest),
      base::json::field("observed_runtime_manifest_digest",
                        &EnvironmentBuildVerifyInput::observed_runtime_manifest_digest),
      base::json::field("observed_dependency_bundle_digest",
                        &EnvironmentBuildVerifyInput::observed_dependency_bundle_digest),
      base::json::field("verification_digest", &EnvironmentBuildVerifyInput::verification_digest),
      base::json::field("network_mode", &EnvironmentBuildVerifyInput::network_mode),
      base::json::field("authority_material_count", &EnvironmentBuildVerifyInput::authority_material_count),
      base::json::field("source_present", &EnvironmentBuildVerifyInput::source_present),
      base::json::field("git_metadata_present", &EnvironmentBuildVerifyInput::git_metadata_present),
      base::json::field("image_read_only", &EnvironmentBuildVerifyInput::image_read_only),
      base::json::field("image_runs_as_nonroot", &EnvironmentBuildVerifyInput::image_runs_as_nonroot),
      base::json::field("capabilities_dropped", &EnvironmentBuildVerifyInput::capabilities_dropped),
      base::json::field("probe_passed", &EnvironmentBuildVerifyInput::probe_passed));

  [[nodiscard]] base::Result<> Validate() const;
};

// Ends a builder's attempt with a reason. The code is the short form for programs, and the reason
// is the one-line text for people.
struct EnvironmentBuildFailInput {
  std::string environment_build_uuid;
  std::string builder_uuid;
  std::string lease_uuid;
  std::string failure_code;    // a lower slug
  std::string failure_reason;  // one line, not blank, at most 500 bytes
  // Written whether true or false, while blocked below is left out when false.
  bool retryable = false;
  bool blocked = false;  // block the build rather than fail it

  static constexpr std::string_view kName = "EnvironmentBuildFailInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("environment_build_uuid", &EnvironmentBuildFailInput::environment_build_uuid),
                      base::json::field("builder_uuid", &EnvironmentBuildFailInput::builder_uuid),
                      base::json::field("lease_uuid", &EnvironmentBuildFailInput::lease_uuid),
                      base::json::field("failure_code", &EnvironmentBuildFailInput::failure_code),
                      base::json::field("failure_reason", &EnvironmentBuildFailInput::failure_reason),
                      base::json::field("retryable", &EnvironmentBuildFailInput::retryable),
                      base::json::field("blocked", &EnvironmentBuildFailInput::blocked, base::json::OmitEmpty));

  [[nodiscard]] base::Result<> Validate() const;
};

}  // namespace runnerprotocol
