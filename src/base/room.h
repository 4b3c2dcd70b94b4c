// The free room of a file system, checked before work that would be lost
// when a write it needs fails for want of space.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace base {

// Whether the file system holding dir takes minBytes more now: it fails
// when the file system is mounted read-only ("read-only file system") or
// leaves an unprivileged writer less than minBytes ("N bytes left: no space
// left on device"). A file system that cannot be asked passes: the write
// that follows names its own error.
[[nodiscard]] Result<> checkRoom(const std::string& dir, uint64_t minBytes);

}  // namespace base
