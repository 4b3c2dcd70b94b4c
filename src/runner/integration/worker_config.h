// The worker's two inputs: the read-only configuration naming the attempt,
// the exact head and the test, and the one-attempt credential envelope whose
// variables must be exactly the test's secret bindings.
#pragma once

#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "runnerprotocol/integration_test.h"

namespace runner::integration {

inline constexpr std::string_view kWorkerConfigSchema = "runner-integration-test-worker-v1";

struct IntegrationTestWorkerConfig {
  std::string schema;
  std::string integration_test_attempt_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string head_oid;               // 40 or 64 hex digits, either case
  std::string command_digest;         // checked for form only, copied into the result
  std::string secret_binding_digest;  // the same
  runnerprotocol::IntegrationTestSpec test;

  static constexpr std::string_view kName = "IntegrationTestWorkerConfig";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema", &IntegrationTestWorkerConfig::schema),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestWorkerConfig::integration_test_attempt_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestWorkerConfig::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestWorkerConfig::workspace_lease_uuid),
      base::json::field("head_oid", &IntegrationTestWorkerConfig::head_oid),
      base::json::field("command_digest", &IntegrationTestWorkerConfig::command_digest),
      base::json::field("secret_binding_digest", &IntegrationTestWorkerConfig::secret_binding_digest),
      base::json::field("test", &IntegrationTestWorkerConfig::test));

  // "integration worker configuration identity is invalid" (schema, the
  // three identifiers, head, the two digests), then "integration worker test
  // contract is invalid" (the test's own rules; the cause is not attached).
  [[nodiscard]] base::Result<> Validate() const;
};

// Checks envelope against config at now, in this order, each failure a
// fixed text that never holds a name or value of the envelope:
//   "integration worker credential identity is invalid"  schema, attempt
//   "integration worker credential is expired"           now after expires_at, or unparsable
//   "integration worker credential names do not match"   count differs from the distinct bound names
//   "integration worker credential value is invalid"     unbound name; value empty, over 32768 bytes or with NUL
//   "integration worker credential exceeds its bound"    names and values over 131072 bytes
[[nodiscard]] base::Result<> validateWorkerCredentialEnvelope(
    const runnerprotocol::IntegrationTestCredentialEnvelope& envelope, const IntegrationTestWorkerConfig& config,
    base::SystemTime now);

}  // namespace runner::integration
