// The sandbox runtime `runner serve` gives the broker: built only where the
// command sandbox works and git is found, with its private root
// "sandboxes" beside the state database.
#pragma once

#include <memory>
#include <string>

#include "auth/token_source.h"
#include "base/result.h"
#include "config/config.h"
#include "runner/sandbox/execution.h"

namespace cmd {

// None, with a WARN line, when the command sandbox is unavailable
// ("sandbox-v1 withheld: the command sandbox probe did not pass") or git is
// not on the search path ("sandbox-v1 withheld: git is unavailable").
// Errors: the core API transport's and the runtime's.
[[nodiscard]] base::Result<std::shared_ptr<runner::sandbox::SandboxExecutionRuntime>> runnerSandboxRuntime(
    const config::Config& cfg, const std::string& stateDBPath, const std::string& coreAPIURL,
    std::shared_ptr<const auth::TokenSource> credential, bool localToolsAvailable);

}  // namespace cmd
