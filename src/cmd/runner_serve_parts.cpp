/*
 * Works out what a serving runner advertises, where its local control sockets live and which
 * settings apply. The functions keep no state between calls and do not depend on each other's
 * order. Apart from runnerLocalControlRoot, which reads two environment variables and passes them
 * on as candidates, the results come from the arguments and the build's own arch and os names. No
 * directory is created or probed here; a control root is chosen by path length alone.
 */
#include "cmd/runner_serve_parts.h"

#include <stdlib.h>

#include <algorithm>
#include <set>

#include "base/duration.h"
#include "base/format.h"
#include "base/path.h"
#include "base/saturating.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "version/version.h"

namespace cmd {
namespace {

// The socket name the bound is checked with: 24 "0" and ".sock".
constexpr size_t kProbeNameBytes = 29;
// Limit for the whole socket path. Less the 29-byte probe name and one slash, the directory may
// take up to 73 bytes.
constexpr size_t kMaxSocketPathBytes = 103;

// A digest without the prefix is returned unchanged; "sha256:ab12" becomes "ab12".
std::string withoutSha256Prefix(const std::string& digest) {
  return digest.starts_with("sha256:") ? digest.substr(7) : digest;
}

using base::trimSpace;

}  // namespace

std::vector<std::string> advertisedRunnerCapabilities(bool localToolsAvailable, const std::string& environmentDigest,
                                                      const std::vector<std::string>& lockDigests,
                                                      const std::vector<std::string>& preparableDependencies) {
  std::vector<std::string> caps = {"arch-" + std::string(version::archName()), "os-" + std::string(version::osName()),
                                   "safe-retry-resume-v1", "workspace-probe-v1"};
  if (localToolsAvailable) {
    caps.push_back("runner-local-tools-v2");
    caps.push_back("universal-coding-v1");
    // Preparable kinds are advertised only along with the local tools; without those the argument
    // is ignored.
    caps.insert(caps.end(), preparableDependencies.begin(), preparableDependencies.end());
  }
  if (!environmentDigest.empty()) caps.push_back("env-" + withoutSha256Prefix(environmentDigest));
  std::set<std::string> seen;
  for (const auto& d : lockDigests) {
    // Empty digests and repeats of the same string are skipped, and the first occurrence keeps its
    // place.
    if (d.empty() || !seen.insert(d).second) continue;
    caps.push_back("deps-" + withoutSha256Prefix(d));
  }
  return caps;
}

base::Result<std::string> runnerLocalControlRootFromCandidates(const std::string& worktreeRoot,
                                                               const std::vector<std::string>& candidates) {
  // The name is derived from the cleaned path, so one worktree root gives the same directory name
  // on each start, and different roots get separate names under a shared parent.
  const std::string cleaned = base::filepath::clean(worktreeRoot);
  const std::string name = "talvendo-runner-local-" + base::sha256Hex(cleaned).substr(0, 16);
  std::set<std::string> tried;
  for (const auto& candidate : candidates) {
    const auto trimmed = trimSpace(candidate);
    // Blank and relative candidates are passed over, not reported. The trimmed text serves only
    // this test; the path is built from the candidate as given.
    if (trimmed.empty() || !base::filepath::isAbs(candidate)) continue;
    const std::string dir = base::filepath::join({base::filepath::clean(candidate), name});
    if (!tried.insert(dir).second) continue;
    // The name is 38 bytes long. Under "/tmp" the directory has 4 + 1 + 38 = 43 bytes and the
    // socket path 73, which fits; a 35-byte parent would reach 104 and be refused.
    if (dir.size() + 1 + kProbeNameBytes <= kMaxSocketPathBytes) return dir;
  }
  return base::fail("no private runner-local control path fits the portable Unix socket bound");
}

base::Result<std::string> runnerLocalControlRoot(const std::string& worktreeRoot) {
  const char* runtimeDir = ::getenv("XDG_RUNTIME_DIR");
  const char* tmp = ::getenv("TMPDIR");
  // An unset XDG_RUNTIME_DIR becomes an empty candidate, which is skipped. "/tmp" comes last again
  // so that a TMPDIR that is too long still leaves a fallback.
  return runnerLocalControlRootFromCandidates(worktreeRoot,
                                              {runtimeDir ? runtimeDir : "", tmp && *tmp ? tmp : "/tmp", "/tmp"});
}

std::string processSandboxBackend(std::string_view configured) {
  if (configured.empty()) return "bubblewrap";
  return base::toLowerUnicode(trimSpace(configured));
}

// Zero or an empty string means "not given" at each level, so a flag cannot override a configured
// value with 0. The group and deliveryOnly flags are not carried over; a caller reads them from
// the flags.
ServeSettings mergeServeSettings(const ServeFlags& flags, const config::Config& cfg) {
  ServeSettings s;
  s.maxConcurrency = flags.maxConcurrency != 0 ? flags.maxConcurrency : cfg.runner_max_concurrency;
  if (s.maxConcurrency == 0) s.maxConcurrency = 1;
  // Zero or negative configured seconds give 0. Durations get no default here, so 0 can reach the
  // caller.
  auto fromSeconds = [](int64_t seconds) { return seconds > 0 ? base::saturatingSeconds(seconds) : base::Duration(0); };
  s.claimInterval = flags.claimInterval;
  if (s.claimInterval.count() == 0) s.claimInterval = fromSeconds(cfg.runner_claim_interval_seconds);
  s.claimIntervalMax = flags.claimIntervalMax;
  if (s.claimIntervalMax.count() == 0) s.claimIntervalMax = fromSeconds(cfg.runner_claim_interval_max_seconds);
  s.runtimeCommand = !flags.runtimeCommand.empty() ? flags.runtimeCommand : cfg.runner_runtime_command;
  if (s.runtimeCommand.empty()) s.runtimeCommand = "quarnel-agent-runner";
  s.runtimeTimeout = flags.runtimeTimeout;
  if (s.runtimeTimeout.count() == 0) s.runtimeTimeout = fromSeconds(cfg.runner_runtime_timeout_seconds);
  return s;
}

}  // namespace cmd
