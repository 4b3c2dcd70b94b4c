// Arbitrary bytes into the strict decoders and validators of the protocol
// records. The first byte picks the record; the rest is its JSON. Every
// record that decodes is validated, re-encoded and decoded again, and must
// come back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/timefmt.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/coding_artifact.h"
#include "runnerprotocol/delivery_cleanup.h"
#include "runnerprotocol/environment_build.h"
#include "runnerprotocol/execution.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/git_delivery.h"
#include "runnerprotocol/instance.h"
#include "runnerprotocol/integration_test.h"
#include "runnerprotocol/local_tool_policy.h"
#include "runnerprotocol/repository_credential.h"
#include "runnerprotocol/repository_profile_source.h"

namespace {

using namespace runnerprotocol;
using base::json::field;

// Records that pair an answer with the request it answers.
struct EvidenceCheck {
  // The profile does double duty: it judges the evidence, and it also supplies the second list of
  // enforced commands that the evidence is judged against.
  RepositoryExecutionProfile profile;
  std::string final_head;
  std::vector<CommandEvidence> evidence;
  // Command IDs chosen freely by the input, so the evidence checks also meet IDs that the profile
  // may not contain.
  std::vector<std::string> enforced;
  static constexpr auto kFields =
      std::make_tuple(field("profile", &EvidenceCheck::profile), field("final_head", &EvidenceCheck::final_head),
                      field("evidence", &EvidenceCheck::evidence), field("enforced", &EvidenceCheck::enforced));
};

// Wraps a bare list in an object, so that exercise can treat it as a record. The optional passes
// to the validator as it is, which lets it meet an absent list as well as an empty one.
struct TestsCheck {
  std::optional<std::vector<IntegrationTestSpec>> tests;
  static constexpr auto kFields = std::make_tuple(field("tests", &TestsCheck::tests));
};

// Both halves come from the same fuzzed JSON, so an answer may agree with its request or
// contradict it. The type checks nothing itself; the table entry that uses it picks the validation
// method.
template <class Input, class Output>
struct AnswerCheck {
  Input input;
  Output output;
  static constexpr auto kFields =
      std::make_tuple(field("input", &AnswerCheck::input), field("output", &AnswerCheck::output));
};

// Holds a redeem answer against both the request and the test it is expected to carry. The time is
// used only when the credential envelope is decoded.
struct RedeemCheck {
  IntegrationTestRedeemInput input;
  IntegrationTestRedeemOutput output;
  IntegrationTestSpec expected;
  std::string now;
  static constexpr auto kFields =
      std::make_tuple(field("input", &RedeemCheck::input), field("output", &RedeemCheck::output),
                      field("expected", &RedeemCheck::expected), field("now", &RedeemCheck::now));
};

// The worker records' answers with what they are checked against, and the
// time the checks take as now.
struct ArtifactCheck {
  // The artifact that most of the output's checks compare with. Its UUID also builds the
  // upload-start and available inputs, which is why those two have no fields here.
  CodingArtifact frozen;
  CodingArtifactMutationOutput output;
  CodingArtifactReserveInput reserve;
  CodingArtifactPrepareInput prepare;
  CodingArtifactVerificationClaimInput claim;
  CodingArtifactVerificationCompleteInput complete;
  CodingArtifactDeletionCompleteInput deleted;
  CodingArtifactDeletionFailInput failed;
  // Goes into the available input and also into the check of the available output, so both see the
  // same value.
  std::string storage;
  // Kept as text rather than as a time, so a string that is no valid time still leaves a usable
  // record; nowFrom gives it a meaning.
  std::string now;
  static constexpr auto kFields =
      std::make_tuple(field("frozen", &ArtifactCheck::frozen), field("output", &ArtifactCheck::output),
                      field("reserve", &ArtifactCheck::reserve), field("prepare", &ArtifactCheck::prepare),
                      field("claim", &ArtifactCheck::claim), field("complete", &ArtifactCheck::complete),
                      field("deleted", &ArtifactCheck::deleted), field("failed", &ArtifactCheck::failed),
                      field("storage", &ArtifactCheck::storage), field("now", &ArtifactCheck::now));
};

struct DeletionClaimCheck {
  CodingArtifactDeletionClaimInput input;
  CodingArtifactDeletionClaimOutput output;
  std::string now;
  static constexpr auto kFields =
      std::make_tuple(field("input", &DeletionClaimCheck::input), field("output", &DeletionClaimCheck::output),
                      field("now", &DeletionClaimCheck::now));
};

// The credential is checked against the attempt inside output, so it goes unchecked when the
// output carries none. The lease is validated on its own.
struct GitDeliveryCheck {
  GitDeliveryClaimNextInput input;
  GitDeliveryClaimNextOutput output;
  GitDeliveryCredentialLeaseInput lease;
  GitDeliveryCredential credential;
  std::string now;
  static constexpr auto kFields =
      std::make_tuple(field("input", &GitDeliveryCheck::input), field("output", &GitDeliveryCheck::output),
                      field("lease", &GitDeliveryCheck::lease), field("credential", &GitDeliveryCheck::credential),
                      field("now", &GitDeliveryCheck::now));
};

// Covers two exchanges: claimed answers claim, while the single output is held against both
// complete and fail. Owner and now are free inputs to the checks on the output's task.
struct CleanupCheck {
  DeliveryCleanupClaimNextInput claim;
  DeliveryCleanupClaimNextOutput claimed;
  DeliveryCleanupCompleteInput complete;
  DeliveryCleanupFailInput fail;
  DeliveryCleanupMutationOutput output;
  GitCleanupCredentialLeaseInput lease;
  GitCleanupCredential credential;
  std::string owner;
  std::string now;
  static constexpr auto kFields =
      std::make_tuple(field("claim", &CleanupCheck::claim), field("claimed", &CleanupCheck::claimed),
                      field("complete", &CleanupCheck::complete), field("fail", &CleanupCheck::fail),
                      field("output", &CleanupCheck::output), field("lease", &CleanupCheck::lease),
                      field("credential", &CleanupCheck::credential), field("owner", &CleanupCheck::owner),
                      field("now", &CleanupCheck::now));
};

struct BuildCheck {
  EnvironmentBuild build;
  // A second, independent build, there to be compared with the first for the same request and the
  // same environment specification.
  EnvironmentBuild other;
  EnvironmentBuildClaimInput claim;
  EnvironmentBuildHeartbeatInput heartbeat;
  EnvironmentBuildPublishInput publish;
  EnvironmentBuildVerifyInput verify;
  EnvironmentBuildFailInput fail;
  std::string now;
  static constexpr auto kFields = std::make_tuple(
      field("build", &BuildCheck::build), field("other", &BuildCheck::other), field("claim", &BuildCheck::claim),
      field("heartbeat", &BuildCheck::heartbeat), field("publish", &BuildCheck::publish),
      field("verify", &BuildCheck::verify), field("fail", &BuildCheck::fail), field("now", &BuildCheck::now));
};

// Two separate request and credential pairs, one for a repository and one for an environment
// build, which share nothing but the time they are checked at.
struct CredentialCheck {
  GitRepositoryCredentialLeaseInput request;
  GitRepositoryCredential credential;
  EnvironmentBuildRepositoryCredentialLeaseInput buildRequest;
  EnvironmentBuildRepositoryCredential buildCredential;
  std::string now;
  static constexpr auto kFields = std::make_tuple(
      field("request", &CredentialCheck::request), field("credential", &CredentialCheck::credential),
      field("build_request", &CredentialCheck::buildRequest),
      field("build_credential", &CredentialCheck::buildCredential), field("now", &CredentialCheck::now));
};

// Gives the command map a record around it, so that the indexing function can be fuzzed through
// the same decode and encode path as the others.
struct CommandIndexCheck {
  std::map<std::string, ProfileCommand> commands;
  static constexpr auto kFields = std::make_tuple(field("commands", &CommandIndexCheck::commands));
};

// Aborts instead of using assert, so the check also holds in builds that define NDEBUG, and
// libFuzzer saves the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// Decodes T strictly; when it decodes, runs validate on it and checks that
// its encoding decodes again to the same bytes.
template <class T, class Validate>
void exercise(std::string_view json, Validate validate) {
  // Input text is capped at 1 << 20, that is 1,048,576 bytes. The second decode below passes no
  // options, so the encoding has to be accepted under the decoder's defaults.
  auto decoded = base::json::decodeStrict<T>(json, {.maxBytes = 1 << 20});
  // A refusal is an ordinary result for arbitrary bytes, not a finding.
  if (!decoded) return;
  // Whatever the validator concludes, the round trip below still runs: a record that breaks the
  // protocol's rules must survive encoding as well as a valid one.
  validate(*decoded);
  // The first encoding is the reference, not the input text. The input may hold extra spaces, for
  // example, which the encoder need not reproduce.
  auto encoded = base::json::encode(*decoded);
  check(encoded.has_value());
  auto again = base::json::decodeStrict<T>(*encoded);
  check(again.has_value());
  check(base::json::encode(*again).value() == *encoded);
  (void)canonicalJSON(base::json::toValue(*decoded));
}

// The results are dropped, since only a crash or a sanitizer report counts here. The later calls
// run even when Validate refuses, so they must cope with assignments that break its rules.
void validateAssignment(const Assignment& a) {
  (void)a.Validate();
  (void)a.EnforcedCommandIDs();
  (void)a.RequiredCommandSource();
}

// Tries both architectures on the same profile, then the derived command IDs, digest and
// capabilities, regardless of whether either validation passed.
void validateProfile(const RepositoryExecutionProfile& p) {
  (void)p.ValidateOn("amd64");
  (void)p.ValidateOn("arm64");
  (void)p.EnforcedCommandIDs({});
  (void)ProfileCommandCatalogDigest(p.commands);
  (void)EnvironmentCapability(p.environment_digest);
  (void)DependencyCapability(p.dependency_lock_digest);
}

// Text that does not parse becomes the clock's epoch instead of ending the run, so the
// time-dependent checks are still reached and the result depends on the input alone, never on the
// real clock.
base::SystemTime nowFrom(const std::string& text) {
  auto parsed = base::parseRFC3339(text);
  return parsed ? *parsed : base::SystemTime{};
}

// Holds one output against every transition in turn, whatever state it claims to be in. A mismatch
// is expected and ignored; each method must merely handle it.
void validateArtifacts(const ArtifactCheck& c) {
  const auto now = nowFrom(c.now);
  const CodingArtifactMutationOutput& o = c.output;
  (void)c.reserve.Validate(now);
  (void)c.prepare.Validate();
  (void)c.claim.Validate();
  (void)c.complete.Validate();
  (void)c.deleted.Validate();
  (void)c.failed.Validate();
  (void)CodingArtifactUploadStartInput{c.frozen.artifact_uuid}.Validate();
  (void)CodingArtifactAvailableInput{c.frozen.artifact_uuid, c.storage}.Validate();
  (void)o.ValidateReserve(c.reserve, now);
  (void)o.ValidatePrepared(c.prepare, c.frozen);
  (void)o.ValidateUploading(c.frozen);
  (void)o.ValidateAvailable(c.frozen, c.storage);
  (void)o.ValidateVerifying(c.frozen, c.claim, now);
  (void)o.ValidateVerified(c.frozen, c.complete);
  (void)o.ValidateDeleted(c.deleted, now);
  (void)o.ValidateDeletionFailed(c.failed);
}

void validateGitDelivery(const GitDeliveryCheck& c) {
  const auto now = nowFrom(c.now);
  (void)c.input.Validate();
  (void)c.output.Validate(now);
  (void)c.lease.Validate();
  // The credential and artifact checks dereference the attempt, so they need this guard.
  if (c.output.attempt) {
    (void)c.credential.Validate(*c.output.attempt, now);
    if (c.output.attempt->artifact)
      (void)ValidateRecoverableArtifact(*c.output.attempt->artifact, *c.output.attempt, now);
  }
}

// Exercises the claim exchange first, then the completed and failed readings of one output, then
// whatever hangs on the task that the output may carry.
void validateCleanup(const CleanupCheck& c) {
  (void)c.claim.Validate();
  (void)c.claimed.Validate(c.claim);
  (void)c.complete.Validate();
  (void)c.fail.Validate();
  (void)c.output.ValidateCompleted(c.complete);
  (void)c.output.ValidateFailed(c.fail);
  (void)c.lease.Validate();
  (void)validateCleanupOwner(c.owner);
  if (c.output.task) {
    (void)c.output.task->validateIdentity(c.owner);
    (void)c.output.task->acknowledgement.validateForOwner(c.owner);
    (void)c.credential.Validate(*c.output.task, nowFrom(c.now));
    // The worker comes from the claim and not from the output, so the target is checked against an
    // identity the input chose separately.
    if (c.output.task->target) (void)c.output.task->target->Validate(c.owner, c.claim.worker_uuid);
  }
}

// Holds one build against the claim, heartbeat, publish, verify and fail inputs. The heartbeat's
// fields are passed one by one because the lease check takes them separately.
void validateBuild(const BuildCheck& c) {
  const auto now = nowFrom(c.now);
  const EnvironmentBuild& b = c.build;
  (void)c.heartbeat.Validate();
  (void)c.publish.Validate();
  (void)c.verify.Validate();
  (void)c.fail.Validate();
  (void)b.ValidateClaim(c.claim, now);
  (void)b.ValidateLeaseProjection(c.heartbeat.environment_build_uuid, c.heartbeat.builder_uuid, c.heartbeat.lease_uuid,
                                  c.heartbeat.phase, now);
  (void)b.ValidatePublishedProjection(c.publish, now);
  (void)b.ValidateReadyProjection(c.verify);
  (void)b.ValidateFailedProjection(c.fail);
  (void)b.ValidateSameRequest(c.other);
  (void)b.specification.normalized();
  (void)sameEnvironmentSpecification(b.specification, c.other.specification);
}

// Raw bytes as a profile source file, checked once against a build that
// cannot match and, when it normalises, against one carrying its digest.
void exerciseProfileSource(std::string_view raw) {
  // Default-constructed, and passed to the validator before any decoding here, so that the
  // validator also meets bytes the decoder below would refuse.
  EnvironmentBuild build;
  (void)ValidateRepositoryProfileSource(raw, "", build);
  auto decoded = base::json::decodeStrict<RepositoryProfileSource>(raw);
  if (!decoded) return;
  auto normal = decoded->normalized();
  if (!normal) return;
  // The digest is taken from the normalised source, not from the raw bytes, and then serves both
  // as the expected digest and as the one the build carries.
  auto digest = profileSourceDigest(*normal);
  // Oversized sources stop here, because a refusal on length would not be one of the two outcomes
  // the final check accepts.
  if (!digest || raw.size() > kMaxRepositoryProfileSourceBytes) return;
  // Only the digest is filled in. The build's other fields stay at their defaults, which is why a
  // mismatch with the build remains an acceptable answer below.
  build.repository_profile_source_digest = *digest;
  auto again = ValidateRepositoryProfileSource(raw, *digest, build);
  // Any refusal other than this one aborts. The comparison is on the exact error text, so
  // rewording that message in the validator means changing it here too.
  check(again.has_value() || again.error().text() == "repository profile source does not match the immutable build");
}

using Exercise = void (*)(std::string_view);

// The position in this table is part of the input format. With 24 entries a first byte of 30 picks
// index 6, EvidenceCheck; with a 25th it would pick index 5, the profile. Adding, removing or
// moving entries therefore changes what saved inputs exercise.
constexpr Exercise kExercises[] = {
    [](std::string_view j) { exercise<Assignment>(j, validateAssignment); },
    [](std::string_view j) { exercise<ExecutionClaimNextOutput>(j, [](const auto& r) { (void)r.Validate(); }); },
    [](std::string_view j) {
      exercise<AssignmentGetOutput>(j, [](const auto& r) {
        // The assignment is optional; without one the record only goes through the round trip.
        if (r.assignment) validateAssignment(*r.assignment);
      });
    },
    [](std::string_view j) { exercise<InstanceRegisterInput>(j, [](const auto& r) { (void)r.Validate(); }); },
    [](std::string_view j) { exercise<InstanceHeartbeatOutput>(j, [](const auto&) {}); },
    [](std::string_view j) { exercise<RepositoryExecutionProfile>(j, validateProfile); },
    [](std::string_view j) {
      exercise<EvidenceCheck>(j, [](const EvidenceCheck& c) {
        (void)c.profile.ValidateCommandEvidence(c.final_head, c.evidence, c.enforced);
        (void)c.profile.CommandEvidenceGaps(c.final_head, c.evidence, c.enforced);
        // Repeats both evidence checks with the list the profile derives itself, since a list made
        // of fuzzed strings may seldom match its commands.
        const auto required = c.profile.EnforcedCommandIDs({});
        (void)c.profile.ValidateCommandEvidence(c.final_head, c.evidence, required);
        (void)c.profile.CommandEvidenceGaps(c.final_head, c.evidence, required);
        (void)shortOID(c.final_head);
      });
    },
    [](std::string_view j) {
      exercise<TestsCheck>(j, [](const TestsCheck& c) { (void)ValidateIntegrationTests(c.tests); });
    },
    [](std::string_view j) {
      using Check = AnswerCheck<IntegrationTestDispatchInput, IntegrationTestDispatchOutput>;
      exercise<Check>(j, [](const Check& c) { (void)c.output.ValidateDispatch(c.input); });
    },
    [](std::string_view j) {
      using Check = AnswerCheck<IntegrationTestStatusInput, IntegrationTestDispatchOutput>;
      // Status answers share the dispatch output type but go through a different check, hence an
      // entry of their own.
      exercise<Check>(j, [](const Check& c) { (void)c.output.ValidateStatus(c.input); });
    },
    [](std::string_view j) {
      using Check = AnswerCheck<IntegrationTestCompleteInput, IntegrationTestCompleteOutput>;
      exercise<Check>(j, [](const Check& c) { (void)c.output.Validate(c.input); });
    },
    [](std::string_view j) {
      // The envelope is decoded even when the output fails validation, so decoding cannot count on
      // an earlier check having passed.
      exercise<RedeemCheck>(j, [](const RedeemCheck& c) {
        (void)c.output.Validate(c.input, c.expected);
        (void)c.output.DecodeCredentialEnvelope(c.expected, nowFrom(c.now));
      });
    },
    [](std::string_view j) { exercise<LocalToolPolicy>(j, [](const auto& r) { (void)r.Validate(); }); },
    [](std::string_view j) {
      exercise<ExecutionHeartbeatOutput>(j, [](const auto& r) {
        if (r.assignment) validateAssignment(*r.assignment);
      });
    },
    [](std::string_view j) { exercise<ExecutionCompleteInput>(j, [](const auto&) {}); },
    [](std::string_view j) { exercise<GitObservationInput>(j, [](const auto&) {}); },
    [](std::string_view j) { exercise<ArtifactCheck>(j, validateArtifacts); },
    [](std::string_view j) {
      exercise<DeletionClaimCheck>(j, [](const DeletionClaimCheck& c) {
        (void)c.input.Validate();
        (void)c.output.Validate(c.input, nowFrom(c.now));
      });
    },
    [](std::string_view j) { exercise<GitDeliveryCheck>(j, validateGitDelivery); },
    [](std::string_view j) { exercise<CleanupCheck>(j, validateCleanup); },
    [](std::string_view j) { exercise<BuildCheck>(j, validateBuild); },
    [](std::string_view j) {
      exercise<CredentialCheck>(j, [](const CredentialCheck& c) {
        (void)c.credential.Validate(c.request, nowFrom(c.now));
        (void)c.buildCredential.Validate(c.buildRequest, nowFrom(c.now));
      });
    },
    exerciseProfileSource,
    [](std::string_view j) {
      exercise<CommandIndexCheck>(j, [](const CommandIndexCheck& c) { (void)IndexProfileCommands(c.commands); });
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a record with, and reading data[0] would go out of bounds.
  if (size == 0) return 0;
  const size_t pick = data[0] % std::size(kExercises);
  // The selecting byte is cut off first. An input of one byte thus hands the chosen entry an empty
  // text, which is a legitimate case to try.
  kExercises[pick](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
