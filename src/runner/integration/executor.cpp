/*
 * Turns a test specification into one sandboxed command run and reduces what comes back to an
 * outcome, an exit code, a failure code and a digest. Execute classifies the run in a fixed order:
 * runner error, credential in the output, non-zero exit, pass. Captured output is only hashed and
 * searched here and is wiped on both return paths, so callers see the digest and never the text.
 */
#include "runner/integration/executor.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/secrets.h"
#include "runner/integration/result.h"
#include "runnertools/command_sandbox.h"

namespace runner::integration {
namespace {

// Also reported for a leaking run whose real exit code was something else, and a test may itself
// exit with 125, so failureCode is what tells these cases apart.
constexpr int64_t kUnfinishedExitCode = 125;

// The digest is taken over empty output and the failure code, so whatever partial output an
// unfinished run left has no part in it.
IntegrationTestExecution unfinished(std::string_view failureCode) {
  return {"failed", kUnfinishedExitCode, integrationResultDigest(kUnfinishedExitCode, "", "", failureCode),
          std::string(failureCode)};
}

// An error without a CommandRunnerError in its chain is no timeout, so Execute reports it as a
// sandbox failure.
bool isTimeout(const base::Error& err) {
  const auto* coded = base::find<runnertools::CommandRunnerError>(err);
  return coded != nullptr && coded->Code == "command_timeout";
}

}  // namespace

base::Result<IntegrationTestExecutor> IntegrationTestExecutor::createHosted() {
  auto sandbox = TRY(runnertools::newCommandSandbox());
  // A launcher that cannot start (no user service manager for systemd-run,
  // no user namespaces) exits non-zero like a failing test would: only a
  // run of our own tells them apart.
  TRY(runnertools::probeCommandSandbox(
      base::Context::withTimeout(base::Context::background(), runnertools::kProbeTimeout), *sandbox,
      runnertools::ProbeShape::IntegrationTest));
  // Reached only after the probe succeeded; the executor takes over the very sandbox that was
  // probed.
  return IntegrationTestExecutor(std::shared_ptr<const runnertools::CommandRunner>(std::move(sandbox)));
}

IntegrationTestExecution IntegrationTestExecutor::Execute(const base::Context& ctx, const std::string& workspace,
                                                          const runnerprotocol::IntegrationTestSpec& test,
                                                          const std::map<std::string, std::string>& environment) const {
  runnertools::CommandSpec spec;
  spec.Argv = test.argv;
  spec.WorkspaceRoot = workspace;
  spec.Timeout = std::chrono::seconds(test.timeout_seconds);
  spec.MaxOutputBytes = test.max_output_bytes;
  spec.Test = true;
  spec.Environment = environment;
  spec.NetworkMode = "pod-policy";
  spec.WorkspaceReadOnly = true;
  runnertools::CommandOutcome ran = runner_->Run(ctx, spec);
  // Clears only the copy in spec. The caller's map keeps its values, which the search for leaked
  // credentials below still needs.
  clearSecretEnvironment(spec.Environment);

  if (ran.error) {
    // A run that ended in an error may already have printed a credential, so its output is wiped
    // too.
    base::secrets::wipe(ran.result.Stdout);
    base::secrets::wipe(ran.result.Stderr);
    return unfinished(isTimeout(*ran.error) ? kTestTimeout : kCommandSandboxFailed);
  }
  const runnertools::CommandResult& result = ran.result;
  IntegrationTestExecution execution;
  // Uses the real exit code even when the run is then failed for a leak: a test that prints a
  // credential and exits 0 has a digest over 0 but reports 125.
  execution.resultDigest = integrationResultDigest(result.ExitCode, result.Stdout, result.Stderr, "");
  // Comes before the exit code check, so a leak is named as the cause even when the command failed
  // as well.
  if (containsSecretOutput(result.Stdout, result.Stderr, environment)) {
    execution.outcome = "failed";
    execution.exitCode = kUnfinishedExitCode;
    execution.failureCode = kSecretOutput;
  } else if (result.ExitCode != 0) {
    execution.outcome = "failed";
    execution.exitCode = result.ExitCode;
    execution.failureCode = kCommandFailed;
  } else {
    // exitCode and failureCode keep their defaults, 0 and empty.
    execution.outcome = "passed";
  }
  // result refers to these same strings, so the wipe has to follow both the digest and the search.
  base::secrets::wipe(ran.result.Stdout);
  base::secrets::wipe(ran.result.Stderr);
  return execution;
}

bool containsSecretOutput(std::string_view output, std::string_view errorOutput,
                          const std::map<std::string, std::string>& environment) {
  return std::any_of(environment.begin(), environment.end(), [&](const auto& entry) {
    const std::string& value = entry.second;
    // An empty value must be skipped: find("") matches at position 0 of any text, so one empty
    // variable would fail every run.
    return !value.empty() &&
           (output.find(value) != std::string_view::npos || errorOutput.find(value) != std::string_view::npos);
  });
}

void clearSecretEnvironment(std::map<std::string, std::string>& environment) {
  // The bytes are overwritten before clear(), which would only free the strings and could leave
  // their content in memory.
  for (auto& entry : environment) base::secrets::wipe(entry.second);
  environment.clear();
}

}  // namespace runner::integration
