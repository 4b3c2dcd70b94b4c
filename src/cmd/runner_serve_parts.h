// The pure parts of `runner serve`'s assembly: the advertised capabilities,
// the runner-local control root and the merged settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace cmd {

// arch-/os- names, the always-advertised capabilities, the local-tool ones
// when available, then env-/deps- for the digests (unsorted).
std::vector<std::string> advertisedRunnerCapabilities(bool localToolsAvailable, const std::string& environmentDigest,
                                                      const std::vector<std::string>& lockDigests,
                                                      const std::vector<std::string>& preparableDependencies = {});

// "talvendo-runner-local-<16 hex>" inside the first candidate where a socket
// path still fits the portable bound.
[[nodiscard]] base::Result<std::string> runnerLocalControlRootFromCandidates(
    const std::string& worktreeRoot, const std::vector<std::string>& candidates);
// Candidates: $XDG_RUNTIME_DIR, the temporary directory, "/tmp".
[[nodiscard]] base::Result<std::string> runnerLocalControlRoot(const std::string& worktreeRoot);

struct ServeFlags {
  std::string group;
  int64_t maxConcurrency = 0;
  std::chrono::nanoseconds claimInterval{0};     // 0 when not given
  std::chrono::nanoseconds claimIntervalMax{0};
  std::string runtimeCommand;
  std::chrono::nanoseconds runtimeTimeout{0};
  bool deliveryOnly = false;
};

struct ServeSettings {
  int64_t maxConcurrency = 1;
  std::chrono::nanoseconds claimInterval{0};
  std::chrono::nanoseconds claimIntervalMax{0};
  std::string runtimeCommand;
  std::chrono::nanoseconds runtimeTimeout{0};
};

// The process sandbox backend a configuration names: "bubblewrap" when
// empty, else trimmed and lower-cased by each character's Unicode lower-case
// mapping (so "LANDLOC\u212A", with a Kelvin sign, names landlock).
std::string processSandboxBackend(std::string_view configured);

// Flags first, then configuration keys, then the defaults. The parser has
// already refused flag values that do not parse.
ServeSettings mergeServeSettings(const ServeFlags& flags, const config::Config& cfg);

}  // namespace cmd
