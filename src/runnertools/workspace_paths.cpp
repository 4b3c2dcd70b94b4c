// The workspace path rules: lexical checks first, then every resolution
// through the root's handle, so what was checked is what gets used.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/path.h"
#include "runnertools/executor.h"

namespace runnertools {

namespace {

// EXDEV is what Linux's openat2 returns when a RESOLVE_BENEATH lookup would leave its starting
// directory.
bool escapes(const base::Error& err) { return base::errnoOf(err) == EXDEV; }

}  // namespace

// Works on the text alone and touches no file, so symlinks are left to the callers. For example
// "a/../b" becomes "b", while "a/../../b" becomes "../b" and is refused.
std::expected<std::string, ToolError> relativePath(std::string_view path, bool rootAllowed) {
  // Comes first because system calls stop at a NUL: "a\0b" would be checked as one name and opened
  // as "a".
  if (path.find('\0') != std::string_view::npos) return toolFailure("path_invalid", "workspace path contains a NUL byte");
  if (path.empty()) {
    if (rootAllowed) return ".";
    return toolFailure("path_invalid", "workspace path is required");
  }
  if (base::filepath::isAbs(path)) return toolFailure("path_outside_workspace", "workspace path must be relative");
  std::string cleaned = base::filepath::clean(path);
  // Also reached by paths that cancel out, such as "a/..", which name the root without being
  // empty.
  if (cleaned == ".") {
    if (rootAllowed) return cleaned;
    return toolFailure("path_invalid", "workspace file path is required");
  }
  // The slash in the prefix matters: "..notes" is an ordinary name and passes.
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return toolFailure("path_outside_workspace", "workspace path escapes the leased root");
  }
  // Tested on the cleaned form, so "." and ".." segments cannot disguise a private name.
  if (isPrivateRelative(cleaned)) return toolFailure("path_private", "workspace private metadata is unavailable");
  return cleaned;
}

std::expected<Executor::ExistingPath, ToolError> Executor::existingPath(std::string_view path, bool rootAllowed) const {
  auto relative = relativePath(path, rootAllowed);
  if (!relative) return std::unexpected(relative.error());
  // O_PATH yields a handle that names the file without opening it for reading or writing.
  auto file = workspace_.openBeneath(*relative, O_PATH);
  if (!file) {
    if (escapes(file.error())) return toolFailure("path_outside_workspace", "workspace symlink escapes the leased root");
    return toolFailure("path_unavailable", "workspace path does not exist", file.error());
  }
  // The second test covers the place actually reached: a link with a harmless name passes the
  // lexical test but may lead to private metadata.
  if (isPrivateRelative(file->relative)) return toolFailure("path_private", "workspace private metadata is unavailable");
  return ExistingPath{std::move(*relative), std::move(*file)};
}

// The target may not exist yet, so the result is an open parent directory plus a final name, not a
// file handle. The `relative` part keeps the path as requested, even where a link redirects the
// write.
std::expected<Executor::WritePath, ToolError> Executor::writePath(std::string_view path) const {
  auto relative = relativePath(path, false);
  if (!relative) return std::unexpected(relative.error());
  auto parent = workspace_.openParent(*relative);
  if (!parent) {
    if (!escapes(parent.error())) {
      return toolFailure("path_unavailable", "workspace destination parent does not exist", parent.error());
    }
    // Only the message depends on whether something is there; nothing is
    // opened through the escaping name.
    struct stat st {};
    if (::lstat(base::filepath::join({root_, *relative}).c_str(), &st) == 0) {
      return toolFailure("path_outside_workspace", "workspace destination is outside the leased root");
    }
    return toolFailure("path_outside_workspace", "workspace destination parent escapes the leased root");
  }
  // Joins the resolved parent with the final name, which catches a linked directory that leads
  // into private metadata.
  if (isPrivateRelative(joinRelative(parent->dir.relative, parent->name))) {
    return toolFailure("path_private", "workspace private metadata is unavailable");
  }

  struct stat target {};
  if (::fstatat(parent->dir.fd.get(), parent->name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is the normal case of creating a new file.
    if (errno == ENOENT) return WritePath{std::move(*relative), std::move(parent->dir), std::move(parent->name)};
    return toolFailure("path_unavailable", "workspace destination could not be inspected",
                  base::pathError("lstat", *relative, errno));
  }
  if (!S_ISLNK(target.st_mode)) {
    // Directories, FIFOs, sockets and devices are refused here; links are handled below.
    if (!S_ISREG(target.st_mode)) return toolFailure("path_invalid", "workspace destination must be a regular file");
    return WritePath{std::move(*relative), std::move(parent->dir), std::move(parent->name)};
  }

  // A link: the write replaces the regular file it leads to, inside the
  // workspace, and leaves the link itself alone.
  auto resolved = workspace_.openBeneath(*relative, O_PATH);
  // A dangling link fails here as well, so writing through a link never creates its missing
  // target.
  if (!resolved) {
    return toolFailure("path_outside_workspace", "workspace destination is outside the leased root", resolved.error());
  }
  if (isPrivateRelative(resolved->relative)) {
    return toolFailure("path_private", "workspace private metadata is unavailable");
  }
  // Refills `target`, which until now described the link, with the file the link led to.
  if (::fstat(resolved->fd.get(), &target) != 0) {
    return toolFailure("path_invalid", "workspace destination must be a regular file",
                  base::pathError("stat", resolved->relative, errno));
  }
  if (!S_ISREG(target.st_mode)) return toolFailure("path_invalid", "workspace destination must be a regular file");
  // If "notes.txt" links to "docs/real.txt", this opens "docs" and the name becomes "real.txt".
  // The caller then replaces that file, and the link keeps pointing at it.
  auto destination = workspace_.openParent(resolved->relative);
  if (!destination) {
    return toolFailure("path_outside_workspace", "workspace destination is outside the leased root", destination.error());
  }
  return WritePath{std::move(*relative), std::move(destination->dir), std::move(destination->name)};
}

}  // namespace runnertools
