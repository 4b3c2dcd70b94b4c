// The builder's reading of a source's `uv.lock`: the wheels that packages of
// the local registry "wheels" name, each with the distribution name its feed
// path is built from. Only a few line shapes of the TOML are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace runner::environmentbuild {

struct LockedWheel {
  std::string Project;  // normalised distribution name
  std::string File;     // bare wheel file name
  std::string SHA256;   // 64 lower-case hex digits the lock pins; empty when it gives none
};

inline constexpr size_t kMaxLockedWheels = 256;

// The local-registry wheels of lock, in lock order; a file listed again is
// kept once. A wheel's project is its package's normalised name, else the
// normalised part of the file name before its first "-". Errors (plain):
// "lock entry %q is not a plain wheel filename" (the entry redacted, then cut to 80 bytes
// and "…" when longer), "lock entry has no resolvable distribution name",
// "lock entry %q has an unusable hash" (anything but "sha256:" and 64 hex
// digits), "lock entry %q is pinned to two different hashes", "lock declares
// more than 256 private wheels".
[[nodiscard]] base::Result<std::vector<LockedWheel>> parseLocalRegistryWheels(std::string_view lock);

// The name trimmed, lower-cased, every run of "-", "_" and "." made one "-";
// "" unless the result is 1 to 128 of [a-z0-9-] beginning with a letter or
// digit.
std::string normalizeDistribution(std::string_view name);

}  // namespace runner::environmentbuild
