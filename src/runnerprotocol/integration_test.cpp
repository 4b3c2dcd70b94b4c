/*
 * Checks integration test definitions and the messages exchanged while such a test is dispatched,
 * polled, completed and redeemed. A definition passes through bounded list checks, where the
 * egress prefixes found first decide which host aliases are allowed. An answer is compared with
 * the request it belongs to, and then its outcome must agree with the evidence beside it.
 * Redemption additionally compares the offered command with the expected definition, after which
 * the credential envelope can be decoded and matched against that definition's secret bindings.
 * The checks keep no state between calls and stop at the first failure.
 */
#include "runnerprotocol/integration_test.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "runnerprotocol/base64url.h"
#include "runnerprotocol/ipv4.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"

namespace runnerprotocol {
namespace {

constexpr size_t kTestMaxArgvEntries = 64;
constexpr size_t kTestMaxArgvEntryBytes = 1024;
// Shared bound of egress rules, host aliases and secret bindings.
constexpr size_t kMaxListEntries = 16;
constexpr size_t kMaxEgressPorts = 8;
constexpr size_t kMaxHostnameBytes = 253;
// Lets oversized text be refused before it is decoded. 131072 bytes need 174763 characters without
// padding, so this limit leaves a few to spare: 174770 characters could hold 131077 bytes. That is
// why the decoded size is checked against kMaxEnvelopeBytes as well.
constexpr size_t kMaxEnvelopeTextBytes = 174770;  // base64 of 131072 bytes
constexpr size_t kMaxEnvelopeBytes = 131072;
constexpr size_t kMaxSecretValueBytes = 32768;
constexpr size_t kMaxEnvironmentBytes = 131072;


// Parsed on the first call and kept for the life of the process. Each parse result is dereferenced
// without a test, so every entry of kProhibitedEgressNetworks must be a valid prefix.
const std::vector<IPv4Prefix>& prohibitedNetworks() {
  static const std::vector<IPv4Prefix> networks = [] {
    std::vector<IPv4Prefix> out;
    for (std::string_view text : kProhibitedEgressNetworks) out.push_back(*parseIPv4Prefix(text));
    return out;
  }();
  return networks;
}

// A rule in comparable form: with the ports sorted, two rules that differ only in port order
// become equal.
struct CheckedEgressRule {
  IPv4Prefix prefix;
  std::vector<int64_t> ports;  // ascending, unique
};

base::Result<CheckedEgressRule> checkEgressRule(const IntegrationTestEgressRule& rule) {
  const auto prefix = parseIPv4Prefix(rule.cidr);
  if (!prefix || !isCanonical(*prefix)) return base::fail("egress CIDR is invalid");
  for (const IPv4Prefix& network : prohibitedNetworks()) {
    if (prefixesOverlap(*prefix, network)) return base::fail("egress CIDR overlaps a prohibited network");
  }
  if (rule.ports.empty() || rule.ports.size() > kMaxEgressPorts) {
    return base::fail("egress ports are missing or exceed their bound");
  }
  // Sorts a copy, so the rule keeps its own port order, which equalIntegrationTestSpecs compares.
  std::vector<int64_t> ports = rule.ports;
  std::sort(ports.begin(), ports.end());
  for (size_t i = 0; i < ports.size(); ++i) {
    // Sorting puts equal ports side by side, so one look back finds duplicates: 443, 80, 443
    // becomes 80, 443, 443 and fails at i = 2.
    if (ports[i] < 1 || ports[i] > 65535 || (i > 0 && ports[i] == ports[i - 1])) {
      return base::fail("egress ports are invalid or duplicated");
    }
  }
  return CheckedEgressRule{*prefix, std::move(ports)};
}

// Returns the prefixes in rule order for validateHostAliases. A missing list is an error, while an
// empty one is valid and yields no prefixes.
base::Result<std::vector<IPv4Prefix>> validateEgressRules(
    const std::optional<std::vector<IntegrationTestEgressRule>>& rules) {
  if (!rules || rules->size() > kMaxListEntries) return base::fail("egress_rules is missing or exceeds its bound");
  std::vector<CheckedEgressRule> seen;
  for (const IntegrationTestEgressRule& rule : *rules) {
    auto checked = TRY(checkEgressRule(rule));
    for (const CheckedEgressRule& earlier : seen) {
      // Only the same prefix with the same set of ports is a duplicate. One CIDR with ports 80,
      // 443 and again with 443, 80 is refused; one CIDR with 80 and again with 443 is accepted,
      // even though the prefix is then returned twice.
      if (earlier.prefix.address == checked.prefix.address && earlier.prefix.bits == checked.prefix.bits &&
          earlier.ports == checked.ports) {
        return base::fail("egress rule is duplicated");
      }
    }
    seen.push_back(std::move(checked));
  }
  std::vector<IPv4Prefix> prefixes;
  for (const CheckedEgressRule& rule : seen) prefixes.push_back(rule.prefix);
  return prefixes;
}

// Each alias has to point into a declared egress prefix. With no egress rules nothing can contain
// the address, so only an empty alias list passes.
base::Result<> validateHostAliases(const std::optional<std::vector<IntegrationTestHostAlias>>& aliases,
                                   const std::vector<IPv4Prefix>& egress) {
  if (!aliases || aliases->size() > kMaxListEntries) return base::fail("host_aliases is missing or exceeds its bound");
  // Holds views into the aliases, which outlive the set.
  std::set<std::string_view> hostnames;
  for (const IntegrationTestHostAlias& alias : *aliases) {
    if (alias.hostname.size() > kMaxHostnameBytes || !kHostAliasNamePattern.matches(alias.hostname)) {
      return base::fail("integration test hostname is unsafe");
    }
    if (!hostnames.insert(alias.hostname).second) return base::fail("integration test hostname is duplicated");
    const auto address = parseIPv4Address(alias.ip);
    if (!address) return base::fail("integration test host alias IP is invalid");
    const bool inside = std::any_of(egress.begin(), egress.end(),
                                    [&](const IPv4Prefix& prefix) { return prefixContains(prefix, *address); });
    if (!inside) return base::fail("integration test host alias IP is outside declared egress");
  }
  return {};
}

// A variable may be bound only once, but the same secret may feed several variables.
// DecodeCredentialEnvelope relies on the unique variable names when it compares counts.
base::Result<> validateSecretBindings(const std::optional<std::vector<IntegrationTestSecretBinding>>& bindings) {
  if (!bindings || bindings->size() > kMaxListEntries) {
    return base::fail("secret_bindings is missing or exceeds its bound");
  }
  std::set<std::string_view> variables;
  for (const IntegrationTestSecretBinding& binding : *bindings) {
    if (!kConnectionUUIDPattern.matches(binding.connection_uuid)) return base::fail("connection_uuid is invalid");
    if (!kSecretBindingKeyPattern.matches(binding.secret_key)) return base::fail("secret_key is unsafe");
    if (isReservedEnvironmentName(binding.environment_variable)) return base::fail("environment_variable is unsafe");
    if (!variables.insert(binding.environment_variable).second) return base::fail("environment_variable is duplicated");
  }
  return {};
}

bool isTimestamp(const std::string& text) { return base::parseRFC3339(text).has_value(); }

bool isResultDigest(const std::string& text) { return kLowerHexSHA256Pattern.matches(text); }
bool isFailureCode(const std::string& text) { return kFailureCodePattern.matches(text); }

// The outcome-specific evidence rules shared by dispatch and status answers.
base::Result<> validateState(const IntegrationTestDispatchOutput& out) {
  if (!kLowerSlugPattern.matches(out.test_id) || !kGitObjectIDPattern.matches(out.head_oid) ||
      !kSafeOpaqueIdentifierPattern.matches(out.coding_artifact_uuid)) {
    return base::fail("integration test state identity is invalid");
  }
  if (!isTimestamp(out.expires_at)) return base::fail("integration test state expiry is invalid");
  // Terminal evidence needs all three parts. The flag is tested first in the conditions below, so
  // exit_code is dereferenced only when it holds a value.
  const bool complete = !out.completed_at.empty() && out.exit_code.has_value() && isResultDigest(out.result_digest);
  if (out.outcome == "passed") {
    if (!complete || *out.exit_code != 0 || !out.failure_code.empty()) {
      return base::fail("passed integration test evidence is invalid");
    }
    return {};
  }
  // An expired test is held to the same evidence as a failed one: a non-zero exit code and a
  // well-formed failure code.
  if (out.outcome == "failed" || out.outcome == "expired") {
    if (!complete || *out.exit_code == 0 || !isFailureCode(out.failure_code)) {
      return base::fail("failed integration test evidence is invalid");
    }
    return {};
  }
  // A test that has not ended must carry none of the four evidence fields; even an exit_code of 0
  // is refused, because it is its presence that counts.
  if (out.outcome == "running" || out.outcome == "requested") {
    if (!out.completed_at.empty() || out.exit_code.has_value() || !out.result_digest.empty() ||
        !out.failure_code.empty()) {
      return base::fail("non-terminal integration test contains terminal evidence");
    }
    return {};
  }
  return base::fail("integration test state outcome is invalid");
}

// Lists of different length are unequal, and order matters.
template <class T, class Equal>
bool equalLists(const std::vector<T>& a, const std::vector<T>& b, Equal equal) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), equal);
}

