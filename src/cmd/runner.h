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
// With UnreadableHeader::Damage, a file whose header SQLite cannot read
// ("file is not a database") is named as damaged, with what to do, as
// damaged pages are.
struct RunnerSetup {
  config::Config cfg;
  runner::state::Store store;
};
enum class UnreadableHeader { AsSQLiteSays, Damage };
[[nodiscard]] base::Result<RunnerSetup> runnerConfigAndStore(const RunnerFlags& flags,
                                                             UnreadableHeader header = UnreadableHeader::AsSQLiteSays);

// --allowed-root values when any were given, else the configured roots.
std::vector<std::string> allowedRoots(const RunnerFlags& flags, const config::Config& cfg);

// A newcomer's first coded errors with the way forward after their code and
// text: where allowed roots, the runtime command and a repository's
// fingerprint come from. Any other error is returned as it is.
base::Error withWayForward(const base::Error& err);
template <class T>
base::Result<T> withWayForward(base::Result<T> r) {
  if (!r) return base::fail(withWayForward(r.error()));
  return r;
}

// Empty texts and duplicates dropped, sorted by byte value.
std::vector<std::string> uniqueSortedStrings(std::vector<std::string> list);

}  // namespace cmd
