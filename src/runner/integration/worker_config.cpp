/*
 * Checks the worker's two decoded inputs before they are relied on. The configuration is judged by
 * itself: schema, identifiers, digests, then the test's own rules. The envelope is then judged
 * against that configuration, so it should be passed only after the configuration has been
 * validated. Each check stops at the first failure, and neither changes its input.
 */
#include "runner/integration/worker_config.h"

#include <set>

#include "runnerprotocol/patterns.h"

namespace runner::integration {
namespace {

constexpr size_t kMaxCredentialValueBytes = 32768;
constexpr size_t kMaxCredentialBytes = 131072;

// Environment strings end at the first NUL, so a value holding one would be cut short.
bool validCredentialValue(std::string_view value) {
  return !value.empty() && value.size() <= kMaxCredentialValueBytes && value.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<> IntegrationTestWorkerConfig::Validate() const {
  using namespace runnerprotocol;
  if (schema != kWorkerConfigSchema || !kSafeOpaqueIdentifierPattern.matches(integration_test_attempt_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(runner_execution_uuid) ||
      !kSafeOpaqueIdentifierPattern.matches(workspace_lease_uuid) || !kGitObjectIDPattern.matches(head_oid) ||
      !kLowerHexSHA256Pattern.matches(command_digest) || !kLowerHexSHA256Pattern.matches(secret_binding_digest)) {
    return base::fail("integration worker configuration identity is invalid");
  }
  if (!test.Validate()) return base::fail("integration worker test contract is invalid");
  return {};
}

base::Result<> validateWorkerCredentialEnvelope(const runnerprotocol::IntegrationTestCredentialEnvelope& envelope,
                                                const IntegrationTestWorkerConfig& config, base::SystemTime now) {
  if (envelope.schema != runnerprotocol::kCredentialEnvelopeSchema ||
      envelope.integration_test_attempt_uuid != config.integration_test_attempt_uuid) {
    return base::fail("integration worker credential identity is invalid");
  }
  const auto expiry = base::parseRFC3339(envelope.expires_at);
  // An envelope is still accepted at the exact instant of expires_at.
  if (!expiry || now > *expiry) return base::fail("integration worker credential is expired");
  // A set, so two bindings of one variable count once; its views point into config. Without
  // bindings it stays empty and the envelope must be empty too.
  std::set<std::string_view> bound;
  if (config.test.secret_bindings) {
    for (const auto& binding : *config.test.secret_bindings) bound.insert(binding.environment_variable);
  }
  if (envelope.environment.size() != bound.size()) {
    return base::fail("integration worker credential names do not match");
  }
  size_t total = 0;
  for (const auto& [name, value] : envelope.environment) {
    if (!bound.contains(name) || !validCredentialValue(value)) {
      return base::fail("integration worker credential value is invalid");
    }
    total += name.size() + value.size();
  }
  // Names count as well: four values of 32768 bytes already make 131072, so their names push the
  // total over.
  if (total > kMaxCredentialBytes) return base::fail("integration worker credential exceeds its bound");
  return {};
}

}  // namespace runner::integration
