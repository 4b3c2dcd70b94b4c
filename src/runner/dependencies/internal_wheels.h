// The private Python wheels a worktree's uv.lock pins from its local
// registry "wheels", fetched from the platform's wheel feed into the
// worktree's `wheels` directory before the installer runs. Without a feed
// token nothing is fetched: the installer then fails on its own if it needs
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace runner::dependencies {

// The largest wheel accepted.
inline constexpr uint64_t kWheelSizeBound = 256ull << 20;
// The most distinct wheels one lock may pin.
inline constexpr size_t kMaxInternalWheels = 64;

// Where the feed and its credentials come from.
struct WheelFeedSettings {
  std::string feed;      // base URL; the platform's feed when empty
  std::string token;     // bearer token; the managed identity's when empty
  std::string clientId;  // user-assigned managed identity, when it is a 36-character id
  std::string metadataEndpoint = "http://169.254.169.254";
  uint64_t wheelSizeBound = kWheelSizeBound;
  // QUARNEL_PYPI_FEED, QUARNEL_PYPI_TOKEN and QUARNEL_AZURE_CLIENT_ID, each
  // trimmed.
  static WheelFeedSettings fromEnvironment();
};

struct InternalWheel {
  std::string project;  // as the lock writes it
  std::string file;     // bare file name
  std::string sha256;   // 64 hex digits when the lock gives the wheel's hash, else empty
};

// The wheels of the lock's "wheels"-registry package blocks, one per block
// (its first name and its first wheel path), in lock order, each file once.
// Errors: "lock wheel %q is not a bare filename", "lock package %q is not a
// plain name", "lock pins more than 64 internal wheels".
[[nodiscard]] base::Result<std::vector<InternalWheel>> internalWheelsFromLock(std::string_view lock);

// Fetches into root/wheels each pinned wheel that is not already there as a
// non-empty regular file that Git does not track and (when the lock gives a
// hash) that matches it; returns how many it fetched. Each wheel reaches its
// path whole (mode 0644, through a temporary ".wheel-*" file and a rename)
// and only when it matches the lock's hash. No wheel or no token: 0 and
// nothing created. The bearer token is sent only over https or to a
// loopback host (and then never through a proxy). All downloads share one
// 300-second deadline. REQUIRES: root is canonical. Errors:
//   "read <lock>: file larger than 8388608 bytes", "internal wheel lock
//   <path> is not a file in the worktree" and the parser's errors
//   "internal wheel feed must be an https URL"
//   "internal wheel directory is unavailable: <cause>" (a link is refused)
//   "internal wheel %s is unreachable: <cause>"
//   "internal wheel %s returned HTTP %d from the platform feed"
//   "internal wheel %s exceeds the size bound"
//   "internal wheel %s does not match the hash its lock pins"
//   and the file system's errors for the temporary file and the rename
[[nodiscard]] base::Result<size_t> materialiseInternalWheels(const base::Context& ctx, const std::string& root,
                                                             const std::string& lockPath,
                                                             const WheelFeedSettings& settings);

}  // namespace runner::dependencies
