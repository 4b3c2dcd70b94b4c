/*
 * Runs one integration test attempt from its configuration to its written result. The
 * configuration and the workspace are checked before the credential envelope is read, so an
 * attempt that fails early never loads its secrets. The executor then gets the envelope's
 * environment, and what it returns is joined with the configuration's identities, written to the
 * result path and handed back to the caller.
 */
#include "runner/integration/worker.h"

#include <limits.h>
#include <stdlib.h>

#include "base/path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "runner/integration/snapshot.h"
#include "runner/integration/worker_config.h"
#include "runner/integration/worker_input.h"
#include "runnerprotocol/text.h"

namespace runner::integration {
namespace {

using runnerprotocol::IntegrationTestCredentialEnvelope;

// Accepts a path only if resolving links leaves its absolute form unchanged: if /work links to
// /data/work, it is refused, as is a path that does not exist.
base::Result<std::string> resolveWorkspace(const std::string& path) {
  auto absolute = base::filepath::abs(path);
  if (!absolute) return base::fail("integration worker workspace is invalid");
  char resolved[PATH_MAX];
  if (::realpath(absolute->c_str(), resolved) == nullptr || *absolute != resolved) {
    return base::fail("integration worker workspace cannot be resolved");
  }
  return *absolute;
}

// The head is lowered because the snapshot check accepts either case; "AB12" is recorded as
// "ab12".
IntegrationTestWorkerResult resultOf(const IntegrationTestWorkerConfig& config,
                                     const IntegrationTestExecution& execution) {
  return {.schema = std::string(kWorkerResultSchema),
          .integration_test_attempt_uuid = config.integration_test_attempt_uuid,
          .runner_execution_uuid = config.runner_execution_uuid,
          .workspace_lease_uuid = config.workspace_lease_uuid,
          .test_id = config.test.test_id,
          .head_oid = base::toLowerASCII(config.head_oid),
          .command_digest = config.command_digest,
          .secret_binding_digest = config.secret_binding_digest,
          .outcome = execution.outcome,
          .exit_code = execution.exitCode,
          .result_digest = execution.resultDigest,
          .failure_code = execution.failureCode};
}

base::Result<IntegrationTestWorkerResult> runWorker(const base::Context& ctx, const IntegrationTestExecutor* executor,
                                                    const std::string& configPath, const std::string& envelopePath,
                                                    const std::string& workspacePath, const std::string& resultPath) {
  const auto config = TRY(readBoundedWorkerJSON<IntegrationTestWorkerConfig>(configPath));
  TRY(config.Validate());
  if (executor == nullptr) return base::fail("integration worker executor is unavailable");
  const std::string workspace = TRY(resolveWorkspace(workspacePath));
  TRY(verifyIntegrationSnapshot(ctx, workspace, config.head_oid));

  auto envelope = TRY(readBoundedWorkerJSON<IntegrationTestCredentialEnvelope>(envelopePath));
  // Declared after the envelope, so it is destroyed first and clears the map while it still
  // exists, on every return below, including a failed validation.
  struct Clear {
    std::map<std::string, std::string>& environment;
    ~Clear() { clearSecretEnvironment(environment); }
  } clear{envelope.environment};
  TRY(validateWorkerCredentialEnvelope(envelope, config, base::now()));

  // Execute returns a plain value, so a failed test also goes on to have its result written.
  const IntegrationTestExecution execution = executor->Execute(ctx, workspace, config.test, envelope.environment);
  IntegrationTestWorkerResult result = resultOf(config, execution);
  TRY(writeIntegrationWorkerResult(resultPath, result));
  return result;
}

}  // namespace

IntegrationTestWorkerRun runIntegrationTestWorker(const base::Context& ctx, const IntegrationTestExecutor* executor,
                                                  const std::string& configPath, const std::string& envelopePath,
                                                  const std::string& workspacePath, const std::string& resultPath) {
  auto result = runWorker(ctx, executor, configPath, envelopePath, workspacePath, resultPath);
  // An error alone doesn't mean there is no result. A failure inside runWorker, even a failed
  // write after a passed test, gives an empty result with that error; an outcome other than
  // "passed" gives the full result, already on disk, plus an error.
  if (!result) return {{}, result.error()};
  if (result->outcome == "passed") return {std::move(*result), std::nullopt};
  return {std::move(*result), base::Error("integration test failed")};
}

}  // namespace runner::integration
