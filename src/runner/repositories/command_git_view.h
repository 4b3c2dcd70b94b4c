// What a profile command sees of the registered repository so that Git
// works in its linked worktree, and nothing more: the checkout's working
// files, its configuration (remotes, credentials) and the other worktrees
// stay out of its reach.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace runner::repositories {

struct CommandGitView {
  // The worktree's own administrative directory, the common directory's
  // objects and refs (and reftable, where the repository has it), and dir.
  std::vector<std::string> readOnlyRoots;
  // The common directory's packed-refs and shallow, which the view links
  // to: each command is granted those that are there when it starts, so
  // that it reads them as the repository has them then (a "git pack-refs"
  // or "git gc" during the run moves a branch into packed-refs).
  std::vector<std::string> readOnlyFiles;
  // worktreeGitCommandEnvironment's, with GIT_DIR the view's own worktree
  // directory and GIT_COMMON_DIR=dir.
  std::map<std::string, std::string> environment;

  // What a command starting now is granted: readOnlyRoots, and those of
  // readOnlyFiles that are regular files now (never a link, whose target
  // the operator's repository would choose).
  std::vector<std::string> rootsNow() const;
};

// Makes, in dir (an empty directory private to the run, removed with it), a
// common Git directory of its own for the commands of a linked worktree:
// "config" holding only what Git needs to read the repository (its format
// version, its extensions, and how the working tree's file system treats
// modes, links and case), links to the real common directory's objects,
// refs, reftable, packed-refs and shallow (the last two whether or not they
// are there yet), and a worktree directory of its own ("worktree": the
// worktree's HEAD and gitdir copied, its index linked, "commondir" naming
// dir). Nothing of the repository is read whole. An empty view where
// worktreeGitCommandEnvironment gives nothing, or where the common
// directory is not inside repositoryPath. Errors: the file system's and
// "git config" failures of the common configuration.
[[nodiscard]] base::Result<CommandGitView> makeCommandGitView(const base::Context& ctx, std::string_view worktreePath,
                                                              std::string_view repositoryPath, const std::string& dir);
// The same from worktreeGitEnvironment, what worktreeGitCommandEnvironment
// gave for the worktree earlier: a view made while a runtime holds the
// worktree's ".git" aside still finds the worktree's Git directory.
[[nodiscard]] base::Result<CommandGitView> makeCommandGitView(const base::Context& ctx,
                                                              std::map<std::string, std::string> worktreeGitEnvironment,
                                                              std::string_view repositoryPath, const std::string& dir);

}  // namespace runner::repositories
