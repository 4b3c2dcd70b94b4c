// While the agent runtime runs, a worktree's ".git" link file is moved out of
// the worktree into the private directory "<worktree>.talvendo-runtime-private"
// beside it (mode 0700, the file named "git-link") and moved back afterwards.
// The layout on disk is the whole state: both operations start from it, so
// an isolation left behind by a killed run is undone by the next one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace runner::worktrees {

// Puts an isolated link back; what protectRuntimeGitMetadata returns.
using RestoreGitMetadata = std::function<base::Result<>()>;

// The private directory beside worktreePath (its text with the suffix).
std::string runtimePrivateDir(const std::string& worktreePath);

// Restores an isolated link (removing an empty directory in its place, the
// mount point a killed Landlock helper leaves); success when nothing is
// isolated. Coded errors
// (the file-system error as cause where there is one):
//   runtime_private_metadata_invalid: "private runtime metadata directory is
//     invalid" (not a 0700 directory), "private runtime Git link is invalid"
//   runtime_private_metadata_collision: "workspace private Git path changed
//     while isolated" (nothing is moved)
//   runtime_private_metadata_unavailable: "private Git metadata could not be
//     restored", "private runtime metadata directory could not be removed"
[[nodiscard]] base::Result<> recoverRuntimeGitMetadata(const std::string& worktreePath);

// The code of every refusal of a worktree's ".git" link that is not the one
// the runner made (here and in checkWorktreeGitLink).
inline constexpr std::string_view kGitLinkInvalid = "worktree_git_link_invalid";
// The most of a ".git" link file read: Git's is one line.
inline constexpr size_t kGitLinkBytes = 64 << 10;

// Recovers a leftover isolation (its error unchanged), then isolates
// worktreePath/.git, which must be a regular file. The restore then reads
// the link back: bytes other than those isolated fail with kGitLinkInvalid
// "restored worktree Git link is not the isolated one". Coded errors:
//   runtime_private_metadata_unavailable: "private Git metadata is
//     unavailable", "private runtime metadata directory could not be created",
//     "private Git metadata could not be isolated"
//   runtime_private_metadata_invalid: "hosted worktree private Git metadata
//     must be a regular link"
//   runtime_private_metadata_collision: "private runtime metadata destination
//     is not empty"
[[nodiscard]] base::Result<RestoreGitMetadata> protectRuntimeGitMetadata(const std::string& worktreePath);

}  // namespace runner::worktrees
