/*
 * Opens files and directories below one root handle and replaces a file's content by rename.
 * openBeneath lets the kernel resolve a name, then asks where the resulting descriptor really is
 * and keeps that as the relative path; openParent builds on it and splits off the last element. A
 * descriptor opened with O_PATH goes through reopen before it can be read or written, while
 * replaceFileAt takes a directory descriptor and a bare name, the pair openParent yields. The
 * stored root path must stay the root's true location, because every result is measured against
 * it.
 */
#include "runnertools/workspace_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/oserror.h"
#include "base/random.h"
#include "base/path.h"

namespace runnertools {

namespace {

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the kernel says an open file is, as an absolute path.
base::Result<std::string> realLocation(int fd) {
  const std::string link = descriptorPath(fd);
  std::array<char, 4097> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return base::fail(base::pathError("readlink", link, errno));
  // readlink cuts a long target short without an error and adds no terminator, so a completely
  // filled buffer may hold a partial path and is refused. Up to 4096 bytes are accepted.
  if (static_cast<size_t>(n) >= buffer.size()) return base::fail(base::pathError("readlink", link, ENAMETOOLONG));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string randomSuffix() {
  if (auto suffix = base::randomHex(8)) return *suffix;
  // Exclusive creation still refuses a clash; the counter only varies it.
  static unsigned counter = 0;
  return "0000000000000000" + std::to_string(++counter);
}

// Gives a failed step its fixed text and wraps the errno as the cause. Callers pass errno directly
// in the return statement, before cleanup calls can overwrite it.
base::Result<> step(std::string_view text, int errnum) {
  return base::fail(base::Error::wrap(std::string(text), {base::osError(errnum)}));
}

}  // namespace

std::string joinRelative(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

bool isPrivateRelative(std::string_view relative) {
  const std::string_view first = relative.substr(0, relative.find('/'));
  for (std::string_view name : kPrivateMetadataNames) {
    if (first == name) return true;
  }
  return false;
}

base::Result<WorkspaceRoot> WorkspaceRoot::open(const std::string& path) {
  // O_PATH is enough because the handle only anchors later lookups; the directory itself is not
  // read through it.
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  return WorkspaceRoot(path, std::move(fd));
}

base::Result<BeneathFile> WorkspaceRoot::openBeneath(std::string_view relative, int flags, mode_t mode) const {
  const std::string name(relative.empty() ? "." : relative);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2, unlike open, refuses a nonzero mode when the flags create nothing, so a mode passed
  // without need is dropped here.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // With RESOLVE_BENEATH the kernel reports EAGAIN when a concurrent rename or mount keeps it from
  // proving that a ".." stayed inside; the lookup is simply tried again.
  do {
    fd = ::syscall(SYS_openat2, fd_.get(), name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) return base::fail(base::pathError("open", name, errno));
  // The descriptor gets its owner before the next step that can fail, so the early returns below
  // close it.
  BeneathFile file{base::UniqueFd(static_cast<int>(fd)), ""};
  const std::string where = TRY(realLocation(file.fd.get()));
  auto relativeForm = base::filepath::rel(path_, where);
  // The root may itself have been moved; then nothing below it is trusted.
  if (!relativeForm || *relativeForm == ".." || relativeForm->starts_with("../")) {
    return base::fail(base::pathError("open", name, EXDEV));
  }
  file.relative = std::move(*relativeForm);
  return file;
}

base::Result<WorkspaceRoot::Parent> WorkspaceRoot::openParent(std::string_view relative) const {
  Parent parent{TRY(openBeneath(base::filepath::dir(relative), O_PATH | O_DIRECTORY)), base::filepath::base(relative)};
  return parent;
}

base::Result<base::UniqueFd> reopen(const BeneathFile& file, int flags) {
  const std::string link = descriptorPath(file.fd.get());
  base::UniqueFd fd(::open(link.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::fail(base::pathError("open", file.relative, errno));
  return fd;
}

base::Result<> replaceFileAt(int dirFd, const std::string& name, std::string_view content) {
  mode_t mode = 0600;
  struct stat existing {};
  // Flag 0 follows a symbolic link, so the mode comes from the link's target, whereas the rename
  // below replaces the link itself. The mask drops the set-id and sticky bits.
  if (::fstatat(dirFd, name.c_str(), &existing, 0) == 0) mode = existing.st_mode & 0777;

  const std::string temporary = ".talvendo-write-" + randomSuffix();
  base::UniqueFd fd(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return step("workspace temporary file could not be created", errno);

  auto written = [&]() -> base::Result<> {
    // The mode given at creation is narrowed by the umask; fchmod is not, so the bits arrive
    // exactly.
    if (::fchmod(fd.get(), mode) != 0) return step("workspace file mode could not be preserved", errno);
    // write may accept only part of the data, so the loop continues from the first byte not yet
    // taken.
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return step("workspace content could not be written", errno);
      done += static_cast<size_t>(n);
    }
    // The content must be on disk before the rename; otherwise a crash could leave the name
    // pointing at an incomplete file.
    if (::fsync(fd.get()) != 0) return step("workspace content could not be synchronized", errno);
    if (auto closed = fd.close(); !closed) {
      return step("workspace temporary file could not be closed", base::errnoOf(closed.error()).value_or(EIO));
    }
    if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
      return step("workspace file could not be replaced atomically", errno);
    }
    return {};
  }();
  if (!written) {
    fd.reset();
    ::unlinkat(dirFd, temporary.c_str(), 0);
  }
  return written;
}

}  // namespace runnertools
