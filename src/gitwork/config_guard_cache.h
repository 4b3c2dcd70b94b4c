// The "-c" guards a repository's configuration calls for (configGuards),
// asked of Git once and kept while the configuration files hold the same
// bytes: the Git tools run many commands against one repository, and a
// query process before each would cost as much as the command itself.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace gitwork {

class ConfigGuardCache {
 public:
  using Query = std::function<base::Result<std::vector<std::string>>()>;

  // The guards query() gives for the configuration in files (every file Git
  // reads for it; a missing one counts as a state too). They come from the
  // cache when each file holds the bytes it held, or is still missing, as
  // when query last succeeded for the same list. A file that cannot be read,
  // or whose text names an include (its target is not watched), sends every
  // call to query. Query errors are returned and not kept. Thread-safe.
  [[nodiscard]] base::Result<std::vector<std::string>> guards(const std::vector<std::string>& files,
                                                              const Query& query);

 private:
  struct Entry {
    std::vector<std::optional<std::string>> contents;
    std::vector<std::string> guards;
  };
  std::mutex mu_;
  std::map<std::vector<std::string>, Entry> entries_;
};

// The process's one cache: the Git tools, the runner's own Git commands and
// the ticket-work commands share it. Under base::localGitSeal the
// repository's files alone decide the answer and one entry serves all; a
// list for base::userGitSeal also names the user's and the system's files,
// so it never collides with one of the former.
ConfigGuardCache& sharedConfigGuardCache();

// The configuration files Git reads for the repository whose Git directory
// is gitDir (absolute) when global and system configuration are off: the
// commondir link, the worktree's own config.worktree and the common config.
std::vector<std::string> repositoryConfigFiles(const std::string& gitDir);

// The system and global configuration files Git reads under
// base::userGitSeal in this process's environment (GIT_CONFIG_NOSYSTEM,
// GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL, HOME, XDG_CONFIG_HOME), exactly, so
// that environments in which Git reads other files never share a cached
// answer; a variable set but empty names no file. nullopt when HOME is not
// an absolute path, as Git would then look elsewhere.
std::optional<std::vector<std::string>> userConfigFiles();

// The Git directory, links resolved, that `git -C dir` works in when dir
// itself holds ".git" (a directory, or a file with an absolute "gitdir: "
// line) that Git accepts as one; with explicitGitDir (a GIT_DIR value) that
// directory, when absolute and accepted. nullopt for every other layout (a
// subdirectory, a bare repository, a relative link, a doubtful HEAD): Git
// would then search on or fail, and a caller must not guess where.
std::optional<std::string> gitDirOf(const std::string& dir, const std::string& explicitGitDir = "");

}  // namespace gitwork