// Treats a missing list as an empty one. The result refers to the list inside the argument or to a
// shared static, so the argument must outlive it; a temporary would leave it dangling.
template <class T>
const std::vector<T>& listOrEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

}  // namespace

// The egress rules come before the host aliases because the alias check needs their prefixes. All
// three lists must be present, though each may be empty.
base::Result<> IntegrationTestSpec::Validate() const {
  if (!kLowerSlugPattern.matches(test_id)) return base::fail("test_id is unsafe");
  if (argv.empty() || argv.size() > kTestMaxArgvEntries) return base::fail("argv is empty or exceeds its bound");
  for (const std::string& arg : argv) {
    // An argument with a NUL byte would be cut short once passed on as a C string.
    if (arg.empty() || arg.size() > kTestMaxArgvEntryBytes || hasNul(arg)) return base::fail("argv contains an invalid value");
  }
  if (timeout_seconds < 1 || timeout_seconds > 3600) return base::fail("timeout_seconds is out of bounds");
  if (max_output_bytes < 1024 || max_output_bytes > 1048576) return base::fail("max_output_bytes is out of bounds");
  if (network_mode != "pod-policy") return base::fail("network_mode must be pod-policy");
  const auto egress = TRY(validateEgressRules(egress_rules));
  TRY(validateHostAliases(host_aliases, egress));
  return validateSecretBindings(secret_bindings);
}

