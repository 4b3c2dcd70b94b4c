// Atomic replacement of a private file in the worktree formats: readers see
// the old bytes or the new ones, never a part, and the file is never
// readable by others.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace runner::worktrees {

// base::atomicPrivateWrite with this format's rules: target's directory and
// missing parents are created with mode 0700 (existing ones keep theirs),
// the temporary file beside target is ".runner-<random>", and a failed
// rename reads "replace private state: <rename error>". Other errors are the
// file system's ("mkdir", "open", "chmod", "write", "sync", "close").
[[nodiscard]] inline base::Result<> atomicPrivateWrite(const std::string& target, std::string_view bytes) {
  return base::atomicPrivateWrite(
      target, bytes,
      {.tempName = ".runner-XXXXXX", .createParents = true, .renameFailurePrefix = "replace private state"});
}

}  // namespace runner::worktrees
