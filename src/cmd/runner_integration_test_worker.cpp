// `runner integration-test-worker`: one isolated integration-test attempt in
// the pod the platform starts for it. It reads no program configuration and
// opens no state store: everything comes from its four files.
#include <CLI/CLI.hpp>

#include "base/strings.h"
#include "cmd/runner_commands.h"
#include "exitcode/exitcode.h"
#include "runner/integration/executor.h"
#include "runner/integration/worker.h"

namespace cmd {
namespace {

namespace integration = runner::integration;

// Runs one integration test from four paths given as flags. Registration binds the options to a
// shared flags object; when the command runs, the paths are checked, a hosted executor is created,
// and the worker gets both. An error in the worker's outcome becomes the command's failure.
struct IntegrationTestWorkerFlags {
  std::string config;
  std::string secret;
  std::string workspace;
  // Kubernetes reads a container's termination message from this path by default.
  std::string result = "/dev/termination-log";
};

base::Result<> runIntegrationTestWorker(const IntegrationTestWorkerFlags& flags) {
  // The options are not marked required, so this loop is what refuses a missing one, before an
  // executor exists. A blank --result is refused too, since it replaces the default.
  for (const std::string* path : {&flags.config, &flags.secret, &flags.workspace, &flags.result}) {
    if (base::trimSpace(*path).empty()) {
      return base::fail(
          exitcode::make(exitcode::kConfig,
                         base::Error("integration-test worker config, secret, workspace, and result are required")));
    }
  }
  auto executor = TRY(withExitCode(exitcode::kConfig, integration::IntegrationTestExecutor::createHosted()));
  // The executor is lent by address; it lives in this frame until the call returns.
  auto run = integration::runIntegrationTestWorker(base::Context::background(), &executor, flags.config, flags.secret,
                                                   flags.workspace, flags.result);
  // The outcome holds an optional error rather than being a Result, so it is converted by hand.
  if (run.error) return base::fail(*run.error);
  return {};
}

}  // namespace

void registerIntegrationTestWorker(CLI::App* runner, const RunnerGroup& group) {
  auto flags = std::make_shared<IntegrationTestWorkerFlags>();
  CLI::App* app = group.add(runner, {.use = "integration-test-worker",
                                     .shortHelp = "Run one Kubernetes-isolated deterministic integration test",
                                     .run = [flags](Invocation&) { return runIntegrationTestWorker(*flags); }});
  app->add_option("--config", flags->config, "Read-only integration-test worker configuration file");
  app->add_option("--secret", flags->secret, "One-attempt integration-test credential file");
  app->add_option("--workspace", flags->workspace, "Read-only standalone source snapshot");
  app->add_option("--result", flags->result, "Bounded secretless Kubernetes termination result")
      ->capture_default_str();
}

}  // namespace cmd
