// Real Git repositories for tests: made with the real `git` in a directory
// the test owns, with a fixed identity and no user or system configuration.
#pragma once

#include <string>
#include <vector>

#include "testkit/scoped_env.h"

namespace testkit {

// Runs `git -C dir args...` with the test identity and without the user's
// and the system's configuration; a failure fails the current test. Returns
// standard output.
std::string runGitIn(const std::string& dir, const std::vector<std::string>& args);

class GitRepo {
 public:
  // `git init` of dir (created when missing) on branch "main".
  explicit GitRepo(std::string dir, const std::string& objectFormat = "sha1");

  const std::string& dir() const { return dir_; }
  std::string git(const std::vector<std::string>& args) const { return runGitIn(dir_, args); }

  // Writes path (relative to the worktree), stages it and commits; returns
  // the new commit's object id.
  std::string commitFile(const std::string& path, const std::string& content, const std::string& message = "change");
  std::string head() const;

  // `git worktree add -b branch <path>`; returns path.
  std::string addWorktree(const std::string& path, const std::string& branch) const;

  // Arms the programs an agent could name in the repository's configuration,
  // each of which creates its own marker file in markerDir when run: the
  // fsmonitor hook (core.fsmonitor), every hook (core.hooksPath, including
  // post-checkout), and a clean and smudge filter on every file. Returns the
  // marker paths. Call after the last commit the test makes itself.
  std::vector<std::string> armMarkerPrograms(const std::string& markerDir) const;

  // What an agent can plant in a worktree of a repository with a submodule:
  // at path, a repository of its own whose HEAD is the recorded submodule
  // commit, with marker programs armed in its own configuration
  // (armMarkerPrograms) and a file Git must re-read through the filter; and
  // a .gitmodules entry asking Git to look into it ("ignore = none"). The
  // submodule and .gitmodules are committed here first. Returns the markers;
  // a plain `git status` of this repository runs the filter.
  std::vector<std::string> plantNestedRepository(const std::string& path, const std::string& markerDir);

 private:
  std::string dir_;
};

// For one scope, this process's environment points Git at decoy: GIT_DIR and
// GIT_WORK_TREE name it, and its configuration is the user's configuration
// too (GIT_CONFIG_GLOBAL). A command that seals Git's environment still
// works on the repository it names; one that passes ours on works on decoy.
class DecoyGitEnvironment {
 public:
  explicit DecoyGitEnvironment(const GitRepo& decoy)
      : env_({{"GIT_DIR", decoy.dir() + "/.git"},
              {"GIT_WORK_TREE", decoy.dir()},
              {"GIT_CONFIG_GLOBAL", decoy.dir() + "/.git/config"}}) {}

 private:
  ScopedEnv env_;
};

}  // namespace testkit
