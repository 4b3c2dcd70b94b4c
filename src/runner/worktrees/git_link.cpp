#include "runner/worktrees/git_link.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runner/worktrees/runtime_git_metadata.h"

namespace runner::worktrees {
namespace {

constexpr std::string_view kGitdirPrefix = "gitdir: ";

// The directory of Git's one-line link file; "" when the content has
// another form. Git drops every CR and LF at the end of the line, so a CR
// kept here would name a path other than the one Git follows: one is
// refused wherever it is.
std::string linkedDir(std::string_view content) {
  if (!content.starts_with(kGitdirPrefix) || !content.ends_with('\n')) return "";
  content.remove_prefix(kGitdirPrefix.size());
  content.remove_suffix(1);
  if (content.empty() || content.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return "";
  return std::string(content);
}

base::Result<> checkLink(const base::Context& ctx, const std::string& worktreePath, std::string_view repositoryPath) {
  const std::string link = base::filepath::join({worktreePath, ".git"});
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    // A worktree without any link (a `git worktree add` cut short) is
    // refused by the marker check, as it always was.
    if (errno == ENOENT) return {};
    return base::fail(base::pathError("lstat", link, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error(link + " is not a link file"));
  // A second name of the file lets whoever holds that name rewrite the link
  // after this check, and would pass the check of Git's record below.
  if (st.st_nlink != 1) return base::fail(base::Error(link + " has more than one hard link"));
  const std::string content = TRY(base::readRegularFile(link, kGitLinkBytes));
  std::string named = linkedDir(content);
  if (named.empty()) return base::fail(base::Error(link + " is not in Git's link form"));
  if (!base::filepath::isAbs(named)) named = base::filepath::join({worktreePath, named});
  const std::string gitdir = TRY(repositories::canonicalExistingDir(named));
  const std::string common =
      TRY(repositories::runGit(ctx, repositoryPath, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  const std::string worktrees = base::filepath::join({TRY(repositories::canonicalExistingDir(common)), "worktrees"});
  if (base::filepath::dir(gitdir) != worktrees) {
    return base::fail(base::Error(gitdir + " is not a worktree directory of " + worktrees));
  }
  // Git's own record of where the worktree is: it names this very link.
  auto back = TRY(base::readRegularFile(base::filepath::join({gitdir, "gitdir"}), kGitLinkBytes));
  const std::string backPath(base::trimSpace(back));
  struct stat recorded {};
  if (::stat(backPath.c_str(), &recorded) != 0 || recorded.st_dev != st.st_dev || recorded.st_ino != st.st_ino) {
    return base::fail(base::Error(gitdir + " belongs to another worktree"));
  }
  return {};
}

}  // namespace

base::Result<> checkWorktreeGitLink(const base::Context& ctx, const std::string& worktreePath,
                                    std::string_view repositoryPath) {
  if (auto checked = checkLink(ctx, worktreePath, repositoryPath); !checked) {
    return base::fail(newDiagnostic(std::string(kGitLinkInvalid),
                                    "worktree Git link does not name its own Git directory in the registered "
                                    "repository",
                                    checked.error()));
  }
  return {};
}

base::Result<> checkCommitInRepository(const base::Context& ctx, std::string_view repositoryPath,
                                       std::string_view oid) {
  auto found = repositories::runGit(ctx, repositoryPath, {"cat-file", "-e", std::string(oid) + "^{commit}"});
  if (!found || oid.empty()) {
    std::optional<base::Error> cause;
    if (!found) cause = found.error();
    return base::fail(newDiagnostic("worktree_head_unknown",
                                    "worktree head is not a commit of the registered "
                                    "repository",
                                    std::move(cause)));
  }
  return {};
}

}  // namespace runner::worktrees
