// The leased workspace as a directory handle. Commands the agent controls
// run beside the file tools and may swap a directory for a symbolic link at
// any moment, so every path is resolved and opened relative to the root's
// handle with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a check and
// the use that follows act on the same open file, never on a name again.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace runnertools {

// Directory names whose first-element presence makes a workspace path
// private metadata.
inline constexpr std::string_view kPrivateMetadataNames[] = {".git", ".talvendo"};

// True when the first element of a cleaned relative path is a private
// metadata name (".git/config" yes, "sub/.git/config" no).
bool isPrivateRelative(std::string_view relative);

// name inside the relative directory dir, where "." is the root itself.
std::string joinRelative(const std::string& dir, const std::string& name);

// An open file and where it really is: its path relative to the root as the
// kernel reports it after resolution ("." for the root itself).
struct BeneathFile {
  base::UniqueFd fd;
  std::string relative;
};

class WorkspaceRoot {
 public:
  // Opens the directory at path (absolute, already resolved). Errors:
  // "open <path>: <reason>".
  [[nodiscard]] static base::Result<WorkspaceRoot> open(const std::string& path);

  int fd() const { return fd_.get(); }

  // Opens relative (cleaned, never absolute) beneath the root, following
  // symbolic links that stay inside it. flags are open(2) flags; O_CLOEXEC
  // is added. Errors: "open <relative>: <reason>"; a link that leads out of
  // the root (also an absolute link, even one naming a place inside) fails
  // with EXDEV, a missing element with ENOENT.
  [[nodiscard]] base::Result<BeneathFile> openBeneath(std::string_view relative, int flags, mode_t mode = 0) const;

  // The directory that holds relative's last element, opened O_PATH beneath
  // the root (links in the parent followed), and that last element. The
  // element itself is not looked at.
  struct Parent {
    BeneathFile dir;
    std::string name;
  };
  [[nodiscard]] base::Result<Parent> openParent(std::string_view relative) const;

 private:
  WorkspaceRoot(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::UniqueFd fd_;
};

// Reopens an O_PATH descriptor for real I/O (read-only or read-write),
// through the process's own descriptor table: the same file, not the name.
[[nodiscard]] base::Result<base::UniqueFd> reopen(const BeneathFile& file, int flags);

// Replaces name in the directory dirFd with content: a temporary file
// ".talvendo-write-" + random suffix created exclusively in that directory
// with mode 0600, given mode, written, synced, closed and renamed over name,
// all through dirFd. On failure the temporary file is removed and name is
// unchanged. The failing step is the error's text, with the cause kept:
//   "workspace temporary file could not be created"
//   "workspace file mode could not be preserved"
//   "workspace content could not be written"
//   "workspace content could not be synchronized"
//   "workspace temporary file could not be closed"
//   "workspace file could not be replaced atomically"
// The mode is the existing name's nine permission bits, 0600 when it has
// none to read.
[[nodiscard]] base::Result<> replaceFileAt(int dirFd, const std::string& name, std::string_view content);

}  // namespace runnertools
