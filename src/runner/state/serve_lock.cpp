#include "runner/state/serve_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"

namespace runner::state {

namespace {

// The holder's pid as it wrote it; empty while it has not yet.
std::string holderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  const std::string_view text = base::trimSpace(std::string_view(buf, static_cast<size_t>(n)));
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(text);
}

}  // namespace

base::Result<ServeLock> ServeLock::acquire(std::string_view dbPath) {
  const std::string db = TRY(base::wrapped("resolve runner state database", base::filepath::abs(dbPath)));
  TRY(base::wrapped("create runner state directory", base::makePrivateDir(base::filepath::dir(db))));
  const std::string path = db + ".lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("open %s: not a regular file", path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(base::pathError("lock", path, errno));
    const std::string pid = holderPid(fd.get());
    if (pid.empty())
      return base::fail(base::errorf("runner state database %s is already served by another process", db));
    return base::fail(base::errorf("runner state database %s is already served by process %s", db, pid));
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0) return base::fail(base::pathError("write", path, errno));
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return base::fail(base::pathError("write", path, errno));
  }
  return ServeLock(path, std::move(fd));
}

}  // namespace runner::state
