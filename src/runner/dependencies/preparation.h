// Session-prepared dependencies: the kinds this runner can install, where
// their toolchains are found, and one installer run in an assignment's
// worktree with a fixed environment and a private HOME.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "runner/dependencies/internal_wheels.h"
#include "runnerprotocol/execution_profile.h"

namespace runner::dependencies {

// A variable the installer gets, naming a directory under the kind's
// dependency root.
struct DependencyVariable {
  std::string_view name;
  std::string_view directory;
};

struct DependencyPreparation {
  std::string_view kind;
  std::span<const std::string_view> argv;  // argv[0] is replaced by the resolved executable
  std::string_view requiredExecutable;
  std::span<const DependencyVariable> environment;
};

// The table entry of a kind, by its exact text; nullptr for an unknown kind.
const DependencyPreparation* dependencyPreparation(std::string_view kind);

// The installer's time limit.
inline constexpr std::chrono::seconds kPreparationTimeLimit{600};

// Where toolchain executables are looked for before the executable search
// path.
struct ToolchainSearch {
  std::string binDirs;  // list of directories, ':'-separated; relative ones are skipped
  // File-name patterns of bin directories; of the matches the greatest
  // name wins.
  std::vector<std::string> patterns{"/opt/talvendo/toolchains/*/bin", "/opt/talvendo/dependencies/*/toolchain/*/bin"};
  // TALVENDO_TOOLCHAIN_BIN_DIRS, trimmed.
  static ToolchainSearch fromEnvironment();
};

// The first executable file called name in search.binDirs, then in the
// pattern matches, then on $PATH (whose error is returned when it fails).
[[nodiscard]] base::Result<std::string> resolveToolchainExecutable(std::string_view name,
                                                                   const ToolchainSearch& search);

// "deps-kind-<kind>" for every kind whose executable resolves, sorted.
std::vector<std::string> PreparableDependencyCapabilities(const ToolchainSearch& search);

struct PreparedDependencies {
  std::string Kind;  // trimmed, lower case
  std::vector<std::string> LockFiles;
  std::string LockDigest;
  base::Duration Duration{0};
  std::map<std::string, std::string> Environment;  // for the commands run later
  std::string DependencyRoot;                      // empty for kinds without variables
  std::string ToolchainRoot;                       // "go-mod" only
};

struct SessionSettings {
  ToolchainSearch toolchains;
  std::string worktreeRoot;  // the dependency root's parent; the temporary directory when empty
  std::string runnerPath;    // its absolute entries follow the executable's directory in the installer's PATH
  WheelFeedSettings wheels;
  // QUARNEL_RUNNER_WORKTREE_ROOT, PATH and the wheel feed's variables.
  static SessionSettings fromEnvironment();
};

// Verifies the profile's lock files and runs its kind's installer once in
// the worktree, under kPreparationTimeLimit, with exactly PATH (the
// executable's directory, then the runner's absolute entries), HOME (a
// private directory of the kind, not the runner's), LANG, LC_ALL,
// GIT_TERMINAL_PROMPT=0 and the kind's directory variables. For
// "python-uv" with a uv.lock, the lock's internal wheels are fetched first.
// Preparations of one kind wait for each other, across runner processes
// too. Errors, plain:
//   "repository execution profile is unavailable"
//   "runner cannot prepare dependency kind %q"
//   "session-prepared dependencies forbid runtime installs and mutable caches"
//   "repository worktree is unavailable"
//   hashRepositoryLockFiles' errors
//   "runner image does not carry %q for dependency kind %q"
//   "no writable dependency root (...)", "dependency root %q is unavailable: <cause>"
//   "internal wheels could not be materialised: <cause>"
//   "dependency preparation exceeded 10m0s" (time limit or cancellation)
//   "dependency preparation failed: <last 4096 bytes of output, or <no output>>"
[[nodiscard]] base::Result<PreparedDependencies> prepareSessionDependencies(
    const base::Context& ctx, const std::string& worktree, const runnerprotocol::RepositoryExecutionProfile* profile,
    const SessionSettings& settings);

// The environment the tool server's commands get for a prepared kind;
// empty without a dependency root.
std::map<std::string, std::string> preparedCommandEnvironment(std::string_view kind, const std::string& dependencyRoot,
                                                              const std::string& toolchainRoot);

}  // namespace runner::dependencies
