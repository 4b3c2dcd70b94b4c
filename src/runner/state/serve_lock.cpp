#include "runner/state/serve_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"
#include "runner/state/database_file.h"

namespace runner::state {

namespace {

bool isDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The holder's pid as it wrote it; empty while it has not yet.
std::string holderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  const std::string_view text = base::trimSpace(std::string_view(buf, static_cast<size_t>(n)));
  return isDecimal(text) ? std::string(text) : "";
}

// The pid of the process holding a whole-file lock on fd's file, as the
// kernel lists it ("1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode>
// 0 EOF", major and minor in hex); empty when it is not listed, or not as
// this process sees pids.
std::string flockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && access == "WRITE" && where == file && isDecimal(pid) && pid != "0") return pid;
  }
  return "";
}

base::Error alreadyServed(const std::string& db, const std::string& pid) {
  if (pid.empty()) return base::errorf("runner state database %s is already served by another process", db);
  return base::errorf("runner state database %s is already served by process %s", db, pid);
}

// The lock file beside the database path, locked and not yet written.
base::Result<base::UniqueFd> lockBeside(const std::string& db, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("open %s: not a regular file", path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(base::pathError("lock", path, errno));
    return base::fail(alreadyServed(db, holderPid(fd.get())));
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  return fd;
}

// The database file itself, locked. flock's lock belongs to this open file
// and so stays out of SQLite's way: SQLite's record locks on the same file
// neither conflict with it nor go with it.
base::Result<base::UniqueFd> lockDatabase(const std::string& db) {
  base::UniqueFd fd = TRY(base::wrapped("open runner state database", openDatabaseFile(db)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(base::pathError("lock", db, errno));
    return base::fail(alreadyServed(db, flockHolder(fd.get())));
  }
  return fd;
}

}  // namespace

base::Result<ServeLock> ServeLock::acquire(std::string_view dbPath) {
  const std::string db = TRY(base::wrapped("resolve runner state database", base::filepath::abs(dbPath)));
  TRY(base::wrapped("create runner state directory", base::makePrivateDir(base::filepath::dir(db))));
  const std::string path = db + ".lock";
  base::UniqueFd fd = TRY(lockBeside(db, path));
  base::UniqueFd dbFd = TRY(lockDatabase(db));
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0) return base::fail(base::pathError("write", path, errno));
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return base::fail(base::pathError("write", path, errno));
  }
  return ServeLock(db, std::move(fd), std::move(dbFd));
}

base::Result<> ServeLock::check() const {
  const base::Error moved = base::errorf("runner state database %s no longer leads to the served file", db_);
  struct stat now {};
  if (::stat(db_.c_str(), &now) != 0) return base::fail(base::errorf("%w: %w", moved, base::osError(errno)));
  struct stat held {};
  if (::fstat(dbFd_.get(), &held) != 0) return base::fail(base::errorf("%w: %w", moved, base::osError(errno)));
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) return base::fail(moved);
  return {};
}

}  // namespace runner::state
