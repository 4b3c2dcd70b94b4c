/*
 * Replaces a private file in one step: the bytes go to a temporary file beside the target, are
 * synced and closed, and then renamed over it, so a reader finds either the old content or the
 * new, whole. TempFile owns the descriptor and the name from creation on, so an early return
 * leaves no open descriptor.
 */
#include "runner/worktrees/private_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"

namespace runner::worktrees {
namespace {

// Removes the temporary file unless the rename consumed it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void setFd(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  // Gives up ownership before the explicit close, so the destructor cannot close a number that may
  // since have been reused.
  int release() { return std::exchange(fd_, -1); }
  void commit() { committed_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may be short: if 4 of 10 bytes are taken, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

base::Result<> atomicPrivateWrite(const std::string& target, std::string_view bytes) {
  const std::string dir = base::filepath::dir(target);
  TRY(base::makePrivateDir(dir));
  // The same directory keeps the rename within one file system; mkostemp fills in the X characters
  // in place.
  std::string name = base::filepath::join({dir, ".runner-XXXXXX"});
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(base::pathError("open", name, errno));
  TempFile temp(name);
  temp.setFd(fd);
  // Sets the mode exactly, whatever the umask took away at creation.
  if (::fchmod(temp.fd(), 0600) != 0) return base::fail(base::pathError("chmod", name, errno));
  if (const int err = writeAll(temp.fd(), bytes)) return base::fail(base::pathError("write", name, err));
  // Syncing before the rename keeps the target's name from pointing at unwritten data after a
  // crash.
  if (::fsync(temp.fd()) != 0) return base::fail(base::pathError("sync", name, errno));
  if (::close(temp.release()) != 0) return base::fail(base::pathError("close", name, errno));
  if (::rename(name.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return base::fail(base::errorf("replace private state: %w", base::pathError("rename", name, err)));
  }
  temp.commit();
  return {};
}

}  // namespace runner::worktrees
