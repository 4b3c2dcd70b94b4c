// Integration tests an execution profile requires: the test specification,
// the records of dispatching, polling, completing and redeeming an attempt,
// and the credential envelope that hands a running attempt its secrets.
// Validators are pure; their error texts never carry a secret or a token.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace runnerprotocol {

// The limit is inclusive: a list of 16 passes the count check and a 17th entry breaks it. The
// constant is signed while vector::size() is unsigned, so cast one of them when comparing.
inline constexpr int64_t kMaxIntegrationTests = 16;
// The version is part of the text, so this is matched as a whole string. The side that writes an
// envelope and the side that decodes it must agree on it exactly.
inline constexpr std::string_view kCredentialEnvelopeSchema = "runner-integration-test-envelope-v1";

// IPv4 egress a test may open: a canonical prefix and 1 to 8 ports.
struct IntegrationTestEgressRule {
  std::string cidr;
  // The 64-bit type keeps an out-of-range number visible: 70000 stays 70000 here, where a uint16_t
  // would wrap it to 4464. The type itself therefore guarantees no port range.
  std::vector<int64_t> ports;

  // Both constants are static, so they add nothing to the size of a record. Each record in this
  // header repeats the same pair.
  static constexpr std::string_view kName = "IntegrationTestEgressRule";
  // Each entry ties a JSON key to a pointer to member. A member added without an entry still
  // compiles but stays out of the JSON mapping. The table has to follow the members it names,
  // since a static member's in-class initializer sees only earlier declarations.
  static constexpr auto kFields = std::make_tuple(base::json::field("cidr", &IntegrationTestEgressRule::cidr),
                                                  base::json::field("ports", &IntegrationTestEgressRule::ports));
};

// Makes hostname resolve to ip inside the test; ip must lie in declared egress.
struct IntegrationTestHostAlias {
  std::string hostname;
  std::string ip;

  static constexpr std::string_view kName = "IntegrationTestHostAlias";
  static constexpr auto kFields = std::make_tuple(base::json::field("hostname", &IntegrationTestHostAlias::hostname),
                                                  base::json::field("ip", &IntegrationTestHostAlias::ip));
};

// A platform connection's secret handed to the test as a variable.
struct IntegrationTestSecretBinding {
  // This and secret_key say which secret is meant and do not hold its value, so a specification
  // contains no secret. The value travels in IntegrationTestCredentialEnvelope::environment.
  std::string connection_uuid;
  std::string secret_key;
  // Becomes the key in the envelope's environment map. A map holds one value per key, so two
  // bindings that share a variable name could not both be delivered.
  std::string environment_variable;

  static constexpr std::string_view kName = "IntegrationTestSecretBinding";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("connection_uuid", &IntegrationTestSecretBinding::connection_uuid),
                      base::json::field("secret_key", &IntegrationTestSecretBinding::secret_key),
                      base::json::field("environment_variable", &IntegrationTestSecretBinding::environment_variable));
};

// One required test. The three lists must be present (nullopt is "absent or
// null"); an empty list is allowed.
struct IntegrationTestSpec {
  std::string test_id;
  // One string per argument, so an argument containing spaces stays whole. How the command is
  // split matters when specs are compared: {"run", "a b"} differs from {"run", "a", "b"}.
  std::vector<std::string> argv;
  // This and max_output_bytes start at 0, so after decoding a missing key looks the same as an
  // explicit 0.
  int64_t timeout_seconds = 0;
  int64_t max_output_bytes = 0;
  std::string network_mode;
  // For these three lists nullopt and an empty list are different to Validate() but equal to
  // equalIntegrationTestSpecs(). A spec that fails validation for a missing list can thus compare
  // equal to one that passes, so equality does not replace validation.
  std::optional<std::vector<IntegrationTestEgressRule>> egress_rules;
  std::optional<std::vector<IntegrationTestHostAlias>> host_aliases;
  std::optional<std::vector<IntegrationTestSecretBinding>> secret_bindings;

  static constexpr std::string_view kName = "IntegrationTestSpec";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("test_id", &IntegrationTestSpec::test_id),
                      base::json::field("argv", &IntegrationTestSpec::argv),
                      base::json::field("timeout_seconds", &IntegrationTestSpec::timeout_seconds),
                      base::json::field("max_output_bytes", &IntegrationTestSpec::max_output_bytes),
                      base::json::field("network_mode", &IntegrationTestSpec::network_mode),
                      base::json::field("egress_rules", &IntegrationTestSpec::egress_rules),
                      base::json::field("host_aliases", &IntegrationTestSpec::host_aliases),
                      base::json::field("secret_bindings", &IntegrationTestSpec::secret_bindings));

  // The first rule broken, e.g. "egress CIDR overlaps a prohibited network".
  [[nodiscard]] base::Result<> Validate() const;
};

