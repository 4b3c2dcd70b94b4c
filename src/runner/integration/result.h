// What one isolated integration-test attempt leaves behind: a bounded JSON
// result with identities, digests, the outcome and the exit code, never the
// command's output or a secret. The result digest binds the exit code, both
// captured streams and the failure code, so the platform can check evidence
// it never sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace runner::integration {

inline constexpr std::string_view kWorkerResultSchema = "runner-integration-test-result-v1";
inline constexpr size_t kMaxWorkerResultBytes = 16384;

// Failure codes of an attempt.
inline constexpr std::string_view kCommandFailed = "integration_test_command_failed";
inline constexpr std::string_view kSecretOutput = "integration_test_secret_output";
inline constexpr std::string_view kTestTimeout = "integration_test_timeout";
inline constexpr std::string_view kCommandSandboxFailed = "integration_test_sandbox_failed";

struct IntegrationTestWorkerResult {
  std::string schema;
  std::string integration_test_attempt_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string test_id;
  std::string head_oid;
  std::string command_digest;
  std::string secret_binding_digest;
  std::string outcome;  // "passed" or "failed"
  int64_t exit_code = 0;
  std::string result_digest;
  std::string failure_code;  // omitted when empty

  static constexpr std::string_view kName = "IntegrationTestWorkerResult";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema", &IntegrationTestWorkerResult::schema),
      base::json::field("integration_test_attempt_uuid", &IntegrationTestWorkerResult::integration_test_attempt_uuid),
      base::json::field("runner_execution_uuid", &IntegrationTestWorkerResult::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &IntegrationTestWorkerResult::workspace_lease_uuid),
      base::json::field("test_id", &IntegrationTestWorkerResult::test_id),
      base::json::field("head_oid", &IntegrationTestWorkerResult::head_oid),
      base::json::field("command_digest", &IntegrationTestWorkerResult::command_digest),
      base::json::field("secret_binding_digest", &IntegrationTestWorkerResult::secret_binding_digest),
      base::json::field("outcome", &IntegrationTestWorkerResult::outcome),
      base::json::field("exit_code", &IntegrationTestWorkerResult::exit_code),
      base::json::field("result_digest", &IntegrationTestWorkerResult::result_digest),
      base::json::field("failure_code", &IntegrationTestWorkerResult::failure_code, base::json::OmitEmpty));
};

// SHA-256, as 64 lower-case hex digits, of the schema, NUL, the exit code in
// decimal, then NUL "stdout" NUL, the output, NUL "stderr" NUL, the error
// output, NUL "failure" NUL and the failure code.
std::string integrationResultDigest(int64_t exitCode, std::string_view output, std::string_view errorOutput,
                                    std::string_view failureCode);

// Writes result as compact JSON and one newline to path, created with mode
// 0600 or truncated in place (the default path is a file the pod's runtime
// mounts, which cannot be replaced by a rename). Errors, without cause:
// "integration worker result cannot be encoded", "integration worker result
// exceeds its bound" (more than kMaxWorkerResultBytes before the newline),
// "integration worker result cannot be written".
[[nodiscard]] base::Result<> writeIntegrationWorkerResult(const std::string& path,
                                                          const IntegrationTestWorkerResult& result);

}  // namespace runner::integration
