#include "base/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/path.h"

namespace base {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes the rename durable. Some file systems refuse fsync on a directory
// (EINVAL); the rename itself has happened then, so that is not a failure.
Result<> syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(pathError("sync", dir, errno));
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // A close error cannot be acted on here; callers that care close explicitly.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> atomicPrivateWrite(const std::string& path, std::string_view bytes) {
  const std::string dir = filepath::dir(path);
  std::string tmpl = filepath::join({dir, "." + filepath::base(path) + ".tmp-XXXXXX"});
  // mkostemp creates with O_EXCL and mode 0600 (less under a strict umask).
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  TempFileGuard temp(tmpl);

  if (::fchmod(fd.get(), kPrivateFile) != 0) return fail(pathError("chmod", path, errno));
  if (int err = writeAll(fd.get(), bytes)) return fail(pathError("write", path, err));
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  if (::close(fd.release()) != 0) return fail(pathError("close", path, errno));
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return fail(pathError("rename", path, errno));
  }
  temp.commit();
  return syncDirectory(dir);
}

Result<> makePrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }

  // Create the parent first: skip trailing slashes, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) TRY(makePrivateDir(path.substr(0, start - 1)));

  if (::mkdir(path.c_str(), kPrivateDir) != 0) {
    int err = errno;
    // Someone else made it meanwhile, or path ends in "/." and so on.
    if (isDirectory(path)) return {};
    return fail(pathError("mkdir", path, err));
  }
  // The umask may have removed bits; a private directory is exactly 0700.
  if (::chmod(path.c_str(), kPrivateDir) != 0) return fail(pathError("chmod", path, errno));
  return {};
}

Result<std::string> readFileBounded(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  auto tooLarge = [&] {
    return Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
  };

  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<size_t>(st.st_size) > maxBytes) return fail(tooLarge());
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > maxBytes) return fail(tooLarge());
    content.append(buf, static_cast<size_t>(n));
  }
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