// An empty list is valid, but a missing one fails with the same message as one that is too long.
base::Result<> ValidateIntegrationTests(const std::optional<std::vector<IntegrationTestSpec>>& tests) {
  if (!tests || tests->size() > static_cast<size_t>(kMaxIntegrationTests)) {
    return base::fail(base::errorf("integration tests must contain at most %d entries", kMaxIntegrationTests));
  }
  std::set<std::string_view> ids;
  for (size_t i = 0; i < tests->size(); ++i) {
    const IntegrationTestSpec& spec = (*tests)[i];
    // The index counts from zero, so the first entry is reported as "test 0".
    if (auto valid = spec.Validate(); !valid) return base::fail(base::errorf("test %d: %w", i, valid.error()));
    if (!ids.insert(spec.test_id).second) return base::fail(base::errorf("test_id %q is duplicated", spec.test_id));
  }
  return {};
}

// Compares the texts and lists as written, without the sorting of checkEgressRule: ports 80, 443
// and 443, 80 differ here. A missing list equals an empty one.
bool equalIntegrationTestSpecs(const IntegrationTestSpec& a, const IntegrationTestSpec& b) {
  auto sameRule = [](const IntegrationTestEgressRule& x, const IntegrationTestEgressRule& y) {
    return x.cidr == y.cidr && x.ports == y.ports;
  };
  auto sameAlias = [](const IntegrationTestHostAlias& x, const IntegrationTestHostAlias& y) {
    return x.hostname == y.hostname && x.ip == y.ip;
  };
  auto sameBinding = [](const IntegrationTestSecretBinding& x, const IntegrationTestSecretBinding& y) {
    return x.connection_uuid == y.connection_uuid && x.secret_key == y.secret_key &&
           x.environment_variable == y.environment_variable;
  };
  return a.test_id == b.test_id && a.timeout_seconds == b.timeout_seconds && a.max_output_bytes == b.max_output_bytes &&
         a.network_mode == b.network_mode && a.argv == b.argv &&
         equalLists(listOrEmpty(a.egress_rules), listOrEmpty(b.egress_rules), sameRule) &&
         equalLists(listOrEmpty(a.host_aliases), listOrEmpty(b.host_aliases), sameAlias) &&
         equalLists(listOrEmpty(a.secret_bindings), listOrEmpty(b.secret_bindings), sameBinding);
}

