// The pure parts of `runner serve`'s assembly: the advertised capabilities,
// the runner-local control root and the merged settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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
  std::string claimInterval;     // duration text, empty when not given
  std::string claimIntervalMax;  // duration text
  std::string runtimeCommand;
  std::string runtimeTimeout;    // duration text
  bool deliveryOnly = false;
};

struct ServeSettings {
  int64_t maxConcurrency = 1;
  std::chrono::nanoseconds claimInterval{0};
  std::chrono::nanoseconds claimIntervalMax{0};
  std::string runtimeCommand;
  std::chrono::nanoseconds runtimeTimeout{0};
};

// Flags first, then configuration keys, then the defaults. A duration flag
// that does not parse fails like any bad flag value.
[[nodiscard]] base::Result<ServeSettings> mergeServeSettings(const ServeFlags& flags, const config::Config& cfg);

}  // namespace cmd
