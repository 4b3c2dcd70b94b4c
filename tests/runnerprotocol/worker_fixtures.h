// Valid worker records (coding artifacts, Git delivery, delivery clean-up,
// environment builds, repository credentials) the validator tables start
// from; each case breaks one rule. Times are relative to a fixed "now" that
// the validators take, or to the caller's now for the adapter's tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "runnerprotocol/coding_artifact.h"
#include "runnerprotocol/delivery_cleanup.h"
#include "runnerprotocol/environment_build.h"
#include "runnerprotocol/git_delivery.h"
#include "runnerprotocol/repository_credential.h"
#include "runnerprotocol/time_window.h"

namespace worker_fixtures {

// The fixed now behind the default arguments below. The parse result is dereferenced without a
// check, so the literal has to stay valid RFC 3339. A test that gives a validator another now must
// hand the same one to the fixtures, or their expiry times no longer fit.
inline const base::SystemTime kNow = *base::parseRFC3339("2030-01-01T00:00:00Z");

// now moved by seconds, as RFC 3339 text with its fraction.
inline std::string at(int64_t seconds, base::SystemTime now = kNow) {
  // Negative seconds give a time in the past: with kNow, at(-60) is 23:59:00 on 31 December 2029
  // and at(3600) is 01:00:00 on 1 January 2030, both UTC.
  return base::formatRFC3339Nano(runnerprotocol::addSeconds(now, seconds));
}

// Repeats one character to 64, the length of a SHA-256 digest in hex. The character isn't checked,
// so it must be a lower-case hex digit for a valid record. Giving different fields different
// digits makes a swapped pair show up in a comparison.
inline std::string hex(char c) { return std::string(64, c); }
// The same digest in the form container registries use: the 7-character prefix and 64 digits, 71
// characters in total.
inline std::string oci(char c) { return "sha256:" + hex(c); }

// 40 digits is the length of a SHA-1 object id, which goes with the object_format "sha1" in the
// artifact records. Base and head differ so that one can't pass for the other.
inline const std::string kBase40 = "1111111111111111111111111111111111111111";
inline const std::string kHead40 = "2222222222222222222222222222222222222222";
// 64 digits, the length of a SHA-256 object id, so it does not fit a record whose object_format is
// "sha1".
inline const std::string kHead64 = std::string(64, '3');
// Shared by the clean-up claim, completion and failure inputs, so that the three present the same
// token.
inline const std::string kControlToken = std::string(40, 't');

// An hour's GitHub token for acme/widgets in any of the credential records;
// each record's own token filler shows a mix-up, and each keeps its scope order.
template <class Credential>
Credential gitHubGrant(Credential c, char tokenFiller, std::vector<std::string> scope, base::SystemTime now) {
  // The record comes in by value with its identifying fields already set; those stay, and the six
  // fields assigned here are overwritten. A template serves because the credential types are
  // separate structs that share these member names.
  c.provider = "github";
  c.repository = "acme/widgets";
  c.username = "x-access-token";
  // The 4-character prefix and 36 fillers make 40 characters. The callers below pass 'x', 'y', 'r'
  // and 's', so the filler tells which record a token came from.
  c.token = "ghs_" + std::string(36, tokenFiller);
  c.expires_at = at(3600, now);
  c.scope = std::move(scope);
  return c;
}

// An artifact in state "available", as the capture path leaves it.
inline runnerprotocol::CodingArtifact availableArtifact(base::SystemTime now = kNow) {
  // The other artifact states below start from this record and change fields, so an edit here
  // reaches them too. Its digests, sizes and object ids are written out again in prepareInput()
  // and verificationComplete(), and have to be changed there as well. It expires seven days after
  // now: 8 January 2030 with kNow.
  return {
      .artifact_uuid = "artifact-1",
      .organization_uuid = "org-1",
      .repository_uuid = "repo-1",
      .work_uuid = "work-1",
      .delivery_uuid = "delivery-1",
      .storage_object_uuid = "object-1",
      .state = "available",
      .format = "git_bundle_v3",
      .manifest_version = 1,
      .object_format = "sha1",
      .base_oid = kBase40,
      .head_oid = kHead40,
      .manifest_sha256 = hex('a'),
      .artifact_sha256 = hex('b'),
      .size_bytes = 4096,
      .object_count = 12,
      .uncompressed_bytes = 16384,
      .session_uuid = "session-1",
      .execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .expires_at = at(7 * 86400, now),
  };
}

// Asks for the artifact that availableArtifact() describes, with the same repository, work, object
// ids, session, execution and lease. The idempotency key joins the execution and the head, so
// another head gives another key. The expiry asked for is 30 days ahead, while the artifact
// fixtures carry 7 days, so the two times are not equal.
inline runnerprotocol::CodingArtifactReserveInput reserveInput(base::SystemTime now = kNow) {
  return {
      .repository_uuid = "repo-1",
      .work_uuid = "work-1",
      .idempotency_key = "execution-1:" + kHead40,
      .format = "git_bundle_v3",
      .object_format = "sha1",
      .base_oid = kBase40,
      .head_oid = kHead40,
      .session_uuid = "session-1",
      .execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .expires_at = at(30 * 86400, now),
  };
}

// A fresh reservation answering reserveInput().
inline runnerprotocol::CodingArtifact reservedArtifact(base::SystemTime now = kNow) {
  // Starts from the available artifact and takes out what a reservation doesn't hold yet: the
  // storage object, both digests and the three sizes. The identities, object ids and expiry
  // remain.
  auto a = availableArtifact(now);
  a.state = "reserved";
  a.storage_object_uuid.clear();
  a.manifest_sha256.clear();
  a.artifact_sha256.clear();
  a.size_bytes = a.object_count = a.uncompressed_bytes = 0;
  return a;
}

// Digests and sizes equal those of availableArtifact(), so that record can serve as the answer to
// this input. A case that changes one side gets a mismatch.
inline runnerprotocol::CodingArtifactPrepareInput prepareInput() {
  return {.artifact_uuid = "artifact-1",
          .manifest_sha256 = hex('a'),
          .artifact_sha256 = hex('b'),
          .size_bytes = 4096,
          .object_count = 12,
          .uncompressed_bytes = 16384};
}

// The verifier and lease named here come back in verificationComplete(), which has to present the
// same pair.
inline runnerprotocol::CodingArtifactVerificationClaimInput verificationClaim() {
  return {.artifact_uuid = "artifact-1", .verifier_uuid = "verifier-1", .lease_uuid = "vlease-1", .lease_seconds = 300};
}

// Repeats the artifact's digests, sizes, object format and both object ids as the verifier's own
// findings, so a case can alter a single one to disagree with availableArtifact().
inline runnerprotocol::CodingArtifactVerificationCompleteInput verificationComplete() {
  return {.artifact_uuid = "artifact-1",
          .verifier_uuid = "verifier-1",
          .lease_uuid = "vlease-1",
          .manifest_sha256 = hex('a'),
          .artifact_sha256 = hex('b'),
          .size_bytes = 4096,
          .object_count = 12,
          .uncompressed_bytes = 16384,
          .object_format = "sha1",
          .base_oid = kBase40,
          .head_oid = kHead40};
}

// Names no artifact, just the worker and its lease. deletionPendingArtifact() carries the same
// pair, and its lease end lies the same 300 seconds after now.
inline runnerprotocol::CodingArtifactDeletionClaimInput deletionClaim() {
  return {.worker_uuid = "janitor-1", .lease_uuid = "dlease-1", .lease_seconds = 300};
}

// An expired artifact claimed for deletion under deletionClaim().
inline runnerprotocol::CodingArtifact deletionPendingArtifact(base::SystemTime now = kNow) {
  auto a = availableArtifact(now);
  a.state = "deletion_pending";
  // The times keep their natural order around now: expired 60 seconds ago, deletion requested 30
  // seconds ago, lease still running for 300 seconds. With kNow that is 23:59:00, 23:59:30 and
  // 00:05:00.
  a.expires_at = at(-60, now);
  a.deletion_requested_at = at(-30, now);
  a.deletion_worker_uuid = "janitor-1";
  a.deletion_lease_uuid = "dlease-1";
  a.deletion_expires_at = at(300, now);
  a.deletion_attempts = 1;
  return a;
}

// Worker and lease match deletionClaim(), and the byte count equals the artifact's size_bytes of
// 4096.
inline runnerprotocol::CodingArtifactDeletionCompleteInput deletionComplete() {
  return {.artifact_uuid = "artifact-1",
          .worker_uuid = "janitor-1",
          .lease_uuid = "dlease-1",
          .deleted_object_count = 2,
          .deleted_bytes = 4096};
}

// Built from the available artifact, not the pending one, so the deletion request and lease fields
// stay unset. The worker and both counts repeat deletionComplete(), and the deletion time is now
// itself.
inline runnerprotocol::CodingArtifact deletedArtifact(base::SystemTime now = kNow) {
  auto a = availableArtifact(now);
  a.state = "deleted";
  a.deleted_by_uuid = "janitor-1";
  a.deleted_object_count = 2;
  a.deleted_bytes = 4096;
  a.deleted_at = at(0, now);
  return a;
}

// The reason has two spaces at either end, so a test can tell the trimmed text from the text as
// given.
inline runnerprotocol::CodingArtifactDeletionFailInput deletionFail() {
  return {.artifact_uuid = "artifact-1",
          .worker_uuid = "janitor-1",
          .lease_uuid = "dlease-1",
          .retryable = true,
          .failure_reason = "  storage refused the delete  "};
}

// The uuids match those in attempt(), the key matches gitClaim(), and the repository reference is
// the one gitHubGrant() writes into credentials. These have to change together.
inline runnerprotocol::GitRemoteBinding binding() {
  return {
      .binding_uuid = "binding-1",
      .repository_uuid = "repo-1",
      .digest = hex('c'),
      .status = "active",
      .provider = "github",
      .native_repository_ref = "acme/widgets",
      .broker_binding_key = "key-1",
  };
}

// A fresh attempt without a portable artifact.
inline runnerprotocol::GitDeliveryAttempt attempt() {
  // The lease is the one gitClaim() offers, and the requested head is the head of
  // availableArtifact(). The embedded binding has the same binding and repository uuids as the
  // attempt's own fields.
  return {
      .attempt_uuid = "attempt-1",
      .organization_uuid = "org-1",
      .delivery_uuid = "delivery-1",
      .work_uuid = "work-1",
      .ticket_uuid = "ticket-1",
      .repository_uuid = "repo-1",
      .binding_uuid = "binding-1",
      .state = "claimed",
      .requested_head_oid = kHead40,
      .destination_ref = "refs/heads/feature/one",
      .policy_digest = hex('d'),
      .lease_uuid = "glease-1",
      .binding = binding(),
  };
}

// Sets the artifact's uuid and the artifact itself together, so the reference and the record
// agree. The artifact's organization, repository, work, delivery and head already equal the
// attempt's.
inline runnerprotocol::GitDeliveryAttempt attemptWithArtifact(base::SystemTime now = kNow) {
  auto a = attempt();
  a.artifact_uuid = "artifact-1";
  a.artifact = availableArtifact(now);
  return a;
}

// The lease and the binding key are those that attempt() carries, so that attempt can answer this
// claim.
inline runnerprotocol::GitDeliveryClaimNextInput gitClaim() {
  return {.broker_uuid = "broker-1",
          .lease_uuid = "glease-1",
          .lease_seconds = 300,
          .broker_binding_key = "key-1",
          .broker_capabilities = {"github-repository-scoped-git-credential-v1", "portable-git-artifact-v1"}};
}

// Carries write access to the contents, and lists that scope before the repository;
// cleanupCredential() has the same two the other way round.
inline runnerprotocol::GitDeliveryCredential gitCredential(base::SystemTime now = kNow) {
  return gitHubGrant(runnerprotocol::GitDeliveryCredential{.attempt_uuid = "attempt-1"}, 'x',
                     {"contents:write", "repository:acme/widgets"}, now);
}

// A target in an executor's worktree: it names the executor and the worktree, and leaves the
// binding and target_ref unset.
inline runnerprotocol::DeliveryCleanupTarget workspaceTarget() {
  return {.repository_uuid = "repo-1",
          .work_uuid = "work-1",
          .executor_uuid = "instance-1",
          .worktree_uuid = "worktree-1",
          .branch_ref = "refs/heads/feature/one",
          .expected_oid = kHead40};
}

// A target on the remote: it names the binding and the published ref, and leaves the executor and
// worktree unset. branch_ref and target_ref differ, so taking one for the other shows.
inline runnerprotocol::DeliveryCleanupTarget publishedTarget() {
  return {.binding_uuid = "binding-1",
          .repository_uuid = "repo-1",
          .work_uuid = "work-1",
          .branch_ref = "refs/heads/feature/one",
          .target_ref = "refs/heads/quarnel/feature-one",
          .expected_oid = kHead40};
}

// The owner is copied, not moved, because it is read again for the idempotency key and for the
// test below. For "published_ref" the key becomes "instance-1:published_ref".
inline runnerprotocol::DeliveryCleanupClaimNextInput cleanupClaim(std::string owner = "workspace") {
  runnerprotocol::DeliveryCleanupClaimNextInput in{.owner = owner,
                                                   .worker_uuid = "instance-1",
                                                   .idempotency_key = "instance-1:" + owner,
                                                   .control_token = kControlToken,
                                                   .lease_seconds = 300};
  // The binding key goes with a published ref, whose target names a binding; a claim for another
  // owner leaves it unset.
  if (owner == "published_ref") in.broker_binding_key = "key-1";
  return in;
}

// A task claimed by instance-1 for the owner's target.
inline runnerprotocol::DeliveryCleanupTask claimedTask(std::string owner = "workspace") {
  // An owner other than "published_ref" gets the workspace target, even an unknown one, so a case
  // with a bad owner still has a complete target.
  return {.cleanup_task_uuid = "task-1",
          .organization_uuid = "org-1",
          .delivery_uuid = "delivery-1",
          .owner = owner,
          .state = "claimed",
          .claim_uuid = "claim-1",
          .claimed_by_uuid = "instance-1",
          .attempts = 1,
          .target = owner == "published_ref" ? publishedTarget() : workspaceTarget()};
}

// Task, claim and worker match claimedTask(), so this input completes that task.
inline runnerprotocol::DeliveryCleanupCompleteInput cleanupComplete() {
  return {.cleanup_task_uuid = "task-1",
          .claim_uuid = "claim-1",
          .worker_uuid = "instance-1",
          .control_token = kControlToken,
          .acknowledgement = {.outcome = "deleted", .affected_count = 1, .tombstone_digest = hex('e')}};
}

// The claim's own fields stay as they were, and the completion fields repeat the same claim and
// worker. The acknowledgement is taken from cleanupComplete(), so input and answer can't drift
// apart.
inline runnerprotocol::DeliveryCleanupTask completedTask(std::string owner = "workspace") {
  auto t = claimedTask(owner);
  t.state = "completed";
  t.completion_claim_uuid = "claim-1";
  t.completed_by_uuid = "instance-1";
  t.acknowledgement = cleanupComplete().acknowledgement;
  return t;
}

// Reports on the claim in claimedTask(); failedTask() repeats the diagnostic code.
inline runnerprotocol::DeliveryCleanupFailInput cleanupFail() {
  return {.cleanup_task_uuid = "task-1",
          .claim_uuid = "claim-1",
          .worker_uuid = "instance-1",
          .control_token = kControlToken,
          .diagnostic_code = "worktree_busy",
          .failure_reason = "worktree is locked by another process"};
}

// The claim's uuid is cleared, while claimed_by_uuid and the attempt count stay from the claimed
// task. It has the default owner, "workspace".
inline runnerprotocol::DeliveryCleanupTask failedTask() {
  auto t = claimedTask();
  t.state = "failed";
  t.claim_uuid.clear();
  t.diagnostic_code = "worktree_busy";
  return t;
}

// Names the clean-up task and the binding of publishedTarget(). The repository comes first in the
// scope here, so a comparison that depends on one fixed order would fail on either this record or
// gitCredential().
inline runnerprotocol::GitCleanupCredential cleanupCredential(base::SystemTime now = kNow) {
  return gitHubGrant(runnerprotocol::GitCleanupCredential{.cleanup_task_uuid = "task-1", .binding_uuid = "binding-1"},
                     'y', {"repository:acme/widgets", "contents:write"}, now);
}

// The same specification that kSource holds, with its lists in sorted order: kSource has "uv.lock"
// before "pyproject.toml" and "node_modules" before ".venv", and here both pairs are turned round.
// An edit to one needs the same edit in the other.
inline runnerprotocol::EnvironmentBuildSpecification specification() {
  return {
      .schema = "repository-environment-specification-v1",
      .dependency_kind = "python-uv",
      .lock_files = std::vector<std::string>{"pyproject.toml", "uv.lock"},
      .required_paths = std::vector<std::string>{"pyproject.toml", "src"},
      .workspace_links =
          std::vector<runnerprotocol::EnvironmentBuildWorkspaceLink>{
              {".venv", "opt/venv", "link_children"},
              {"node_modules", ".cache/node_modules", "symlink"},
          },
      .reproducibility_runs = 2,
      .network_policy = std::map<std::string, std::string>{{"preparation", "trusted-only"}, {"verification", "deny"}},
      .output_policy = std::map<std::string, std::string>{{"mode", "immutable-oci-digest"},
                                                          {"evidence", "customer-storage-workflow"}}};
}

// A build claimed by builder-1 under lease blease-1.
inline runnerprotocol::EnvironmentBuild claimedBuild(base::SystemTime now = kNow) {
  // Request, source, image, manifest and runner digests use different digits (1, 2, 4, 5, 6), so a
  // swap shows. The lease ends 600 seconds after now, the length buildClaim() asks for, and this
  // is attempt 1 of 3.
  return {.environment_build_uuid = "build-1",
          .runner_group_uuid = "group-1",
          .repository_uuid = "repo-1",
          .request_digest = hex('1'),
          .status = "claimed",
          .claimable = true,
          .source_oid = kHead40,
          .repository_profile_source_digest = hex('2'),
          .environment_id = "python-3.12",
          .runtime_family = "python",
          .operating_system = "linux",
          .architecture = "amd64",
          .base_image_digest = oci('4'),
          .base_runtime_manifest_digest = oci('5'),
          .agent_runner_digest = oci('6'),
          .toolchains = std::map<std::string, std::string>{{"python", "3.12"}, {"uv", "0.4.0"}},
          .specification = specification(),
          .required_access_classes = std::vector<std::string>{"git-source-read", "package-registry-read"},
          .attempt_count = 1,
          .max_attempts = 3,
          .claimed_by_uuid = "builder-1",
          .lease_uuid = "blease-1",
          .lease_expires_at = at(600, now)};
}

inline runnerprotocol::EnvironmentBuildClaimInput buildClaim() {
  return {.runner_group_uuid = "group-1", .builder_uuid = "builder-1", .lease_seconds = 600};
}

// Reports two runs, as many as the specification's reproducibility_runs. The image digests differ
// (7 and 8), while runtime manifest, dependency bundle and lock agree between the runs (9, a, b).
// A case for an unreproducible build changes one of those pairs.
inline runnerprotocol::EnvironmentBuildPublishInput buildPublish() {
  return {.environment_build_uuid = "build-1",
          .builder_uuid = "builder-1",
          .lease_uuid = "blease-1",
          .first_image_digest = oci('7'),
          .second_image_digest = oci('8'),
          .first_runtime_manifest_digest = oci('9'),
          .second_runtime_manifest_digest = oci('9'),
          .first_dependency_bundle_digest = oci('a'),
          .second_dependency_bundle_digest = oci('a'),
          .first_dependency_lock_digest = oci('b'),
          .second_dependency_lock_digest = oci('b'),
          .evidence_storage_object_uuid = "evidence-1",
          .evidence_object_sha256 = hex('c')};
}

// Keeps the builder's lease from the claimed build and adds the published digests. The image is
// the first run's, 7, not the second's, 8; for the other three the runs agree.
inline runnerprotocol::EnvironmentBuild publishedBuild(base::SystemTime now = kNow) {
  auto b = claimedBuild(now);
  b.status = "verifying";
  b.image_digest = oci('7');
  b.runtime_manifest_digest = oci('9');
  b.dependency_bundle_digest = oci('a');
  b.dependency_lock_digest = oci('b');
  return b;
}

// The observed digests equal those of publishedBuild(), and the network mode equals the
// specification's "verification" policy, "deny". The four checks are true, so a case can turn one
// off at a time.
inline runnerprotocol::EnvironmentBuildVerifyInput buildVerify() {
  return {.environment_build_uuid = "build-1",
          .builder_uuid = "builder-1",
          .lease_uuid = "blease-1",
          .observed_image_digest = oci('7'),
          .observed_runtime_manifest_digest = oci('9'),
          .observed_dependency_bundle_digest = oci('a'),
          .verification_digest = hex('d'),
          .network_mode = "deny",
          .image_read_only = true,
          .image_runs_as_nonroot = true,
          .capabilities_dropped = true,
          .probe_passed = true};
}

// Ends the claim by clearing the builder, the lease and its expiry together, so no half of a lease
// is left. The published digests stay.
inline runnerprotocol::EnvironmentBuild readyBuild(base::SystemTime now = kNow) {
  auto b = publishedBuild(now);
  b.status = "ready";
  b.claimed_by_uuid.clear();
  b.lease_uuid.clear();
  b.lease_expires_at.clear();
  return b;
}

// Builder and lease match claimedBuild(), so the failure is reported by the holder of the claim.
inline runnerprotocol::EnvironmentBuildFailInput buildFail() {
  return {.environment_build_uuid = "build-1",
          .builder_uuid = "builder-1",
          .lease_uuid = "blease-1",
          .failure_code = "buildkit_failed",
          .failure_reason = "second run produced another lock",
          .retryable = true};
}

// The execution, instance, lease and repository come back unchanged in repositoryCredential(),
// which ties the credential to this request.
inline runnerprotocol::GitRepositoryCredentialLeaseInput repositoryLease() {
  return {.organization_uuid = "org-1",
          .runner_execution_uuid = "execution-1",
          .runner_instance_uuid = "instance-1",
          .workspace_lease_uuid = "lease-1",
          .repository_uuid = "repo-1"};
}

// Read access, unlike the write access in gitCredential() and cleanupCredential(). The binding and
// its key are those of binding().
inline runnerprotocol::GitRepositoryCredential repositoryCredential(base::SystemTime now = kNow) {
  return gitHubGrant(runnerprotocol::GitRepositoryCredential{.runner_execution_uuid = "execution-1",
                                                             .runner_instance_uuid = "instance-1",
                                                             .workspace_lease_uuid = "lease-1",
                                                             .repository_uuid = "repo-1",
                                                             .binding_uuid = "binding-1",
                                                             .broker_binding_key = "key-1"},
                     'r', {"contents:read", "repository:acme/widgets"}, now);
}

// Asks on behalf of a build instead of a runner execution: the build and lease are those of
// claimedBuild(), and the repository is the build's own.
inline runnerprotocol::EnvironmentBuildRepositoryCredentialLeaseInput buildRepositoryLease() {
  return {.environment_build_uuid = "build-1", .environment_build_lease_uuid = "blease-1", .repository_uuid = "repo-1"};
}

// Repeats the build, lease and repository of buildRepositoryLease(). It grants the same read
// access as repositoryCredential(), with the scope in the opposite order and another token filler.
inline runnerprotocol::EnvironmentBuildRepositoryCredential buildRepositoryCredential(base::SystemTime now = kNow) {
  return gitHubGrant(runnerprotocol::EnvironmentBuildRepositoryCredential{.environment_build_uuid = "build-1",
                                                                          .environment_build_lease_uuid = "blease-1",
                                                                          .repository_uuid = "repo-1",
                                                                          .binding_uuid = "binding-1",
                                                                          .broker_binding_key = "key-1"},
                     's', {"repository:acme/widgets", "contents:read"}, now);
}

// A source as a repository might write it: padded and capitalised texts,
// lists out of order, numbers written as 2.0 and 1e3.
inline constexpr std::string_view kSource = R"({
  "schema": " repository-profile-source-v1 ",
  "profile_version": 3,
  "runtime_family": " Python ",
  "operating_system": "LINUX",
  "architecture": "amd64",
  "sandbox_class": "provider-blind-v1",
  "environment_id": "python-3.12",
  "toolchains": {"python": " 3.12 ", "uv": "0.4.0"},
  "commands": {"test": {"argv": ["pytest", "-q"], "timeout_seconds": 600.0}, "lint": {"argv": ["ruff", "check", "."]}},
  "required_capabilities": ["net:none", "gpu.none"],
  "dependency": {
    "specification": {
      "schema": "repository-environment-specification-v1",
      "dependency_kind": "python-uv",
      "lock_files": ["uv.lock", "pyproject.toml"],
      "required_paths": ["src", "pyproject.toml"],
      "workspace_links": [
        {"path": "node_modules", "target": ".cache/node_modules", "mode": "symlink"},
        {"path": ".venv", "target": "opt/venv", "mode": "link_children"}
      ],
      "reproducibility_runs": 2,
      "network_policy": {"preparation": "trusted-only", "verification": "deny"},
      "output_policy": {"mode": "immutable-oci-digest", "evidence": "customer-storage-workflow"}
    },
    "required_access_classes": ["package-registry-read", "git-source-read"]
  },
  "network_policy": {"mode": "deny"},
  "resource_limits": {"cpu": 2.0, "memory_mb": 4096, "burst": 1.5, "big": 12345678901234567890},
  "workspace_policy": {},
  "test_policy": {"timeout_seconds": 1e3, "note": "a<b & c>d"}
}
)";

// SHA-256 of the normalised source's canonical JSON, computed apart from
// this code (Python's json.dumps with sorted keys and compact separators over
// the normalised form written by hand).
inline constexpr std::string_view kSourceDigest = "04544c00b913320de7ec234275bc005b452c8cbfe65d8b718205d49c02766868";

}  // namespace worker_fixtures
