// The runner's shared helpers for local Git work: one bounded `git` command,
// the canonical form of an existing directory, the lexical containment test
// over canonical roots, and the Git variables that pin a linked worktree's
// commands to its own Git directory.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace runner::repositories {

// The most combined output one local Git command may print.
inline constexpr size_t kGitOutputLimit = 1 << 20;

// Runs `git -C <dir> <guards> <args...>` (no shell, no standard input)
// through the kit's launcher: the base::kGitWorktree profile, whose guards
// keep Git from starting any program the repository's configuration names,
// plus the filter drivers and transports that dir's configuration names
// (asked of `git config` first and again only when a configuration file
// changed), in base::localGitSeal()'s environment, so no inherited variable
// (GIT_DIR, GIT_CONFIG_PARAMETERS...) and no user or system configuration
// steers it. `git` is looked up as runProcess looks up every program. The
// context's end kills the child. Returns the combined standard output and
// error, surrounding white space trimmed. Errors are plain, never with
// partial output:
//   "git command failed: <cause>"  (not started, non-zero exit, killed; the
//                                   cause is kept, e.g. "exit status 128")
//   "git output exceeded local bound"  (more than kGitOutputLimit bytes)
[[nodiscard]] base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir,
                                               const std::vector<std::string>& args);

// As runGit, with extraEnv set in Git's environment after the seal: e.g. a
// temporary GIT_INDEX_FILE for building a commit without touching the
// worktree's own index.
[[nodiscard]] base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& extraEnv);

// Held while a Git command reads or changes the worktree list of one
// repository (its common Git directory, links resolved): Git fails now and
// then when one process adds a worktree while another adds, lists, prunes or
// removes ("failed to read .git/worktrees/<id>/commondir"), so this process
// runs them one at a time. Released on destruction.
class WorktreeListLock {
 public:
  WorktreeListLock() = default;
  WorktreeListLock(WorktreeListLock&&) noexcept = default;
  // Not assignable: the old mutex could go before the lock on it.
  WorktreeListLock& operator=(WorktreeListLock&&) = delete;

 private:
  friend base::Result<WorktreeListLock> lockWorktreeList(const base::Context&, std::string_view);
  std::shared_ptr<std::timed_mutex> mu_;
  std::unique_lock<std::timed_mutex> held_;
};

// Waits for the lock of the repository at dir; fails with ctx's error when
// ctx ends first. A directory whose common Git directory Git cannot name is
// locked under its own resolved path.
[[nodiscard]] base::Result<WorktreeListLock> lockWorktreeList(const base::Context& ctx, std::string_view dir);

// runGit of `git worktree <args...>` under the repository's lock.
[[nodiscard]] base::Result<std::string> runWorktreeGit(const base::Context& ctx, std::string_view dir,
                                                       const std::vector<std::string>& args);

// The absolute, link-free, clean form of an existing directory (relative
// paths against the working directory). Fails with "empty path" for an empty
// or blank path, with the file system's own error (isNotExist() for a missing
// path or broken link, isPermission() for a denied one), or with "path is not
// a directory".
[[nodiscard]] base::Result<std::string> canonicalExistingDir(std::string_view path);

// Whether path equals or lies below one of roots. Lexical only: pass
// canonical paths, so that no link can lead out.
bool insideRoots(std::string_view path, const std::vector<std::string>& roots);

// For a linked worktree whose ".git" is a regular file naming (by an absolute
// "gitdir:" line) an existing directory that, links resolved, lies inside
// repositoryPath: GIT_OPTIONAL_LOCKS=0, GIT_DIR=<that directory, resolved>
// and GIT_WORK_TREE=<worktreePath as given>. Otherwise (main worktree, no or
// unreadable link file, relative or foreign gitdir, empty repositoryPath) an
// empty map.
std::map<std::string, std::string> worktreeGitCommandEnvironment(std::string_view worktreePath,
                                                                 std::string_view repositoryPath);

}  // namespace runner::repositories
