// VerifyRepositoryLock and ProjectWorkspace of VerifiedManifest.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "runnerenvironment/manifest.h"
#include "runnerenvironment/paths.h"

namespace runnerenvironment {
namespace {

namespace fp = base::filepath;

constexpr size_t kMaxProjectedChildren = 65536;

// What one call made, removed again unless committed: the last made first,
// each recursively (lstat-based, so links are removed, never followed).
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (committed_) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ignored;
      std::filesystem::remove_all(*it, ignored);
    }
  }
  void made(std::string path) { made_.push_back(std::move(path)); }
  void commit() { committed_ = true; }

 private:
  std::vector<std::string> made_;
  bool committed_ = false;
};

// Each ancestor of the destination, from the worktree down, must be a real
// directory inside it; the destination itself must not exist.
base::Result<std::string> projectionDestination(const std::string& worktree, const std::string& path) {
  if (!safeRepositoryRelative(path)) return base::fail("workspace dependency projection path is unsafe");
  const std::string parent = fp::dir(path);
  if (parent != ".") {
    std::string current = worktree;
    size_t start = 0;
    while (start <= parent.size()) {
      const size_t slash = parent.find('/', start);
      const size_t end = slash == std::string::npos ? parent.size() : slash;
      current = fp::join({current, parent.substr(start, end - start)});
      struct stat st {};
      if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::fail("workspace dependency parent is not a directory");
      }
      auto resolved = resolveLinks(current);
      if (!resolved || !within(worktree, *resolved))
        return base::fail("workspace dependency parent escapes its worktree");
      start = end + 1;
    }
  }
  const std::string destination = fp::join({worktree, path});
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) return base::fail("workspace dependency destination already exists");
  if (errno != ENOENT) return base::fail("inspect workspace dependency destination");
  if (!within(worktree, destination)) return base::fail("workspace dependency destination escapes its worktree");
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
  if (error) return base::fail("read workspace dependency projection target");
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<int64_t> linkChildren(const std::string& source, const std::string& destination, Undo& undo) {
  const auto names = TRY(childNames(source));
  if (::mkdir(destination.c_str(), 0700) != 0) {
    return base::fail(
        base::errorf("create workspace dependency directory: %w", {base::pathError("mkdir", destination, errno)}));
  }
  undo.made(destination);
  // mkdir honours the umask; the directory is private whatever it is.
  if (::chmod(destination.c_str(), 0700) != 0) {
    return base::fail(
        base::errorf("create workspace dependency directory: %w", {base::pathError("chmod", destination, errno)}));
  }
  for (const auto& name : names) {
    const std::string link = fp::join({destination, name});
    if (::symlink(fp::join({source, name}).c_str(), link.c_str()) != 0) {
      return base::fail(
          base::errorf("create workspace dependency child link: %w", {base::pathError("symlink", link, errno)}));
    }
  }
  return static_cast<int64_t>(names.size());
}

base::Result<WorkspaceProjection> projectLink(const DependencyBundle& bundle, const std::string& worktree,
                                              const WorkspaceLink& link, Undo& undo) {
  const auto destination = TRY(projectionDestination(worktree, link.path));
  const auto source = TRY(bundlePath(bundle.root, link.target));
  const std::string mode = link.mode.empty() ? "symlink" : link.mode;
  WorkspaceProjection projection{.path = link.path, .mode = mode};
  if (mode == "symlink") {
    if (::symlink(source.c_str(), destination.c_str()) != 0) {
      return base::fail(
          base::errorf("create workspace dependency link: %w", {base::pathError("symlink", destination, errno)}));
    }
    undo.made(destination);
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
  if (files.empty()) return base::fail("repository dependency lock manifest is unavailable");
  auto root = canonicalDirectory(worktree);
  if (!root) return base::fail("repository worktree is unavailable");
  for (const auto& file : files) {
    const auto path = TRY(lockFilePath(*root, file.path));
    struct stat st {};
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
  TRY(VerifyRepositoryLock(lockDigest, worktree));
  const DependencyBundle bundle = *Bundle(lockDigest);
  auto root = canonicalDirectory(worktree);
  if (!root) return base::fail("repository worktree is unavailable");
  Undo undo;
  std::vector<WorkspaceProjection> projections;
  for (const auto& link : bundle.workspace_links) projections.push_back(TRY(projectLink(bundle, *root, link, undo)));
  undo.commit();
  return projections;
}

}  // namespace runnerenvironment
