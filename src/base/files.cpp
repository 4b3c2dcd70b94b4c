#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/format.h"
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

// The temporary name atomicPrivateWrite gives a write of path; mkostemp
// fills the six X's with letters and digits.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixLength = 6;

std::string tempTemplate(const std::string& dir, const std::string& name) {
  return filepath::join({dir, "." + name + std::string(kTempInfix) + std::string(kTempSuffixLength, 'X')});
}

bool isTempOf(std::string_view entry, const std::string& name) {
  const std::string prefix = "." + name + std::string(kTempInfix);
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kTempSuffixLength) return false;
  entry.remove_prefix(prefix.size());
  return std::all_of(entry.begin(), entry.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

constexpr int kMaxLinks = 40;

// The directory part and the last element of path as written: unlike
// filepath::dir, nothing is cleaned, because ".." after a link climbs from
// where the link leads.
std::pair<std::string, std::string> splitLast(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Result<std::string> readLink(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return fail(pathError("readlink", link, errno));
  if (static_cast<size_t>(n) == target.size()) return fail(pathError("readlink", link, ENAMETOOLONG));
  target.resize(static_cast<size_t>(n));
  return target;
}

Error atStep(RegularFileStep step, const Error& err) {
  return Error::withPayload(err.text(), err.causes(), RegularFileFailure{step});
}

Error tooLarge(const std::string& path, size_t maxBytes) {
  return Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
}

// Reads fd to its end, failing once more than maxBytes arrived; a regular
// file larger than that is refused before any read. Reads go straight into
// the result, the first one a regular file's size and a byte more (to see
// its end): a short file costs one read into one allocation. A size of zero
// (a /proc file) says nothing.
Result<std::string> readAllBounded(int fd, const std::string& path, size_t maxBytes) {
  constexpr size_t kFirstRead = 4096;
  constexpr size_t kLargestRead = 1 << 20;
  size_t want = kFirstRead;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<size_t>(st.st_size) > maxBytes) return fail(tooLarge(path, maxBytes));
    if (st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string content;
  for (;;) {
    const size_t have = content.size();
    // One byte past the bound is enough to know the file is too large.
    const size_t left = maxBytes - have;
    const size_t room = std::min(want, left == SIZE_MAX ? left : left + 1);
    content.resize(have + room);
    const ssize_t n = ::read(fd, content.data() + have, room);
    content.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) return content;
    if (content.size() > maxBytes) return fail(tooLarge(path, maxBytes));
    want = std::min(std::max(want, content.size()), kLargestRead);
  }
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

Result<> UniqueFd::close() {
  if (::close(release()) != 0) return fail(syscallError("close", errno));
  return {};
}

Result<> UniqueFd::close(std::string_view path) {
  if (::close(release()) != 0) return fail(pathError("close", path, errno));
  return {};
}

Result<> atomicPrivateWrite(const std::string& path, std::string_view bytes) {
  return atomicPrivateWrite(path, bytes, PrivateWriteOptions{});
}

Result<> atomicPrivateWrite(const std::string& path, std::string_view bytes, const PrivateWriteOptions& options) {
  const std::string dir = filepath::dir(path);
  if (options.createParents) TRY(makePrivateDir(dir));
  std::string tmpl = options.tempName.empty() ? tempTemplate(dir, filepath::base(path))
                                              : filepath::join({dir, options.tempName});
  // mkostemp creates with O_EXCL and mode 0600 (less under a strict umask).
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  TempFileGuard temp(tmpl);

  if (::fchmod(fd.get(), kPrivateFile) != 0) return fail(pathError("chmod", path, errno));
  TRY(wrapped("write " + path, writeAll(fd.get(), bytes)));
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  TRY(fd.close(path));
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    Error err = pathError("rename", path, errno);
    if (!options.renameFailurePrefix.empty()) err = errorf("%s: %w", options.renameFailurePrefix, err);
    return fail(err);
  }
  temp.commit();
  return syncDirectory(dir);
}

Result<> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError(errno));
    if (n == 0) return fail(osError(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(pathError("realpath", path, errno));
  return std::string(resolved);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  const std::string pattern = filepath::join({parent, std::string(prefix) + "XXXXXX"});
  std::string dir = pattern;  // mkdtemp fills in the suffix even when it fails
  if (::mkdtemp(dir.data()) == nullptr) return fail(pathError("mkdtemp", pattern, errno));
  return dir;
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

Result<UniqueFd> openOwnDirectory(int dirFd, const std::string& name) {
  UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(pathError("open", name, errno));
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return fail(pathError("stat", name, errno));
  if (st.st_uid != ::geteuid()) return fail(pathError("open", name, EPERM));
  return dir;
}

Result<> removeInterruptedWrites(const std::string& path) {
  const std::string dir = filepath::dir(path);
  const std::string name = filepath::base(path);
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
  if (!entries) {
    if (errno == ENOENT) return {};
    return fail(pathError("open", dir, errno));
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!isTempOf(entry->d_name, name)) continue;
    // Only a file a write could have left; a link is never followed.
    struct stat st;
    if (::fstatat(::dirfd(entries.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(entries.get()), entry->d_name, 0) != 0 && errno != ENOENT) {
      return fail(pathError("remove", filepath::join({dir, entry->d_name}), errno));
    }
  }
  return {};
}

Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (links == kMaxLinks) break;
    std::string target = TRY(readLink(current));
    if (!filepath::isAbs(target)) target = splitLast(current).first + "/" + target;
    auto [dir, name] = splitLast(target);
    const std::string realDir = TRY(realPath(dir));
    current = realDir == "/" ? "/" + name : realDir + "/" + name;
  }
  return fail(pathError("open", path, ELOOP));
}

Result<std::string> readFileBounded(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  return readAllBounded(fd.get(), path, maxBytes);
}

Result<UniqueFd> lockFile(const std::string& path) {
  TRY(makePrivateDir(filepath::dir(path)));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(pathError("open", path, errno));
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return fail(pathError("lock", path, errno));
  return fd;
}

Result<UniqueFd> openRegularFile(const std::string& path) {
  const Error notRegular("open " + path + ": not a regular file");
  // Seen first so that a device is not opened at all (opening one can act);
  // a failure here is left to open, which names it.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(atStep(RegularFileStep::NotRegular, notRegular));
  }
  // Non-blocking: a FIFO put in place meanwhile must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(atStep(RegularFileStep::Open, pathError("open", path, errno)));
  if (::fstat(fd.get(), &st) != 0) return fail(atStep(RegularFileStep::Stat, pathError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return fail(atStep(RegularFileStep::NotRegular, notRegular));
  return fd;
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd = TRY(openRegularFile(path));
  auto content = readAllBounded(fd.get(), path, maxBytes);
  if (!content) {
    // Of the two failures only the read error carries an errno.
    const bool large = !errnoOf(content.error());
    return fail(atStep(large ? RegularFileStep::TooLarge : RegularFileStep::Read, content.error()));
  }
  return content;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