base::Result<> IntegrationTestDispatchInput::Validate() const {
  if (!kSafeOpaqueIdentifierPattern.matches(runner_instance_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(runner_execution_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(workspace_lease_uuid) || !kLowerSlugPattern.matches(test_id) ||
      !kGitObjectIDPattern.matches(head_oid) || !kSafeOpaqueIdentifierPattern.matches(coding_artifact_uuid)) {
    return base::fail("integration test dispatch identity is invalid");
  }
  // Must match to the character: execution "e1" and test "t1" allow only
  // "integration-snapshots/e1/t1". The identifiers have passed their patterns by this point.
  if (snapshot_subpath != "integration-snapshots/" + runner_execution_uuid + "/" + test_id) {
    return base::fail("integration test snapshot subpath does not match");
  }
  if (isBlank(control_token)) return base::fail("integration test control token is required");
  return {};
}

base::Result<> IntegrationTestStatusInput::Validate() const {
  if (!kSafeOpaqueIdentifierPattern.matches(runner_instance_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(runner_execution_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(workspace_lease_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(integration_test_attempt_uuid) || isBlank(control_token)) {
    return base::fail("integration test status identity is invalid");
  }
  return {};
}

// The request is checked first, so a malformed request is reported as such and not as a mismatch.
// The attempt identifier first appears in this answer, so only its form can be checked;
// ValidateStatus later compares it with the one asked for.
base::Result<> IntegrationTestDispatchOutput::ValidateDispatch(const IntegrationTestDispatchInput& input) const {
  TRY(input.Validate());
  if (runner_instance_uuid != input.runner_instance_uuid || runner_execution_uuid != input.runner_execution_uuid ||
      workspace_lease_uuid != input.workspace_lease_uuid || coding_artifact_uuid != input.coding_artifact_uuid ||
      test_id != input.test_id || head_oid != base::toLowerASCII(input.head_oid) ||
      !kSafeOpaqueIdentifierPattern.matches(integration_test_attempt_uuid)) {
    return base::fail("integration test dispatch response does not match");
  }
  return validateState(*this);
}

// Compares instance, execution, lease and attempt with the request. The test, commit and artifact
// are not compared here; validateState checks only their form.
base::Result<> IntegrationTestDispatchOutput::ValidateStatus(const IntegrationTestStatusInput& input) const {
  TRY(input.Validate());
  if (runner_instance_uuid != input.runner_instance_uuid || runner_execution_uuid != input.runner_execution_uuid ||
      workspace_lease_uuid != input.workspace_lease_uuid ||
      integration_test_attempt_uuid != input.integration_test_attempt_uuid) {
    return base::fail("integration test status response does not match");
  }
  return validateState(*this);
}

base::Result<> IntegrationTestCompleteInput::Validate() const {
  if (!kSafeOpaqueIdentifierPattern.matches(runner_instance_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(runner_execution_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(workspace_lease_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(integration_test_attempt_uuid)) {
    return base::fail("integration test completion identity is invalid");
  }
  // Narrower than validateState: a completion can report neither "expired" nor a state that has
  // not ended.
  if (outcome != "passed" && outcome != "failed") return base::fail("integration test completion outcome is invalid");
  if (exit_code < -255 || exit_code > 255) return base::fail("integration test exit_code is out of bounds");
  if (!isResultDigest(result_digest)) return base::fail("integration test result_digest is invalid");
  // The outcome and its evidence must agree both ways: "failed" with exit code 0 is refused, and
  // so is "passed" with exit code 0 and a failure code.
  if (outcome == "failed" && (exit_code == 0 || !isFailureCode(failure_code))) {
    return base::fail("failed integration test has invalid failure evidence");
  }
  if (outcome == "passed" && (exit_code != 0 || !failure_code.empty())) {
    return base::fail("passed integration test has failure evidence");
  }
  return {};
}

// The receipt must repeat the reported result exactly. The test, commit and completion time are
// not compared with the input, so they are checked for form or presence only.
base::Result<> IntegrationTestCompleteOutput::Validate(const IntegrationTestCompleteInput& input) const {
  TRY(input.Validate());
  if (runner_instance_uuid != input.runner_instance_uuid || runner_execution_uuid != input.runner_execution_uuid ||
      workspace_lease_uuid != input.workspace_lease_uuid ||
      integration_test_attempt_uuid != input.integration_test_attempt_uuid || outcome != input.outcome ||
      exit_code != input.exit_code || result_digest != input.result_digest || failure_code != input.failure_code) {
    return base::fail("integration test completion receipt does not match");
  }
  if (!kLowerSlugPattern.matches(test_id) || !kGitObjectIDPattern.matches(head_oid) || completed_at.empty()) {
    return base::fail("integration test completion receipt is incomplete");
  }
  return {};
}

base::Result<> IntegrationTestRedeemOutput::Validate(const IntegrationTestRedeemInput& input,
                                                     const IntegrationTestSpec& expected) const {
  if (!kSafeOpaqueIdentifierPattern.matches(integration_test_attempt_uuid)) {
    return base::fail("integration_test_attempt_uuid is invalid");
  }
  if (runner_instance_uuid != input.runner_instance_uuid || runner_execution_uuid != input.runner_execution_uuid ||
      workspace_lease_uuid != input.workspace_lease_uuid || test_id != input.test_id ||
      head_oid != base::toLowerASCII(input.head_oid)) {
    return base::fail("integration test redemption identity does not match");
  }
  if (!isTimestamp(expires_at)) return base::fail("integration test expires_at is invalid");
  // A finished test returns here, before the command is compared, so its command fields are not
  // examined. It must not carry credentials.
  if (outcome == "passed" || outcome == "failed") {
    if (!credential_envelope.empty()) return base::fail("terminal redemption must not contain credentials");
    return {};
  }
  if (outcome != "running") return base::fail("integration test redemption outcome is invalid");
  if (credential_envelope.empty()) return base::fail("integration test credential envelope is unavailable");
  // The answer leaves empty lists out, so an absent list here means empty.
  IntegrationTestSpec offered{
      .test_id = test_id,
      .argv = argv,
      .timeout_seconds = timeout_seconds,
      .max_output_bytes = max_output_bytes,
      .network_mode = network_mode,
      .egress_rules = egress_rules,
      .host_aliases = host_aliases,
      .secret_bindings = expected.secret_bindings,
  };
  // The secret bindings were copied from expected, so they cannot cause a mismatch below; the
  // variables actually delivered are checked in DecodeCredentialEnvelope. Validating first reports
  // a broken bound or rule by its own message instead of as a difference from the profile.
  TRY(offered.Validate());
  if (!equalIntegrationTestSpecs(offered, expected)) return base::fail("integration test command does not match profile");
  return {};
}

// Steps from cheap to specific: size, decoding, JSON form, identity, expiry and finally the
// variables. It does not repeat the checks of Validate, so it does not show that the command
// matches expected.
base::Result<IntegrationTestCredentialEnvelope> IntegrationTestRedeemOutput::DecodeCredentialEnvelope(
    const IntegrationTestSpec& expected, base::SystemTime now) const {
  if (outcome != "running") return base::fail("terminal integration test has no credential envelope");
  if (credential_envelope.size() > kMaxEnvelopeTextBytes) return base::fail("credential envelope exceeds its bound");
  const auto bytes = decodeBase64URL(credential_envelope);
  if (!bytes || bytes->size() > kMaxEnvelopeBytes) return base::fail("credential envelope is invalid");

  auto first = base::json::parseFirst(*bytes);
  if (!first) return base::fail("credential envelope JSON is invalid");
  auto decoded = base::json::fromValue<IntegrationTestCredentialEnvelope>(first->value, base::json::Strictness::Strict);
  if (!decoded) return base::fail("credential envelope JSON is invalid");
  // The parser stops after the first JSON value, so anything left behind it has to be refused
  // explicitly.
  if (!first->rest.empty()) return base::fail("credential envelope contains trailing JSON");
  IntegrationTestCredentialEnvelope envelope = std::move(*decoded);

  // Ties the envelope to this attempt. The expiry is compared as text, so the same instant written
  // with "Z" in one place and "+00:00" in the other does not match.
  if (envelope.schema != kCredentialEnvelopeSchema ||
      envelope.integration_test_attempt_uuid != integration_test_attempt_uuid || envelope.expires_at != expires_at) {
    return base::fail("credential envelope identity does not match");
  }
  const auto expiry = base::parseRFC3339(envelope.expires_at);
  // An envelope is still accepted at the exact moment of expiry.
  if (!expiry || now > *expiry) return base::fail("credential envelope is expired");

  const auto& bindings = listOrEmpty(expected.secret_bindings);
  // Equal counts, together with the lookup of each name below, mean that no binding is left
  // without a value as long as no name occurs twice.
  if (envelope.environment.size() != bindings.size()) {
    return base::fail("credential environment does not match secret bindings");
  }
  size_t total = 0;
  for (const auto& [name, value] : envelope.environment) {
    const bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const IntegrationTestSecretBinding& b) {
      return b.environment_variable == name;
    });
    if (!bound || value.empty() || value.size() > kMaxSecretValueBytes || hasNul(value)) {
      return base::fail("credential environment contains an invalid value");
    }
    total += name.size() + value.size();
  }
  // A separate limit from the one on each value: four values of 32768 bytes already make 131072,
  // so their names alone push the total over.
  if (total > kMaxEnvironmentBytes) return base::fail("credential environment exceeds its bound");
  return envelope;
}

}  // namespace runnerprotocol
