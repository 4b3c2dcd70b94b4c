#include "runnertools/serve_scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/oserror.h"
#include "base/path.h"
#include "base/random.h"
#include "base/tree.h"

namespace runnertools {
namespace {

constexpr std::string_view kPrefix = "serve-";
constexpr std::string_view kLockSuffix = ".lock";

bool lockWithoutWaiting(int fd) {
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}

// The lock file of a new folder, locked, and still at its name: a start
// clearing the folders of gone serves may lock a file before its maker does
// and unlink it, and a folder whose lock file is gone is anyone's to remove.
base::Result<std::pair<std::string, base::UniqueFd>> newLock(const std::string& parent) {
  constexpr int kTries = 8;
  for (int attempt = 0;; ++attempt) {
    const std::string name = std::string(kPrefix) + TRY(base::randomHex(8));
    const std::string path = base::filepath::join({parent, name + std::string(kLockSuffix)});
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::fail(base::pathError("open", path, errno));
    struct stat held {
    }, named{};
    if (lockWithoutWaiting(fd.get()) && ::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return std::pair{base::filepath::join({parent, name}), std::move(fd)};
    }
    if (attempt + 1 >= kTries) return base::fail(base::pathError("lock", path, EAGAIN));
  }
}

// Whether the lock file at path is free (its serve gone); a free one is
// unlinked once what it guarded is removed, by the caller.
bool lockIsFree(const std::string& path, base::UniqueFd& fd) {
  fd = base::UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  return lockWithoutWaiting(fd.get());
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes what gone serves left in parent: a folder (or anything else)
// stays only while a serve holds the lock file of its name.
base::Result<> clearGoneServes(const std::string& parent, const std::string& own) {
  for (const std::string& name : entriesOf(parent)) {
    const std::string path = base::filepath::join({parent, name});
    if (path == own || path == own + std::string(kLockSuffix)) continue;
    const bool isLock = name.ends_with(kLockSuffix);
    const std::string guarded = isLock ? path.substr(0, path.size() - kLockSuffix.size()) : path;
    base::UniqueFd lock;
    if (!lockIsFree(guarded + std::string(kLockSuffix), lock)) continue;
    TRY(base::removeTree(guarded));
    if (lock && ::unlink((guarded + std::string(kLockSuffix)).c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::pathError("remove", guarded + std::string(kLockSuffix), errno));
    }
  }
  return {};
}

}  // namespace

base::Result<ServeScratch> ServeScratch::claim(const std::string& parent) {
  TRY(base::makePrivateDir(parent));
  auto [folder, lock] = TRY(newLock(parent));
  TRY(base::makePrivateDir(folder));
  ServeScratch scratch(std::move(folder), std::move(lock));
  TRY(clearGoneServes(parent, scratch.folder_));
  return scratch;
}

}  // namespace runnertools
