// Arbitrary bytes into the strict decoders and validators of the protocol
// records. The first byte picks the record; the rest is its JSON. Every
// record that decodes is validated, re-encoded and decoded again, and must
// come back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/timefmt.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/execution.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/instance.h"
#include "runnerprotocol/integration_test.h"
#include "runnerprotocol/local_tool_policy.h"

namespace {

using namespace runnerprotocol;
using base::json::field;

// Records that pair an answer with the request it answers.
struct EvidenceCheck {
  RepositoryExecutionProfile profile;
  std::string final_head;
  std::vector<CommandEvidence> evidence;
  std::vector<std::string> enforced;
  static constexpr auto kFields =
      std::make_tuple(field("profile", &EvidenceCheck::profile), field("final_head", &EvidenceCheck::final_head),
                      field("evidence", &EvidenceCheck::evidence), field("enforced", &EvidenceCheck::enforced));
};

struct TestsCheck {
  std::optional<std::vector<IntegrationTestSpec>> tests;
  static constexpr auto kFields = std::make_tuple(field("tests", &TestsCheck::tests));
};

template <class Input, class Output>
struct AnswerCheck {
  Input input;
  Output output;
  static constexpr auto kFields =
      std::make_tuple(field("input", &AnswerCheck::input), field("output", &AnswerCheck::output));
};

struct RedeemCheck {
  IntegrationTestRedeemInput input;
  IntegrationTestRedeemOutput output;
  IntegrationTestSpec expected;
  std::string now;
  static constexpr auto kFields =
      std::make_tuple(field("input", &RedeemCheck::input), field("output", &RedeemCheck::output),
                      field("expected", &RedeemCheck::expected), field("now", &RedeemCheck::now));
};

void check(bool condition) {
  if (!condition) std::abort();
}

// Decodes T strictly; when it decodes, runs validate on it and checks that
// its encoding decodes again to the same bytes.
template <class T, class Validate>
void exercise(std::string_view json, Validate validate) {
  auto decoded = base::json::decodeStrict<T>(json, {.maxBytes = 1 << 20});
  if (!decoded) return;
  validate(*decoded);
  auto encoded = base::json::encode(*decoded);
  check(encoded.has_value());
  auto again = base::json::decodeStrict<T>(*encoded);
  check(again.has_value());
  check(base::json::encode(*again).value() == *encoded);
  (void)canonicalJSON(base::json::toValue(*decoded));
}

void validateAssignment(const Assignment& a) {
  (void)a.Validate();
  (void)a.EnforcedCommandIDs();
  (void)a.RequiredCommandSource();
}

void validateProfile(const RepositoryExecutionProfile& p) {
  (void)p.ValidateOn("amd64");
  (void)p.ValidateOn("arm64");
  (void)p.EnforcedCommandIDs({});
  (void)ProfileCommandCatalogDigest(p.commands);
  (void)EnvironmentCapability(p.environment_digest);
  (void)DependencyCapability(p.dependency_lock_digest);
}

base::SystemTime nowFrom(const std::string& text) {
  auto parsed = base::parseRFC3339(text);
  return parsed ? *parsed : base::SystemTime{};
}

using Exercise = void (*)(std::string_view);

constexpr Exercise kExercises[] = {
    [](std::string_view j) { exercise<Assignment>(j, validateAssignment); },
    [](std::string_view j) { exercise<ExecutionClaimNextOutput>(j, [](const auto& r) { (void)r.Validate(); }); },
    [](std::string_view j) {
      exercise<AssignmentGetOutput>(j, [](const auto& r) {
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
        (void)c.profile.ValidateRequiredCommandEvidence(c.final_head, c.evidence);
        (void)c.profile.RequiredCommandEvidenceGaps(c.final_head, c.evidence);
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
      exercise<Check>(j, [](const Check& c) { (void)c.output.ValidateStatus(c.input); });
    },
    [](std::string_view j) {
      using Check = AnswerCheck<IntegrationTestCompleteInput, IntegrationTestCompleteOutput>;
      exercise<Check>(j, [](const Check& c) { (void)c.output.Validate(c.input); });
    },
    [](std::string_view j) {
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = data[0] % std::size(kExercises);
  kExercises[pick](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