// A profile's list: present, at most 16, each valid ("test %d: %w"), ids
// unique ("test_id %q is duplicated"). nullopt stands for absent or null.
[[nodiscard]] base::Result<> ValidateIntegrationTests(const std::optional<std::vector<IntegrationTestSpec>>& tests);

// Field-by-field equality; an absent list equals an empty one.
bool equalIntegrationTestSpecs(const IntegrationTestSpec& a, const IntegrationTestSpec& b);

// Requests an attempt and therefore carries no attempt id. That id first appears in
// IntegrationTestDispatchOutput, and later status and completion records refer to the attempt by
// it.
struct IntegrationTestDispatchInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string test_id;
  std::string head_oid;
  std::string coding_artifact_uuid;
  // Derived from other fields, so rebuild it whenever runner_execution_uuid or test_id changes:
  // execution "e1" with test "smoke" gives "integration-snapshots/e1/smoke".
  std::string snapshot_subpath;  // integration-snapshots/<execution>/<test id>
  // Travels in requests only: none of the answer records in this header has a field for it. Keep
  // it out of error texts and logs.
  std::string control_token;

  static constexpr std::string_view kName = "IntegrationTestDispatchInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &IntegrationTestDispatchInput::runner_instance_uuid),
                      base::json::field("runner_execution_uuid", &IntegrationTestDispatchInput::runner_execution_uuid),
                      base::json::field("workspace_lease_uuid", &IntegrationTestDispatchInput::workspace_lease_uuid),
                      base::json::field("test_id", &IntegrationTestDispatchInput::test_id),
                      base::json::field("head_oid", &IntegrationTestDispatchInput::head_oid),
                      base::json::field("coding_artifact_uuid", &IntegrationTestDispatchInput::coding_artifact_uuid),
                      base::json::field("snapshot_subpath", &IntegrationTestDispatchInput::snapshot_subpath),
                      base::json::field("control_token", &IntegrationTestDispatchInput::control_token));

  // Looks at this record alone. ValidateDispatch() runs it before judging the answer, so when
  // request and answer are both wrong, the request's error is the one reported.
  [[nodiscard]] base::Result<> Validate() const;
};

struct IntegrationTestStatusInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  // Taken from the dispatch answer. Unlike the dispatch request, this record names neither the
  // test nor the head, so the attempt id is what selects the attempt.
  std::string integration_test_attempt_uuid;
  std::string control_token;

  static constexpr std::string_view kName = "IntegrationTestStatusInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &IntegrationTestStatusInput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestStatusInput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestStatusInput::workspace_lease_uuid),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestStatusInput::integration_test_attempt_uuid),
      base::json::field("control_token", &IntegrationTestStatusInput::control_token));

  [[nodiscard]] base::Result<> Validate() const;
};

// The answer of dispatch and of status. Terminal evidence is present only
// with a terminal outcome ("passed", "failed", "expired").
struct IntegrationTestDispatchOutput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string integration_test_attempt_uuid;
  std::string coding_artifact_uuid;
  std::string test_id;
  std::string head_oid;
  // Read this before the fields below expires_at, because it decides whether they may be filled at
  // all.
  std::string outcome;
  std::string expires_at;
  // This and the three fields after it are the terminal evidence. They are marked OmitEmpty in
  // kFields, so an attempt that is still running is written without these keys instead of with
  // empty values.
  std::string completed_at;
  // Test has_value() before using it: value_or(0) would make an attempt without an exit code look
  // like a process that exited with 0.
  std::optional<int64_t> exit_code;  // absent and 0 differ
  std::string result_digest;
  std::string failure_code;

  static constexpr std::string_view kName = "IntegrationTestDispatchOutput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &IntegrationTestDispatchOutput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestDispatchOutput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestDispatchOutput::workspace_lease_uuid),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestDispatchOutput::integration_test_attempt_uuid),
      base::json::field("coding_artifact_uuid", &IntegrationTestDispatchOutput::coding_artifact_uuid),
      base::json::field("test_id", &IntegrationTestDispatchOutput::test_id),
      base::json::field("head_oid", &IntegrationTestDispatchOutput::head_oid),
      base::json::field("outcome", &IntegrationTestDispatchOutput::outcome),
      base::json::field("expires_at", &IntegrationTestDispatchOutput::expires_at),
      base::json::field("completed_at", &IntegrationTestDispatchOutput::completed_at, base::json::OmitEmpty),
      base::json::field("exit_code", &IntegrationTestDispatchOutput::exit_code, base::json::OmitEmpty),
      base::json::field("result_digest", &IntegrationTestDispatchOutput::result_digest, base::json::OmitEmpty),
      base::json::field("failure_code", &IntegrationTestDispatchOutput::failure_code, base::json::OmitEmpty));

  // Each validates its input first and returns that error unchanged.
  [[nodiscard]] base::Result<> ValidateDispatch(const IntegrationTestDispatchInput& input) const;
  // The status request holds no test_id, head_oid or coding_artifact_uuid, so those fields of the
  // answer have nothing in the input to be matched with. A caller that depends on them must
  // compare them with its own dispatch request.
  [[nodiscard]] base::Result<> ValidateStatus(const IntegrationTestStatusInput& input) const;
};

