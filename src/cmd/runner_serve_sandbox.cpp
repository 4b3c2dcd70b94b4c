/*
 * Builds the sandbox execution runtime from the configuration, the state database path and the
 * core API credential. A missing prerequisite on the host is logged and gives a null runtime, so a
 * caller must check for null as well as for an error. Failures in building the transport or the
 * paths are returned as errors.
 */
#include "cmd/runner_serve_sandbox.h"

#include "base/path.h"
#include "base/process.h"
#include "logging/logger.h"

namespace cmd {

base::Result<std::shared_ptr<runner::sandbox::SandboxExecutionRuntime>> runnerSandboxRuntime(
    const config::Config& cfg, const std::string& stateDBPath, const std::string& coreAPIURL,
    std::shared_ptr<const auth::TokenSource> credential, bool localToolsAvailable) {
  if (!localToolsAvailable) {
    logging::logf(logging::Level::Warn, "sandbox-v1 withheld: the command sandbox probe did not pass");
    return nullptr;
  }
  auto git = base::lookPath("git");
  if (!git) {
    logging::logf(logging::Level::Warn, "sandbox-v1 withheld: git is unavailable");
    return nullptr;
  }
  auto transport = TRY(runner::sandbox::CoreAPISandboxTransport::create(coreAPIURL, std::move(credential)));
  // Sandboxes live beside the state database, at an absolute path that does not depend on later
  // changes of working directory.
  auto root = TRY(base::filepath::abs(base::filepath::join({base::filepath::dir(stateDBPath), "sandboxes"})));
  return runner::sandbox::SandboxExecutionRuntime::create({
      .Root = std::move(root),
      .Transport = std::move(transport),
      .ImageDigest =
          cfg.runner_environment_digest.empty() ? cfg.runner_agent_runner_image_digest : cfg.runner_environment_digest,
      .GitBinary = TRY(base::filepath::abs(*git)),
  });
}

}  // namespace cmd
