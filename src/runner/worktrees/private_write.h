// Atomic replacement of a private file: readers see the old bytes or the new
// ones, never a part, and the file is never readable by others.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace runner::worktrees {

// Creates target's directory and missing parents with mode 0700 (existing
// ones keep theirs), writes bytes to a new ".runner-<random>" file beside
// target with mode 0600, flushes it to stable storage and renames it over
// target. On failure the temporary file is removed. Errors: the file
// system's ("mkdir", "open", "chmod", "write", "sync", "close" of the path),
// "replace private state: <rename error>".
[[nodiscard]] base::Result<> atomicPrivateWrite(const std::string& target, std::string_view bytes);

}  // namespace runner::worktrees
