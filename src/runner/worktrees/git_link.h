// The ".git" link of an assignment worktree checked before the runner's own
// Git follows it: a link file naming the worktree's own administrative
// directory in the registered repository, which names the worktree back.
// Anything else (a link rewritten to the repository's main Git directory, or
// to a Git directory built inside the worktree) would let the worktree's
// content choose what the runner's marker, branch and head checks read.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace runner::worktrees {

// Succeeds when worktreePath/.git is a regular file of one hard link
// holding exactly one "gitdir: <dir>" line (Git's form, no CR in it) whose
// directory, links resolved, is
// <common>/worktrees/<name> of repositoryPath's common Git directory, and
// whose own "gitdir" file names worktreePath/.git. Fails with kGitLinkInvalid
// "worktree Git link does not name its own Git directory in the registered
// repository", the reason as cause. A missing link passes: no Git
// directory of the worktree holds the runner's marker then, and readMarker
// refuses it.
[[nodiscard]] base::Result<> checkWorktreeGitLink(const base::Context& ctx, const std::string& worktreePath,
                                                  std::string_view repositoryPath);

// Succeeds when oid names a commit of the repository at repositoryPath.
// Fails with "worktree_head_unknown" "worktree head is not a commit of the
// registered repository", Git's failure as cause.
[[nodiscard]] base::Result<> checkCommitInRepository(const base::Context& ctx, std::string_view repositoryPath,
                                                     std::string_view oid);

}  // namespace runner::worktrees
