// Files that hold secrets and state: written atomically and privately (a
// reader sees the old content or the new, never a mix, and never a moment
// when others could read it), private directories, bounded reads, and an
// owner for file descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Owns a file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes the owned descriptor (errors ignored) and owns fd instead.
  void reset(int fd = -1);
  // Closes the owned descriptor now, where a failed close means lost data
  // (a written file). Owns nothing after, even on failure. Fails with
  // syscallError("close", errno), or pathError("close", path, errno).
  [[nodiscard]] Result<> close();
  [[nodiscard]] Result<> close(std::string_view path);

 private:
  int fd_ = -1;
};

// Replaces path with bytes, mode 0600 whatever the umask. The bytes go to a
// new file beside path (created exclusively with mode 0600 before any byte is
// written), which is synced and renamed over path; the directory is synced
// after. On any failure path keeps its old content and the temporary file is
// removed. Errors read "<op> <path>: <reason>" with the target's path.
[[nodiscard]] Result<> atomicPrivateWrite(const std::string& path, std::string_view bytes);

// How a caller's format names the temporary file and words a failure.
struct PrivateWriteOptions {
  // The temporary file's name beside path, six trailing X's replaced by
  // letters and digits; empty: ".<base>.tmp-XXXXXX", the form that
  // removeInterruptedWrites knows.
  std::string tempName;
  // Missing parent directories are created with mode 0700 first.
  bool createParents = false;
  // Non-empty: a failed rename reads "<prefix>: rename <path>: <reason>".
  std::string renameFailurePrefix;
};
[[nodiscard]] Result<> atomicPrivateWrite(const std::string& path, std::string_view bytes,
                                          const PrivateWriteOptions& options);

// Removes the temporary files that atomicPrivateWrite(path, ...) leaves
// beside path when the process stops between creating and renaming one
// (".<base>.tmp-" and six letters or digits); nothing else is touched, and a
// missing directory is no error. REQUIRES: no other process is writing path
// at the time. Errors: "open <dir>: <reason>", "remove <file>: <reason>".
[[nodiscard]] Result<> removeInterruptedWrites(const std::string& path);

// The path that opening path reaches when its last element is a symbolic
// link: each link is read and its target taken from the link's resolved
// directory (at most 40 links). The final file need not exist, so a dangling
// link gives the file that creating through it would make. path itself when
// it is no link or cannot be examined. Errors: "readlink <link>: <reason>",
// "realpath <dir>: <reason>", "open <path>: too many levels of symbolic links".
[[nodiscard]] Result<std::string> followLinks(const std::string& path);

// Writes all of bytes to fd, resuming after short and interrupted writes.
// Errors: osError of the failing write (errnoOf() gives its errno); a write
// that takes no byte fails with EIO. Callers add the object:
// base::wrapped("write " + path, base::writeAll(fd, bytes)).
[[nodiscard]] Result<> writeAll(int fd, std::string_view bytes);

// The absolute form of path with every symbolic link resolved and "." and
// ".." removed; path must exist. Errors: "realpath <path>: <reason>"
// (isNotExist() true for a missing path or a dangling link).
[[nodiscard]] Result<std::string> realPath(const std::string& path);

// Creates path and any missing parents, each new directory with mode 0700
// whatever the umask; existing directories are left as they are. Fails with
// "mkdir <path>: not a directory" when path (or a parent) is a file.
[[nodiscard]] Result<> makePrivateDir(const std::string& path);

// A new directory in parent named prefix and six random letters or digits,
// made with mode 0700 less the umask (callers that need 0700 exactly set it
// as their own step); its path. Errors: "mkdtemp <parent>/<prefix>XXXXXX: <reason>".
[[nodiscard]] Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix);

// The directory name under dirFd (AT_FDCWD: name is a path), opened without
// following a link at name, when this process's effective user owns it: the
// one test before a directory is made private and used, since a directory at
// a predictable name may be another account's, or a link to one. Errors:
// "open <name>: <reason>" (a link: "too many levels of symbolic links"; not
// a directory), "open <name>: operation not permitted" (another owner).
[[nodiscard]] Result<UniqueFd> openOwnDirectory(int dirFd, const std::string& name);

// The whole content of path. Fails with "read <path>: file larger than N
// bytes" past maxBytes; a missing file fails with isNotExist() true.
[[nodiscard]] Result<std::string> readFileBounded(const std::string& path, size_t maxBytes);

// Which step of openRegularFile or readRegularFile failed: the payload of
// every error they return, for callers that word each case themselves.
enum class RegularFileStep { Open, Stat, NotRegular, TooLarge, Read };
struct RegularFileFailure {
  RegularFileStep step;
};

// The regular file at path (symbolic links followed), opened read-only and
// without blocking: a FIFO, device or directory at path is refused, and is
// not even opened when it is seen beforehand. Errors: "open <path>:
// <reason>" (isNotExist() true for a missing file), "stat <path>: <reason>",
// "open <path>: not a regular file".
[[nodiscard]] Result<UniqueFd> openRegularFile(const std::string& path);

// An exclusive lock on the lock file at path (made 0600 in its private
// directory when missing, never through a symbolic link), held until the
// descriptor closes; a process that dies releases it too. Waits for another
// holder. Errors: "open <path>: <reason>", "lock <path>: <reason>".
[[nodiscard]] Result<UniqueFd> lockFile(const std::string& path);

// The whole content of the regular file at path, opened as openRegularFile
// opens it and read up to maxBytes. Errors: those of openRegularFile,
// "read <path>: file larger than N bytes", "read <path>: <reason>".
[[nodiscard]] Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// True when path names an existing file or directory (symlinks followed).
// Any failure to tell, a permission error included, counts as absent.
bool fileExists(const std::string& path);

}  // namespace base
