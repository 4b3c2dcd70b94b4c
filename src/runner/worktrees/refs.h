// The checks of assignment branch refs in a registered repository, and the
// search for the worktree that has a branch checked out. Git runs through
// the kit's launcher with the worktree profile, sealed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace runner::worktrees {

inline constexpr size_t kMaxRefBytes = 250;

// A full local branch ref ("refs/heads/...", at most 250 bytes) that
// `git check-ref-format` accepts. Coded errors "invalid_git_ref":
// "assignment refs must be bounded full local branch refs" (no cause),
// "assignment contains an invalid Git ref" (Git's error as cause).
[[nodiscard]] base::Result<> checkRef(const base::Context& ctx, std::string_view repositoryPath, std::string_view ref);

// Whether the ref exists (`git show-ref --verify --quiet`, exit 0 or 1).
// Anything else: "git_ref_check_failed", "branch collision check failed".
[[nodiscard]] base::Result<bool> refExists(const base::Context& ctx, std::string_view repositoryPath,
                                           std::string_view ref);

// Whether some worktree of the repository has ref checked out. Coded error
// "git_worktree_list_failed", "local worktree ownership could not be
// inspected".
[[nodiscard]] base::Result<bool> refCheckedOut(const base::Context& ctx, std::string_view repositoryPath,
                                               std::string_view ref);

// The path of the worktree that has branchRef checked out, or empty text.
// The Git error is returned unwrapped.
[[nodiscard]] base::Result<std::string> worktreeHoldingBranch(const base::Context& ctx, std::string_view repositoryPath,
                                                              std::string_view branchRef);

}  // namespace runner::worktrees