// A completion: "passed" or "failed". The control token is not checked; the
// outbox sets the current one when it delivers the record.
struct IntegrationTestCompleteInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string integration_test_attempt_uuid;
  std::string outcome;
  // Not optional, unlike the exit code in IntegrationTestDispatchOutput, and not marked OmitEmpty.
  // A forgotten assignment therefore goes out as a real 0, so set it for both outcomes.
  int64_t exit_code = 0;
  std::string result_digest;
  // Marked OmitEmpty, so an empty code leaves the key out. result_digest has no such mark and is
  // written even when empty.
  std::string failure_code;
  std::string control_token;

  static constexpr std::string_view kName = "IntegrationTestCompleteInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &IntegrationTestCompleteInput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestCompleteInput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestCompleteInput::workspace_lease_uuid),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestCompleteInput::integration_test_attempt_uuid),
      base::json::field("outcome", &IntegrationTestCompleteInput::outcome),
      base::json::field("exit_code", &IntegrationTestCompleteInput::exit_code),
      base::json::field("result_digest", &IntegrationTestCompleteInput::result_digest),
      base::json::field("failure_code", &IntegrationTestCompleteInput::failure_code, base::json::OmitEmpty),
      base::json::field("control_token", &IntegrationTestCompleteInput::control_token));

  // Success does not mean that the record is ready to send: an empty or outdated control_token
  // passes. This allows a completion to be checked and stored before the token for its delivery is
  // known.
  [[nodiscard]] base::Result<> Validate() const;
};

// The completion receipt.
struct IntegrationTestCompleteOutput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string integration_test_attempt_uuid;
  // This and head_oid are not part of the completion request, so the receipt is where the
  // completing side sees which test and head the attempt belonged to.
  std::string test_id;
  std::string head_oid;
  std::string outcome;
  std::string expires_at;
  // Written unconditionally here, whereas the dispatch answer omits it when empty: a receipt
  // exists only for a completed attempt, so there is no running state to represent.
  std::string completed_at;
  int64_t exit_code = 0;
  std::string result_digest;
  std::string failure_code;

  static constexpr std::string_view kName = "IntegrationTestCompleteOutput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &IntegrationTestCompleteOutput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestCompleteOutput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestCompleteOutput::workspace_lease_uuid),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestCompleteOutput::integration_test_attempt_uuid),
      base::json::field("test_id", &IntegrationTestCompleteOutput::test_id),
      base::json::field("head_oid", &IntegrationTestCompleteOutput::head_oid),
      base::json::field("outcome", &IntegrationTestCompleteOutput::outcome),
      base::json::field("expires_at", &IntegrationTestCompleteOutput::expires_at),
      base::json::field("completed_at", &IntegrationTestCompleteOutput::completed_at),
      base::json::field("exit_code", &IntegrationTestCompleteOutput::exit_code),
      base::json::field("result_digest", &IntegrationTestCompleteOutput::result_digest),
      base::json::field("failure_code", &IntegrationTestCompleteOutput::failure_code, base::json::OmitEmpty));

  // Needs the request because a receipt can be well formed and still belong to something else. The
  // attempt id, outcome, exit code, digest and failure code occur in both records; test_id,
  // head_oid and the two times occur only in the receipt.
  [[nodiscard]] base::Result<> Validate(const IntegrationTestCompleteInput& input) const;
};

// Identifies the work by execution, lease, test and head, without an attempt id. The caller learns
// the attempt id from the answer.
struct IntegrationTestRedeemInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string test_id;
  std::string head_oid;
  std::string control_token;

  static constexpr std::string_view kName = "IntegrationTestRedeemInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &IntegrationTestRedeemInput::runner_instance_uuid),
                      base::json::field("runner_execution_uuid", &IntegrationTestRedeemInput::runner_execution_uuid),
                      base::json::field("workspace_lease_uuid", &IntegrationTestRedeemInput::workspace_lease_uuid),
                      base::json::field("test_id", &IntegrationTestRedeemInput::test_id),
                      base::json::field("head_oid", &IntegrationTestRedeemInput::head_oid),
                      base::json::field("control_token", &IntegrationTestRedeemInput::control_token));
};

