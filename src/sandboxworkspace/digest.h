// Streaming SHA-256 for archives, bundles and downloads that are never held
// whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"

namespace sandboxworkspace {

struct FileDigest {
  std::string sha256;
  int64_t bytes = 0;  // bytes hashed
};

// Hashes fd from its current offset until end of file or maxBytes, whichever
// comes first. Fails with a plain "read: <reason>" error.
[[nodiscard]] base::Result<FileDigest> hashFile(int fd, int64_t maxBytes);

// True for exactly 64 lower-case hexadecimal digits.
bool isSHA256Hex(std::string_view text);

}  // namespace sandboxworkspace
