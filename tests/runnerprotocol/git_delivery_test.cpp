/*
 * Checks the validation rules and the encoded JSON of the Git delivery messages, from claiming a
 * publication attempt to recording its result. The rule tests are tables: a row edits a fresh copy
 * of a valid fixture and gives the exact error text, where an empty text means the message is
 * accepted. Validation nests, so a claim answer passes on the error of its attempt, an attempt
 * passes on those of its binding and artifact, and a credential is judged against an attempt. The
 * current time is handed in as kNow and at(n) lies n seconds after it, so time limits are tested
 * to the second without reading a clock.
 */
#include "runnerprotocol/git_delivery.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using testkit::checkRows;
using testkit::errorText;

// The lease limits are inclusive: 30 and 900 seconds pass, 29 and 901 do not. The row "capability
// twice" relies on gitClaim() already holding "portable-git-artifact-v1", so pushing it once more
// makes the duplicate; renaming it in the fixture would turn that row into a valid request.
TEST(GitDeliveryClaim, RequestRules) {
  checkRows<GitDeliveryClaimNextInput>(
      gitClaim(),
      {
          {"valid", [](auto&) {}, ""},
          {"portable only, no capabilities",
           [](auto& r) {
             // Both fields may be empty together. A binding key that is present must still be well
             // formed, as the row with the blank in "key 1" shows.
             r.broker_binding_key.clear();
             r.broker_capabilities.clear();
           },
           ""},
          {"broker", [](auto& r) { r.broker_uuid.clear(); }, "broker_uuid is missing or invalid"},
          {"binding key", [](auto& r) { r.broker_binding_key = "key 1"; }, "broker_binding_key is missing or invalid"},
          {"instance", [](auto& r) { r.runner_instance_uuid = "_x"; }, "runner_instance_uuid is invalid"},
          {"30 seconds", [](auto& r) { r.lease_seconds = 30; }, ""},
          {"900 seconds", [](auto& r) { r.lease_seconds = 900; }, ""},
          {"29 seconds", [](auto& r) { r.lease_seconds = 29; }, "lease_seconds must be between 30 and 900"},
          {"901 seconds", [](auto& r) { r.lease_seconds = 901; }, "lease_seconds must be between 30 and 900"},
          {"16 capabilities",
           [](auto& r) {
             // The fixture's own entries go first so that the loop leaves exactly 16, the largest
             // count accepted.
             r.broker_capabilities.clear();
             for (int i = 0; i < 16; ++i) r.broker_capabilities.push_back("cap-" + std::to_string(i));
           },
           ""},
          {"17 capabilities",
           [](auto& r) {
             // Too many entries and a repeated entry give the same error text. The distinct names
             // cap-0 to cap-16 make sure that the count alone causes this refusal.
             r.broker_capabilities.clear();
             for (int i = 0; i < 17; ++i) r.broker_capabilities.push_back("cap-" + std::to_string(i));
           },
           "broker_capabilities is invalid"},
          {"capability twice", [](auto& r) { r.broker_capabilities.push_back("portable-git-artifact-v1"); },
           "broker_capabilities is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
}

// The flag and the attempt must agree in both directions: claimed needs an attempt, unclaimed must
// not carry one. Once they agree, the attempt's own validation decides, which is why Validate
// takes the time and why the state "confirmed" comes back with the attempt's error text.
TEST(GitDeliveryClaim, AnswerClaimedExactlyWithAnAttempt) {
  checkRows<GitDeliveryClaimNextOutput>(
      {.attempt = attempt(), .claimed = true},
      {
          {"claimed", [](auto&) {}, ""},
          {"no work",
           [](auto& o) {
             // Both changes are needed for a valid "no work" answer; clearing the flag alone is
             // the "unclaimed with attempt" error below.
             o.claimed = false;
             o.attempt.reset();
           },
           ""},
          {"claimed without attempt", [](auto& o) { o.attempt.reset(); }, "claimed response has no attempt"},
          {"unclaimed with attempt", [](auto& o) { o.claimed = false; }, "unclaimed response contains an attempt"},
          {"attempt decides", [](auto& o) { o.attempt->state = "confirmed"; },
           "unsupported claimed publication state \"confirmed\""},
      },
      [](const auto& o) { return o.Validate(kNow); });
}

// The binding is required, while the artifact is optional: attempt() has neither artifact nor
// artifact_uuid, and setting just one of the two is an error with its own text. Object IDs must be
// complete, so "abc123" is refused, but upper-case hex digits pass. State and provider names are
// compared with their case, so "Claimed" and "GitHub" fail.
TEST(GitDeliveryAttempt, AttemptAndBindingRules) {
  checkRows<GitDeliveryAttempt>(
      attempt(),
      {
          {"valid", [](auto&) {}, ""},
          {"pushed", [](auto& a) { a.state = "pushed"; }, ""},
          {"ticket", [](auto& a) { a.ticket_uuid.clear(); }, "ticket_uuid is missing or invalid"},
          {"state", [](auto& a) { a.state = "Claimed"; }, "unsupported claimed publication state \"Claimed\""},
          {"head upper case", [](auto& a) { a.requested_head_oid = std::string(40, 'A'); }, ""},
          {"head short", [](auto& a) { a.requested_head_oid = "abc123"; },
           "requested_head_oid is not an exact Git object ID"},
          {"expected remote", [](auto& a) { a.expected_remote_oid = "zz"; },
           "expected_remote_oid is not an exact Git object ID"},
          {"bare branch", [](auto& a) { a.destination_ref = "feature/one"; },
           "destination_ref is not a full branch ref"},
          {"policy digest", [](auto& a) { a.policy_digest = oci('d'); }, "policy_digest is not a SHA-256 digest"},
          {"no binding", [](auto& a) { a.binding.reset(); }, "claimed publication has no trusted binding"},
          {"binding key", [](auto& a) { a.binding->broker_binding_key.clear(); },
           "broker_binding_key is missing or invalid"},
          {"binding of another repository", [](auto& a) { a.binding->repository_uuid = "repo-2"; },
           "binding identity does not match publication attempt"},
          {"binding revoked", [](auto& a) { a.binding->status = "revoked"; },
           "git delivery binding is not active: \"revoked\""},
          {"provider", [](auto& a) { a.binding->provider = "GitHub"; }, "unsupported Git provider \"GitHub\""},
          {"connection", [](auto& a) { a.binding->provider_connection_uuid = "a b"; },
           "provider_connection_uuid is invalid"},
          {"native ref padded", [](auto& a) { a.binding->native_repository_ref = "  acme/widgets "; }, ""},
          {"native ref double slash", [](auto& a) { a.binding->native_repository_ref = "acme//widgets"; },
           "native_repository_ref is invalid"},
          {"native ref parent step", [](auto& a) { a.binding->native_repository_ref = "acme/../widgets"; },
           "native_repository_ref is invalid"},
          {"binding digest", [](auto& a) { a.binding->digest.clear(); }, "binding digest is not a SHA-256 digest"},
          {"artifact data without identity", [](auto& a) { a.artifact = availableArtifact(); },
           "publication attempt has artifact data without an identity"},
          {"artifact identity without data", [](auto& a) { a.artifact_uuid = "artifact-1"; },
           "publication attempt artifact identity is incomplete"},
      },
      [](const auto& a) { return a.Validate(kNow); });
}

// An artifact can be recovered when it is available, verified, or being verified under a lease
// that has ended. The rows also tie the ID length to the object format: switching to "sha256"
// while keeping the shorter SHA-1 style IDs fails, although each ID is valid hex. The size row is
// one byte above 512 MiB (536870912 + 1). An expires_at equal to kNow already counts as expired.
TEST(GitDeliveryAttempt, PortableArtifactMustBeRecoverable) {
  checkRows<GitDeliveryAttempt>(
      attemptWithArtifact(),
      {
          {"available", [](auto&) {}, ""},
          {"verified", [](auto& a) { a.artifact->state = "verified"; }, ""},
          {"storage missing", [](auto& a) { a.artifact->storage_object_uuid.clear(); },
           "artifact storage_object_uuid is missing or invalid"},
          {"head in other case than requested",
           [](auto& a) {
             // Both texts are valid IDs of the same object, so the refusal comes from the
             // comparison, which is by exact text. Code that copies the head into an artifact must
             // keep the case of the request.
             a.requested_head_oid = std::string(40, 'A');
             a.artifact->head_oid = std::string(40, 'a');
           },
           "coding artifact identity does not match publication attempt"},
          {"other delivery", [](auto& a) { a.artifact->delivery_uuid = "delivery-2"; },
           "coding artifact identity does not match publication attempt"},
          {"uploading", [](auto& a) { a.artifact->state = "uploading"; }, "coding artifact is not recoverable"},
          {"verification still running",
           [](auto& a) {
             // The verifier and lease IDs are filled in so that the time alone decides. The lease
             // ends one second after kNow, so another verifier still holds the artifact.
             a.artifact->state = "verifying";
             a.artifact->verifier_uuid = "verifier-1";
             a.artifact->verification_lease_uuid = "vlease-1";
             a.artifact->verification_expires_at = at(1);
           },
           "coding artifact verification lease is invalid or still active"},
          {"verification lease ended",
           [](auto& a) {
             // This differs from the row above just in the expiry. A lease ending exactly at kNow
             // counts as over, so the artifact may be taken up again.
             a.artifact->state = "verifying";
             a.artifact->verifier_uuid = "verifier-1";
             a.artifact->verification_lease_uuid = "vlease-1";
             a.artifact->verification_expires_at = at(0);
           },
           ""},
          {"manifest version", [](auto& a) { a.artifact->manifest_version = 2; },
           "coding artifact format is unsupported"},
          {"object format", [](auto& a) { a.artifact->object_format = "sha512"; },
           "coding artifact object format is invalid"},
          {"base not an id", [](auto& a) { a.artifact->base_oid = "x"; }, "coding artifact Git object IDs are invalid"},
          {"sha256 with short ids", [](auto& a) { a.artifact->object_format = "sha256"; },
           "coding artifact Git object IDs do not match object format"},
          {"digest", [](auto& a) { a.artifact->manifest_sha256.clear(); }, "coding artifact digest is invalid"},
          {"size", [](auto& a) { a.artifact->size_bytes = 536870913; }, "coding artifact size is invalid"},
          {"objects", [](auto& a) { a.artifact->object_count = 0; }, "coding artifact object count is invalid"},
          {"uncompressed", [](auto& a) { a.artifact->uncompressed_bytes = 0; },
           "coding artifact uncompressed byte count is invalid"},
          {"expired", [](auto& a) { a.artifact->expires_at = at(0); },
           "coding artifact is expired or has invalid retention"},
      },
      [](const auto& a) { return a.Validate(kNow); });
}

// The lease request is validated and encoded from the same object, which the steps below change in
// turn, so their order matters.
TEST(GitDeliveryCredential, LeaseRequestAndProvider) {
  GitDeliveryCredentialLeaseInput request{
      .attempt_uuid = "attempt-1", .broker_uuid = "broker-1", .lease_uuid = "glease-1", .provider = "github"};
  EXPECT_EQ(errorText(request.Validate()), "");
  // The provider only picks the workflow; it is never written.
  EXPECT_EQ(base::json::encode(request).value(),
            R"({"attempt_uuid":"attempt-1","broker_uuid":"broker-1","lease_uuid":"glease-1"})");
  request.provider = "gitlab";
  EXPECT_EQ(errorText(request.Validate()), "unsupported credential provider \"gitlab\"");
  // The provider is still "gitlab" here, so the request now has two errors. The expected text
  // shows that the identity fields are checked before the provider.
  request.broker_uuid.clear();
  EXPECT_EQ(errorText(request.Validate()), "broker_uuid is missing or invalid");
}

// The expiry must lie more than 10 seconds and at most 65 minutes ahead: at(10) fails, at(11) and
// at(3900) pass, at(3901) fails. A token holds 1 to 4096 bytes, and a line feed or NUL in it is
// refused. The NUL is added as std::string(1, '\0') because appending the literal "\0" would add
// nothing.
TEST(GitDeliveryCredential, BoundToTheAttemptAndShortLived) {
  // The check below captures this by reference, and all rows are judged against this one attempt.
  const auto theAttempt = attempt();
  checkRows<GitDeliveryCredential>(
      gitCredential(),
      {
          {"valid", [](auto&) {}, ""},
          {"other attempt", [](auto& c) { c.attempt_uuid = "attempt-2"; },
           "credential identity does not match publication attempt"},
          {"other provider", [](auto& c) { c.provider = "gitlab"; },
           "credential identity does not match publication attempt"},
          {"user name", [](auto& c) { c.username = "git"; }, "credential material is missing or invalid"},
          {"empty token", [](auto& c) { c.token.clear(); }, "credential material is missing or invalid"},
          {"4096-byte token", [](auto& c) { c.token = std::string(4096, 'k'); }, ""},
          {"4097-byte token", [](auto& c) { c.token = std::string(4097, 'k'); },
           "credential material is missing or invalid"},
          {"token with line feed", [](auto& c) { c.token += "\n"; }, "credential material is missing or invalid"},
          {"token with NUL", [](auto& c) { c.token += std::string(1, '\0'); },
           "credential material is missing or invalid"},
          {"expires in 10 s", [](auto& c) { c.expires_at = at(10); }, "credential expiry is missing or invalid"},
          {"expires in 11 s", [](auto& c) { c.expires_at = at(11); }, ""},
          {"expires in 65 min", [](auto& c) { c.expires_at = at(3900); }, ""},
          {"a second later", [](auto& c) { c.expires_at = at(3901); }, "credential expiry is missing or invalid"},
          {"write twice",
           [](auto& c) {
             // Each entry is acceptable by itself, so the error is about coverage: the pair names
             // no repository. A third entry or an unknown one gives "credential scope is invalid"
             // instead.
             c.scope = {"contents:write", "contents:write"};
           },
           "credential scope does not cover exact Git publication"},
          {"third entry", [](auto& c) { c.scope.push_back("contents:write"); }, "credential scope is invalid"},
          {"read scope", [](auto& c) { c.scope[0] = "contents:read"; }, "credential scope is invalid"},
          {"other repository scope", [](auto& c) { c.scope[1] = "repository:acme/other"; },
           "credential scope is invalid"},
      },
      [&](const auto& c) { return c.Validate(theAttempt, kNow); });

  // A binding ref with surrounding blanks passes its own check, but the
  // credential must name it exactly as given.
  auto padded = attempt();
  padded.binding->native_repository_ref = " acme/widgets";
  // Shows first that the padded attempt is valid, so the mismatch below can come from nothing but
  // comparing it with the credential.
  EXPECT_EQ(errorText(padded.Validate(kNow)), "");
  EXPECT_EQ(errorText(gitCredential().Validate(padded, kNow)),
            "credential identity does not match publication attempt");
}

// Pins the exact JSON text, including the key order, which follows the order of the fields in the
// records.
TEST(GitDeliveryRecords, SentShapes) {
  const GitDeliveryPushRecordInput push{.attempt_uuid = "attempt-1",
                                        .broker_uuid = "broker-1",
                                        .lease_uuid = "glease-1",
                                        .outcome = "pushed",
                                        .native_push_ref = "refs/heads/feature/one",
                                        .evidence = {{"transport", "git"}, {"transport_result", "accepted"}}};
  EXPECT_EQ(
      base::json::encode(push).value(),
      R"({"attempt_uuid":"attempt-1","broker_uuid":"broker-1","lease_uuid":"glease-1","outcome":"pushed",)"
      R"("native_push_ref":"refs/heads/feature/one","evidence":{"transport":"git","transport_result":"accepted"}})");
  // retryable is left unset on purpose, and the expected text shows that it is still written, as
  // false. required_action is given with "owner" first but comes out with "description" first, so
  // its keys are written in sorted order and not as inserted.
  const GitDeliveryFailInput fail{.attempt_uuid = "attempt-1",
                                  .actor_uuid = "broker-1",
                                  .failure_class = "rejected",
                                  .failure_reason = "remote moved",
                                  .required_action = {{"owner", "user"}, {"description", "rebase"}}};
  EXPECT_EQ(base::json::encode(fail).value(),
            R"({"attempt_uuid":"attempt-1","actor_uuid":"broker-1","failure_class":"rejected","retryable":false,)"
            R"("failure_reason":"remote moved","required_action":{"description":"rebase","owner":"user"}})");
}

}  // namespace