// What a running test's worker reads from its credential file.
struct IntegrationTestCredentialEnvelope {
  // Holds kCredentialEnvelopeSchema for the layout declared here.
  std::string schema;
  // Repeats the id from the surrounding answer, which ties the secrets to one attempt: an envelope
  // copied from another attempt shows a different id.
  std::string integration_test_attempt_uuid;
  std::string expires_at;
  // The values are plain secrets once decoded, so never print this map or put an entry in an error
  // text. The names correspond to environment_variable in the expected spec's secret bindings.
  std::map<std::string, std::string> environment;  // variable name to secret value

  static constexpr std::string_view kName = "IntegrationTestCredentialEnvelope";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("schema", &IntegrationTestCredentialEnvelope::schema),
                      base::json::field("integration_test_attempt_uuid",
                                        &IntegrationTestCredentialEnvelope::integration_test_attempt_uuid),
                      base::json::field("expires_at", &IntegrationTestCredentialEnvelope::expires_at),
                      base::json::field("environment", &IntegrationTestCredentialEnvelope::environment));
};

// The answer of a redemption: a running attempt's command and, in the
// envelope (URL-safe base64 of the envelope JSON), its secrets.
struct IntegrationTestRedeemOutput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string integration_test_attempt_uuid;
  std::string test_id;
  std::string head_oid;
  // The fields from here to credential_envelope are marked OmitEmpty and describe a running
  // attempt. For another outcome they can be missing and keep their defaults, so check outcome
  // before using them.
  std::vector<std::string> argv;
  // Because an omitted key leaves 0, a 0 here or in max_output_bytes means that no value was
  // given; do not read it as "unlimited".
  int64_t timeout_seconds = 0;
  int64_t max_output_bytes = 0;
  std::string network_mode;
  // Plain vectors, so an absent list and an empty one look the same here, while the profile's spec
  // keeps them apart. Comparing the two has to treat the spec's empty list as equal to an omitted
  // one.
  std::vector<IntegrationTestEgressRule> egress_rules;
  std::vector<IntegrationTestHostAlias> host_aliases;
  // Base64 is an encoding and hides nothing, so handle this string as a secret too. The answer
  // does not list the secret bindings, which is why DecodeCredentialEnvelope() takes the expected
  // spec.
  std::string credential_envelope;
  // Decoding judges expiry by the time its caller passes as now, so a fixed time gives a
  // repeatable result.
  std::string expires_at;
  std::string outcome;

  static constexpr std::string_view kName = "IntegrationTestRedeemOutput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &IntegrationTestRedeemOutput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestRedeemOutput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestRedeemOutput::workspace_lease_uuid),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestRedeemOutput::integration_test_attempt_uuid),
      base::json::field("test_id", &IntegrationTestRedeemOutput::test_id),
      base::json::field("head_oid", &IntegrationTestRedeemOutput::head_oid),
      base::json::field("argv", &IntegrationTestRedeemOutput::argv, base::json::OmitEmpty),
      base::json::field("timeout_seconds", &IntegrationTestRedeemOutput::timeout_seconds, base::json::OmitEmpty),
      base::json::field("max_output_bytes", &IntegrationTestRedeemOutput::max_output_bytes, base::json::OmitEmpty),
      base::json::field("network_mode", &IntegrationTestRedeemOutput::network_mode, base::json::OmitEmpty),
      base::json::field("egress_rules", &IntegrationTestRedeemOutput::egress_rules, base::json::OmitEmpty),
      base::json::field("host_aliases", &IntegrationTestRedeemOutput::host_aliases, base::json::OmitEmpty),
      base::json::field("credential_envelope", &IntegrationTestRedeemOutput::credential_envelope,
                        base::json::OmitEmpty),
      base::json::field("expires_at", &IntegrationTestRedeemOutput::expires_at),
      base::json::field("outcome", &IntegrationTestRedeemOutput::outcome));

  // Identity, expiry and, for a running attempt, that the command is the
  // profile's (expected) one.
  [[nodiscard]] base::Result<> Validate(const IntegrationTestRedeemInput& input,
                                        const IntegrationTestSpec& expected) const;

  // The envelope of a running attempt, checked against this answer, the
  // expected spec's secret bindings and the time now. Error texts never
  // contain the envelope or a value from it.
  [[nodiscard]] base::Result<IntegrationTestCredentialEnvelope> DecodeCredentialEnvelope(
      const IntegrationTestSpec& expected, base::SystemTime now) const;
};

}  // namespace runnerprotocol
