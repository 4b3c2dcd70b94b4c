/*
 * Links directories of a dependency bundle into a worktree, as a whole or not at all. Both roots
 * are made canonical first, since the containment checks compare resolved paths. Each entry then
 * passes placeLink, which checks and changes nothing, before makeLink touches the disk, and a
 * failure at any entry undoes the links made so far.
 */
#include "runner/dependencies/workspace_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "runner/dependencies/lock_digest.h"
#include "runner/repositories/git_command.h"

namespace runner::dependencies {
namespace {

struct LinkPlacement {
  std::string location;  // worktree/path
  std::string target;    // resolved, inside the bundle
};

base::Result<LinkPlacement> placeLink(const base::Context& ctx, const std::string& worktree, const std::string& root,
                                      const BundleLink& link) {
  if (!safeDependencyWorkspacePath(link.path) || !safeDependencyWorkspacePath(link.target)) {
    return base::fail("dependency workspace link is unsafe");
  }
  const auto target = base::realPath(base::filepath::join({root, link.target}));
  // The text check above cannot see symbolic links inside the bundle; resolving the target first
  // catches one that leads out. A target that does not resolve falls through to the "unavailable"
  // error below.
  if (target && !repositories::insideRoots(*target, {root})) {
    return base::fail("dependency workspace link target escapes its bundle");
  }
  struct stat st {};
  if (!target || ::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("dependency workspace link target is unavailable");
  }
  const std::string location = base::filepath::join({worktree, link.path});
  // The parent is resolved, not the location itself, which may not exist yet. It must already
  // exist, as no directories are created here, and a linked parent may not lead out of the
  // worktree.
  const auto parent = base::realPath(base::filepath::dir(location));
  if (!parent || !repositories::insideRoots(*parent, {worktree})) {
    return base::fail("dependency workspace link parent escapes the worktree");
  }
  // --no-index applies the ignore rules even to a path in the index, and "--" keeps a path
  // starting with "-" from being read as an option.
  if (auto ignored = repositories::runGit(ctx, worktree, {"check-ignore", "--quiet", "--no-index", "--", link.path});
      !ignored) {
    return base::fail(base::errorf("dependency workspace link must be Git-ignored: %w", ignored.error()));
  }
  return LinkPlacement{location, *target};
}

// True when the call made the link; false when an equal one was there.
base::Result<bool> makeLink(const LinkPlacement& placement) {
  // lstat sees a dangling link as an existing entry, so it is reported as pointing elsewhere
  // instead of being treated as absent.
  struct stat st {};
  if (::lstat(placement.location.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::fail(
          base::errorf("inspect dependency workspace link: %w", base::pathError("lstat", placement.location, errno)));
    }
    if (::symlink(placement.target.c_str(), placement.location.c_str()) != 0) {
      return base::fail(
          base::errorf("create dependency workspace link: %w", base::pathError("symlink", placement.location, errno)));
    }
    return true;
  }
  if (!S_ISLNK(st.st_mode)) return base::fail("dependency workspace link path already exists");
  // Compares where the link finally leads, not its stored text, so a relative link to the same
  // directory is accepted.
  if (const auto resolved = base::realPath(placement.location); !resolved || *resolved != placement.target) {
    return base::fail("dependency workspace link points to another target");
  }
  return false;
}

}  // namespace

base::Result<> materializeDependencyWorkspaceLinks(const base::Context& ctx, const std::string& worktree,
                                                   const LinkedBundle& bundle) {
  if (bundle.links.empty()) return {};
  auto canonicalWorktree = repositories::canonicalExistingDir(worktree);
  if (!canonicalWorktree) return base::fail("dependency workspace is unavailable");
  auto root = repositories::canonicalExistingDir(bundle.root);
  if (!root) return base::fail("dependency bundle is unavailable");

  // Holds just the links made by this call; one that was already there must survive the rollback.
  std::vector<std::string> created;
  // The lambda gives TRY a scope of its own: a failure returns from it, not from the function, so
  // the cleanup below still runs.
  auto linked = [&]() -> base::Result<> {
    for (const auto& link : bundle.links) {
      const auto placement = TRY(placeLink(ctx, *canonicalWorktree, *root, link));
      if (TRY(makeLink(placement))) created.push_back(placement.location);
    }
    return {};
  }();
  if (!linked) {
    // Results of unlink are ignored so that the caller gets the error that stopped the linking.
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::unlink(it->c_str());
  }
  return linked;
}

}  // namespace runner::dependencies
