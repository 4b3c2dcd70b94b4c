// The digest of a repository's declared lock files, and the rule every
// repository-relative path here must pass before it is joined to a worktree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace runner::dependencies {

// The largest lock file that is hashed; exactly this size passes.
inline constexpr size_t kLockFileLimit = 8 << 20;

// True when path is relative, non-empty, already clean, free of NUL bytes,
// does not climb out ("..", "../x") and does not start at ".git" or
// ".talvendo".
bool safeDependencyWorkspacePath(std::string_view path);

struct LockDigest {
  std::vector<std::string> lockFiles;  // as declared, sorted bytewise (duplicates kept)
  std::string digest;                  // "sha256:<64 hex>"
};

// One SHA-256 over, for each sorted path: the path as declared, one zero
// byte and the file's content. REQUIRES: worktree is canonical. Errors:
//   "repository execution profile declares no dependency lock files"
//   "dependency lock path %q escapes the worktree"
//   "dependency lock file %q is unavailable" (missing, not a regular file,
//       or resolving outside the worktree)
//   "dependency lock file %q is too large to verify"
//   "dependency lock file %q could not be read"
[[nodiscard]] base::Result<LockDigest> hashRepositoryLockFiles(const std::string& worktree,
                                                               std::vector<std::string> paths);

}  // namespace runner::dependencies
