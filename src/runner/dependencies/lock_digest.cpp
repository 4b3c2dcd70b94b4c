/*
 * Computes one SHA-256 digest over a set of dependency lock files, to be compared between runs
 * regardless of the order in which the files are declared. The paths are sorted, then each is
 * checked, resolved inside the worktree and fed with its contents into one shared hash. The first
 * file that fails ends the whole computation.
 */
#include "runner/dependencies/lock_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sha256.h"
#include "runner/repositories/git_command.h"

namespace runner::dependencies {
namespace {

base::Result<> hashLockFile(const std::string& worktree, const std::string& path, base::Sha256& sha) {
  if (!safeDependencyWorkspacePath(path))
    return base::fail(base::sprintf("dependency lock path %q escapes the worktree", path));
  const auto unavailable = [&] { return base::fail(base::sprintf("dependency lock file %q is unavailable", path)); };
  const auto resolved = base::realPath(base::filepath::join({worktree, path}));
  // Catches what the text check cannot: a harmless-looking path that leads out of the worktree
  // through a link.
  if (!resolved || !repositories::insideRoots(*resolved, {worktree})) return unavailable();
  auto file = base::openRegularFile(*resolved);
  if (!file) return unavailable();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return unavailable();
  if (static_cast<unsigned long long>(st.st_size) > kLockFileLimit) {
    return base::fail(base::sprintf("dependency lock file %q is too large to verify", path));
  }
  sha.update(path);
  // The NUL marks where the path ends, so path "a" with contents "bc" hashes differently from "ab"
  // with "c". The length is explicit because a bare "\0" would convert to an empty view.
  sha.update(std::string_view("\0", 1));
  char buffer[64 * 1024];
  size_t total = 0;
  // Bounds the read itself, since the file may grow after fstat.
  while (total < kLockFileLimit) {
    const ssize_t n = ::read(file->get(), buffer, std::min(sizeof buffer, kLockFileLimit - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sprintf("dependency lock file %q could not be read", path));
    if (n == 0) break;
    sha.update(std::string_view(buffer, static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool safeDependencyWorkspacePath(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  // Refuses spellings such as a//b or a/../b. In a cleaned relative path ".." can stand only at
  // the front, so the next test is enough.
  if (base::filepath::clean(path) != path) return false;
  if (path == ".." || path.starts_with("../")) return false;
  // Compares the whole first component: .git/config is refused, while .gitignore passes.
  const std::string_view first = path.substr(0, std::min(path.find('/'), path.size()));
  return first != ".git" && first != ".talvendo";
}

base::Result<LockDigest> hashRepositoryLockFiles(const std::string& worktree, std::vector<std::string> paths) {
  if (paths.empty()) return base::fail("repository execution profile declares no dependency lock files");
  // Makes the digest independent of the caller's order; the result carries the paths in this
  // sorted order.
  std::ranges::sort(paths);
  base::Sha256 sha;
  for (const auto& path : paths) TRY(hashLockFile(worktree, path, sha));
  return LockDigest{std::move(paths), "sha256:" + sha.hexDigest()};
}

}  // namespace runner::dependencies
