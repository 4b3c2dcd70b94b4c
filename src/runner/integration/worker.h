// The isolated integration-test worker: one attempt of one test, in a pod of
// its own. It reads the configuration, checks that the workspace is an
// exact, clean, remote-free snapshot of the head, reads the credential
// envelope, runs the test once and writes the secretless result.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runner/integration/executor.h"
#include "runner/integration/result.h"

namespace runner::integration {

// What a worker run gives: the written result and, unless the test passed,
// an error. With "integration test failed" the result is the one written;
// with every other error it is empty and nothing was written.
struct IntegrationTestWorkerRun {
  IntegrationTestWorkerResult result;
  std::optional<base::Error> error;
};

// Runs one attempt; executor may be null (refused). Errors before the test
// runs, in the order checked, each a plain text:
//   the input file errors of readBoundedWorkerJSON (configuration),
//   IntegrationTestWorkerConfig::Validate's,
//   "integration worker executor is unavailable",
//   "integration worker workspace is invalid"         the path cannot be made absolute
//   "integration worker workspace cannot be resolved" missing, or the absolute path passes through a link
//   "integration snapshot head does not match", "integration snapshot is not
//   clean", "integration snapshot contains a Git remote",
//   the input file errors (envelope), validateWorkerCredentialEnvelope's at
//   the current time.
// Then the result write's errors, and "integration test failed". The
// envelope's variables are emptied on every way out once it was read.
IntegrationTestWorkerRun runIntegrationTestWorker(const base::Context& ctx, const IntegrationTestExecutor* executor,
                                                  const std::string& configPath, const std::string& envelopePath,
                                                  const std::string& workspacePath, const std::string& resultPath);

}  // namespace runner::integration
