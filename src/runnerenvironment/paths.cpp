/*
 * Path checks in two layers, plus hashing and writing of single files. The lexical predicates look
 * at the string alone and touch no file. The functions that place a path under a root run them
 * first, let realpath follow the links, then test containment on the result, since a path that
 * reads as inside a root can still lead out through a link. Containment compares strings, so the
 * root given to lockFilePath or bundlePath has to be free of links already, which is what
 * canonicalDirectory yields.
 */
#include "runnerenvironment/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/sha256.h"

namespace runnerenvironment {
namespace {

namespace fp = base::filepath;

bool startsWithComponent(std::string_view path, std::string_view name) {
  // The '/' after the name keeps whole components apart: ".git" and ".git/config" match the name
  // ".git", ".gitignore" does not.
  return path == name || (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/');
}

}  // namespace

bool cleanAbsolute(std::string_view path) {
  return fp::isAbs(path) && fp::clean(path) == path && path.find('\0') == std::string_view::npos;
}

bool within(std::string_view root, std::string_view path) {
  auto rel = fp::rel(root, path);
  // Testing for "../" rather than a bare ".." prefix keeps names that begin with two dots: under
  // root "/w", "/w/..data" gives "..data" and is inside, while "/wx" gives "../wx" and is not.
  return rel && *rel != ".." && !rel->starts_with("../");
}

bool safeRepositoryRelative(std::string_view path) {
  if (path.empty() || fp::isAbs(path) || fp::clean(path) != path || path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::string_view reserved : {"..", ".git", ".talvendo"}) {
    if (startsWithComponent(path, reserved)) return false;
  }
  return true;
}

bool safeBundleRelative(std::string_view path) {
  return !path.empty() && !fp::isAbs(path) && fp::clean(path) == path && path.find('\0') == std::string_view::npos &&
         !startsWithComponent(path, "..");
}

base::Result<std::string> resolveLinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return base::fail(base::pathError("lstat", path, errno));
  return std::string(resolved.get());
}

base::Result<std::string> canonicalDirectory(const std::string& path) {
  if (!cleanAbsolute(path)) return base::fail("path must be clean and absolute");
  auto resolved = TRY(resolveLinks(path));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return base::fail(base::pathError("stat", resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("path must be a directory");
  return fp::clean(resolved);
}

base::Result<std::string> canonicalOutputPath(const std::string& path) {
  if (!cleanAbsolute(path) || path == "/")
    return base::fail("runner environment output path must be clean and absolute");
  auto parent = resolveLinks(fp::dir(path));
  struct stat st {};
  if (!parent || ::stat(parent->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("runner environment output directory is unavailable");
  }
  // The last component is joined back unresolved, because the file need not exist yet; a link
  // already at that name is not followed here.
  return fp::join({*parent, fp::base(path)});
}

base::Result<std::string> lockFilePath(const std::string& worktree, const std::string& path) {
  if (!safeRepositoryRelative(path)) return base::fail("repository dependency lock path is unsafe");
  auto resolved = resolveLinks(fp::join({worktree, path}));
  if (!resolved || !within(worktree, *resolved)) {
    return base::fail("repository dependency lock path escapes its worktree");
  }
  return *resolved;
}

base::Result<std::string> bundlePath(const std::string& root, const std::string& target) {
  if (!safeBundleRelative(target)) return base::fail("runner environment dependency bundle path is unsafe");
  auto resolved = TRY(base::wrapped("resolve dependency bundle path", resolveLinks(fp::join({root, target}))));
  if (!within(root, resolved)) return base::fail("runner environment dependency bundle path escapes its root");
  return resolved;
}

base::Result<std::string> fileDigest(const std::string& path, int64_t expectedSize) {
  auto unhashable = [] { return base::fail("file content could not be hashed"); };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unhashable();
  base::Sha256 sha;
  char buf[64 * 1024];
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unhashable();
    if (n == 0) break;
    total += n;
    // Gives up once too many bytes arrive, so a file that keeps growing cannot prolong the loop;
    // one that is too short is caught after it.
    if (total > expectedSize) return unhashable();
    sha.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (!fd.close() || total != expectedSize) return unhashable();
  return "sha256:" + sha.hexDigest();
}

base::Result<> writePublicFile(const std::string& path, std::string_view bytes) {
  TRY(base::atomicPrivateWrite(path, bytes));
  // Setting the mode explicitly leaves the umask no say. If this fails, the new content is already
  // in place.
  if (::chmod(path.c_str(), 0644) != 0) return base::fail(base::pathError("chmod", path, errno));
  return {};
}

}  // namespace runnerenvironment
