// Runs one integration test once through the command sandbox: read-only
// workspace, the pod's network policy, the credentials as environment
// variables only. Every failure becomes an outcome; a run whose output shows
// one of the credential values fails whatever its exit code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runnerprotocol/integration_test.h"
#include "runnertools/command_runner.h"

namespace runner::integration {

// The outcome of one execution (see the result's failure codes).
struct IntegrationTestExecution {
  std::string outcome;  // "passed" or "failed"
  int64_t exitCode = 0;
  std::string resultDigest;
  std::string failureCode;  // empty when passed
};

class IntegrationTestExecutor {
 public:
  // REQUIRES: runner is not null.
  explicit IntegrationTestExecutor(std::shared_ptr<const runnertools::CommandRunner> runner)
      : runner_(std::move(runner)) {}

  // The executor over the host's command sandbox, made as the agent
  // runtime's sandbox factory makes it (QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED
  // read once) and probed in the integration test's shape. Fails with the
  // sandbox's error when no sandbox can be made, or with the probe's when it
  // cannot start on this host.
  [[nodiscard]] static base::Result<IntegrationTestExecutor> createHosted();

  // Runs test's argv in workspace with environment (a copy goes to the
  // sandbox and is emptied again afterwards). Exit code 125 stands for a
  // run that did not finish, or whose output leaked a secret:
  //   ran, exit 0              "passed",  0,    digest(0, out, err, "")
  //   ran, exit N != 0         "failed",  N,    digest(N, out, err, ""),  command failed
  //   ran, output has a secret "failed",  125,  digest(real, out, err, ""), secret output
  //   runner: command_timeout  "failed",  125,  digest(125, "", "", timeout code)
  //   runner: anything else    "failed",  125,  digest(125, "", "", sandbox failed code)
  IntegrationTestExecution Execute(const base::Context& ctx, const std::string& workspace,
                                   const runnerprotocol::IntegrationTestSpec& test,
                                   const std::map<std::string, std::string>& environment) const;

 private:
  std::shared_ptr<const runnertools::CommandRunner> runner_;
};

// Whether any non-empty value of environment occurs, as bytes, in output or
// errorOutput.
bool containsSecretOutput(std::string_view output, std::string_view errorOutput,
                          const std::map<std::string, std::string>& environment);

// Overwrites every value's bytes, then removes every entry.
void clearSecretEnvironment(std::map<std::string, std::string>& environment);

}  // namespace runner::integration
