#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"

namespace base {

namespace {

std::string joinRelative(const std::string& dir, const std::string& below) {
  if (dir.empty() || dir == ".") return below;
  return dir + "/" + below;
}

// The directory at below (a relative path, "" for start itself) under
// start, reached without any link and never above start: a name swapped for
// a link since it was listed fails instead of leading out. Resolved in
// pieces so that a path of any depth stays under the kernel's length limit.
Result<UniqueFd> reopenBeneath(int start, const std::string& below, const std::string& relative) {
  constexpr size_t kPiece = 1024;
  UniqueFd dir(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(pathError("open", relative, errno));
  std::string_view rest = below;
  while (!rest.empty()) {
    size_t cut = rest.size();
    if (cut > kPiece) {
      cut = rest.rfind('/', kPiece);
      if (cut == std::string_view::npos || cut == 0) cut = rest.find('/');
      if (cut == std::string_view::npos) cut = rest.size();
    }
    const std::string piece(rest.substr(0, cut));
    rest.remove_prefix(std::min(rest.size(), cut + 1));
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd next(static_cast<int>(::syscall(SYS_openat2, dir.get(), piece.c_str(), &how, sizeof how)));
    if (!next) return fail(pathError("open", relative, errno));
    dir = std::move(next);
  }
  return dir;
}

bool sameFile(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// A directory of the tree being removed, opened without following a link;
// one its owner made unreadable is opened after giving the owner access.
UniqueFd openForRemoval(int parent, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::openat(parent, name.c_str(), kFlags));
  if (!dir && errno == EACCES && ::fchmodat(parent, name.c_str(), 0700, 0) == 0) {
    dir.reset(::openat(parent, name.c_str(), kFlags));
  }
  return dir;
}

}  // namespace

Result<std::vector<std::string>> directoryNames(int dirFd, const std::string& relative) {
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", relative, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(pathError("open", relative, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return fail(pathError("readdirent", relative, readError));
  std::sort(names.begin(), names.end());
  return names;
}

Result<TreeWalk> walkTree(int dirFd, const std::string& relative, const TreeVisitor& visit) {
  struct Frame {
    std::vector<std::string> names;
    size_t next = 0;
    size_t belowBytes = 0;  // the length of `below` while this directory is listed
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct stat start {};
  if (::fstat(dirFd, &start) != 0) return fail(pathError("open", relative, errno));
  TreeWalk walk;
  std::vector<Frame> stack;
  stack.push_back({TRY(directoryNames(dirFd, relative)), 0, 0, start.st_dev, start.st_ino});
  std::string below;  // the directory being listed, under the start
  UniqueFd owned;     // that directory, once below the start
  int current = dirFd;
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      const Frame& parent = stack.back();
      below.resize(parent.belowBytes);
      current = stack.size() == 1 ? dirFd : -1;
      // Back up by "..", kept only when it is the directory listed before.
      UniqueFd up;
      struct stat seen {};
      if (current < 0 && owned) up.reset(::openat(owned.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      owned.reset();
      if (up && ::fstat(up.get(), &seen) == 0 && sameFile(seen, parent.dev, parent.ino)) {
        owned = std::move(up);
        current = owned.get();
      }
      continue;
    }
    Frame& top = stack.back();
    if (current < 0) {
      owned = TRY(reopenBeneath(dirFd, below, joinRelative(relative, below)));
      current = owned.get();
    }
    const std::string name = top.names[top.next++];
    std::string childBelow = below.empty() ? name : below + "/" + name;
    const std::string child = joinRelative(relative, childBelow);
    struct stat st {};
    if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return fail(pathError("lstat", child, errno));
    }
    const Visit action = TRY(visit(child, st, current, name));
    if (action == Visit::Stop) {
      walk.stopped = true;
      return walk;
    }
    if (action == Visit::SkipDirectory || !S_ISDIR(st.st_mode)) continue;
    if (child.size() > kMaxTreePathBytes) {
      walk.truncated = true;
      continue;
    }
    UniqueFd sub(::openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat entered {};
    if (!sub || ::fstat(sub.get(), &entered) != 0) return fail(pathError("open", child, errno));
    auto names = TRY(directoryNames(sub.get(), child));
    stack.push_back({std::move(names), 0, childBelow.size(), entered.st_dev, entered.st_ino});
    below = std::move(childBelow);
    owned = std::move(sub);
    current = owned.get();
  }
  return walk;
}

// Descends into the first directory that is not empty and climbs back by
// "..", checked against the identity seen on the way down: one descriptor
// held, and the names still to remove kept per level.
Result<> removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(pathError("lstat", path, errno));
  }
  const auto removeFailed = [&](int err) { return fail(pathError("remove", path, err)); };
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return removeFailed(errno);
    return {};
  }
  const std::string leaf = filepath::base(path);
  UniqueFd parent(::open(filepath::dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return removeFailed(errno);

  struct Level {
    std::string name;  // in the level above
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  UniqueFd current = openForRemoval(parent.get(), leaf);
  if (!current) return errno == ENOENT ? Result<>() : removeFailed(errno);
  const auto enter = [&](std::string name) -> Result<> {
    struct stat seen {};
    if (::fstat(current.get(), &seen) != 0) return removeFailed(errno);
    auto listed = directoryNames(current.get(), path);
    if (!listed) return fail(errorf("remove %s: %w", path, listed.error()));
    levels.push_back({std::move(name), seen.st_dev, seen.st_ino, std::move(*listed), 0});
    return {};
  };
  TRY(enter(leaf));
  while (true) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (::unlinkat(current.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return removeFailed(errno);
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) return removeFailed(errno);
      UniqueFd child = openForRemoval(current.get(), name);
      if (!child) return removeFailed(errno);
      current = std::move(child);
      TRY(enter(name));
      continue;
    }
    if (levels.size() == 1) break;
    // Back up by "..": it must be the directory this one was entered from.
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat seen {};
    if (!up || ::fstat(up.get(), &seen) != 0) return removeFailed(errno);
    const Level& above = levels[levels.size() - 2];
    if (!sameFile(seen, above.dev, above.ino)) return removeFailed(ESTALE);
    const std::string name = std::move(level.name);
    levels.pop_back();
    current = std::move(up);
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return removeFailed(errno);
  }
  current.reset();
  if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return removeFailed(errno);
  return {};
}

}  // namespace base
