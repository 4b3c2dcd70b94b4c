// VerifyRepositoryLock and ProjectWorkspace of VerifiedManifest.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/tree.h"
#include "runnerenvironment/manifest.h"
#include "runnerenvironment/paths.h"

namespace runnerenvironment {
namespace {

namespace fp = base::filepath;

// The bound is inclusive: 65536 entries pass, one more fails the listing.
constexpr size_t kMaxProjectedChildren = 65536;

// What one call made, removed again unless committed: the last made first,
// each recursively (lstat-based, so links are removed, never followed).
class Undo {
 public:
  Undo() = default;
  // A copy would hold the same paths and, left uncommitted, remove them while the original still
  // counts on them.
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  // A return before commit ends up here. Reverse order matters when a later link was placed inside
  // a directory that an earlier one made. Removal errors are dropped, as a destructor has no
  // result to carry them.
  ~Undo() {
    if (committed_) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)base::removeTree(*it);
  }
  void made(std::string path) { made_.push_back(std::move(path)); }
  void commit() { committed_ = true; }

 private:
  std::vector<std::string> made_;
  bool committed_ = false;
};

// Where one link goes: its parent directory, opened through real
// directories only, so creating the link follows no symbolic link.
struct Destination {
  base::UniqueFd parent;
  std::string name;
  // Serves the messages, the containment check and Undo; the creating calls go through parent and
  // name instead.
  std::string path;
};

base::UniqueFd openDirectoryAt(int dirFd, const std::string& name) {
  // O_NOFOLLOW covers only the last component of a name, so callers pass a single component below
  // an open directory, or the worktree path that is already canonical.
  return base::UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Each ancestor of the destination, from the worktree down, must be a real
// directory inside it; the destination itself must not exist.
base::Result<Destination> projectionDestination(const std::string& worktree, const std::string& path) {
  if (!safeRepositoryRelative(path)) return base::fail("workspace dependency projection path is unsafe");
  base::UniqueFd dir = openDirectoryAt(AT_FDCWD, worktree);
  if (!dir) return base::fail("workspace dependency parent is not a directory");
  const std::string parent = fp::dir(path);
  std::string current = worktree;
  // Takes the parent one component at a time. For "a/b/c" the parent is "a/b": start 0 gives "a",
  // start 2 gives "b", and start 4 exceeds the length 3 and ends the loop. A path without '/' has
  // parent "." and skips the loop, so the worktree itself is the parent.
  for (size_t start = 0; parent != "." && start <= parent.size();) {
    const size_t slash = parent.find('/', start);
    const size_t end = slash == std::string::npos ? parent.size() : slash;
    const std::string component = parent.substr(start, end - start);
    current = fp::join({current, component});
    // The previous directory stays open while openat works relative to it; the assignment replaces
    // it only afterwards.
    dir = openDirectoryAt(dir.get(), component);
    if (!dir) return base::fail("workspace dependency parent is not a directory");
    auto resolved = resolveLinks(current);
    if (!resolved || !within(worktree, *resolved)) {
      return base::fail("workspace dependency parent escapes its worktree");
    }
    start = end + 1;
  }
  Destination destination{std::move(dir), fp::base(path), fp::join({worktree, path})};
  struct stat st {};
  // Not following links makes a dangling link count as existing too. Only ENOENT lets the
  // projection go on; after another error it is unknown whether the name is free.
  if (::fstatat(destination.parent.get(), destination.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::fail("workspace dependency destination already exists");
  }
  if (errno != ENOENT) return base::fail("inspect workspace dependency destination");
  if (!within(worktree, destination.path)) return base::fail("workspace dependency destination escapes its worktree");
  return destination;
}

base::Result<std::vector<std::string>> childNames(const std::string& source) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(source, error);
  if (error) return base::fail("read workspace dependency projection target");
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return base::fail("read workspace dependency projection target");
    names.push_back(it->path().filename().string());
    if (names.size() > kMaxProjectedChildren) return base::fail("workspace dependency projection exceeds its bound");
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this line a partial listing would pass as complete.
  if (error) return base::fail("read workspace dependency projection target");
  // Directory iteration has no specified order; sorting makes the links appear in the same order
  // for the same names.
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<int64_t> linkChildren(const std::string& source, const Destination& destination, Undo& undo) {
  // Listing comes before mkdirat, so an unreadable or oversized source fails with nothing created
  // for this link.
  const auto names = TRY(childNames(source));
  // Reads errno when called, so it must directly follow the call that failed.
  auto failed = [&](std::string_view op) {
    return base::fail(
        base::errorf("create workspace dependency directory: %w", {base::pathError(op, destination.path, errno)}));
  };
  if (::mkdirat(destination.parent.get(), destination.name.c_str(), 0700) != 0) return failed("mkdir");
  // Recorded only once mkdirat has succeeded, so a directory that someone else created first is
  // never removed. From here on a failure removes this directory together with the child links in
  // it, which is why those are not recorded one by one.
  undo.made(destination.path);
  const base::UniqueFd dir = openDirectoryAt(destination.parent.get(), destination.name);
  if (!dir) return failed("open");
  // mkdir honours the umask; the directory is private whatever it is.
  if (::fchmod(dir.get(), 0700) != 0) return failed("chmod");
  for (const auto& name : names) {
    if (::symlinkat(fp::join({source, name}).c_str(), dir.get(), name.c_str()) != 0) {
      return base::fail(base::errorf("create workspace dependency child link: %w",
                                     {base::pathError("symlink", fp::join({destination.path, name}), errno)}));
    }
  }
  return static_cast<int64_t>(names.size());
}

base::Result<WorkspaceProjection> projectLink(const DependencyBundle& bundle, const std::string& worktree,
                                              const WorkspaceLink& link, Undo& undo) {
  // Both ends are settled before anything is created. The destination is checked per link and not
  // for all links up front, because earlier links change the tree: with two links of the same
  // path, the second finds its destination existing and the whole projection is undone.
  const auto destination = TRY(projectionDestination(worktree, link.path));
  const auto source = TRY(bundlePath(bundle.root, link.target));
  // An empty mode means "symlink", and the returned projection carries that effective mode, not
  // the empty string.
  const std::string mode = link.mode.empty() ? "symlink" : link.mode;
  WorkspaceProjection projection{.path = link.path, .mode = mode};
  if (mode == "symlink") {
    if (::symlinkat(source.c_str(), destination.parent.get(), destination.name.c_str()) != 0) {
      return base::fail(
          base::errorf("create workspace dependency link: %w", {base::pathError("symlink", destination.path, errno)}));
    }
    undo.made(destination.path);
  } else if (mode == "link_children") {
    projection.child_count = TRY(linkChildren(source, destination, undo));
  } else {
    return base::fail("workspace dependency projection mode is unsupported");
  }
  return projection;
}

}  // namespace

base::Result<> VerifiedManifest::VerifyRepositoryLock(const std::string& lockDigest,
                                                      const std::string& worktree) const {
  auto it = bundles_.find(lockDigest);
  if (it == bundles_.end()) return base::fail("repository dependency bundle is unavailable");
  const auto& files = it->second.repositoryLockFiles;
  // An empty list has to be an error: the loop below would compare nothing and accept whatever
  // worktree it was given.
  if (files.empty()) return base::fail("repository dependency lock manifest is unavailable");
  auto root = canonicalDirectory(worktree);
  if (!root) return base::fail("repository worktree is unavailable");
  for (const auto& file : files) {
    const auto path = TRY(lockFilePath(*root, file.path));
    struct stat st {};
    // Type and size are compared first, so an obvious mismatch costs no read. fileDigest counts
    // the bytes again, as the file can change between the two calls.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size) {
      return base::fail("repository dependency lock file does not match");
    }
    auto digest = fileDigest(path, file.size);
    if (!digest || *digest != file.digest) return base::fail("repository dependency lock file does not match");
  }
  return {};
}

base::Result<std::vector<WorkspaceProjection>> VerifiedManifest::ProjectWorkspace(const std::string& lockDigest,
                                                                                  const std::string& worktree) const {
  // Has to come first: it fails for an unknown digest, and the dereference of Bundle below relies
  // on that.
  TRY(VerifyRepositoryLock(lockDigest, worktree));
  const DependencyBundle bundle = *Bundle(lockDigest);
  auto root = canonicalDirectory(worktree);
  if (!root) return base::fail("repository worktree is unavailable");
  Undo undo;
  std::vector<WorkspaceProjection> projections;
  for (const auto& link : bundle.workspace_links) projections.push_back(TRY(projectLink(bundle, *root, link, undo)));
  // Reached only when all links are in place; until then a failure on the last link also takes
  // back the first.
  undo.commit();
  return projections;
}

}  // namespace runnerenvironment
