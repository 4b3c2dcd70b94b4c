// The `runner` command group: the operator's handle on the runner.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "runner/state/store.h"

namespace cmd {

// The persistent flags of the runner group.
struct RunnerFlags {
  std::string stateDB;
  std::string worktreeRoot;
  std::vector<std::string> allowedRoots;
};

// --state-db made absolute when given, else the configuration's path.
[[nodiscard]] base::Result<std::string> effectiveRunnerStateDBPath(const RunnerFlags& flags, const config::Config& cfg);

// Loads the configuration and opens the state store; failures exit 10.
struct RunnerSetup {
  config::Config cfg;
  runner::state::Store store;
};
[[nodiscard]] base::Result<RunnerSetup> runnerConfigAndStore(const RunnerFlags& flags);

// --allowed-root values when any were given, else the configured roots.
std::vector<std::string> allowedRoots(const RunnerFlags& flags, const config::Config& cfg);

// Empty texts and duplicates dropped, sorted by byte value.
std::vector<std::string> uniqueSortedStrings(std::vector<std::string> list);

}  // namespace cmd
