// Walks and removals of directory trees that someone else shaped (an agent's
// workspace, a repository's checkout): never recursive and holding a few
// descriptors whatever the depth, so a chain thousands of directories deep
// neither overflows the stack nor runs out of descriptors.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

// Walks enter no directory whose relative path is longer than this (16 times
// the kernel's own limit): it bounds what a walk keeps and copies per entry.
inline constexpr size_t kMaxTreePathBytes = 65535;

enum class Visit { Continue, SkipDirectory, Stop };

// What a walk hands its visitor: the entry's relative path, its own status
// (links not followed), its directory's descriptor and its name there.
using TreeVisitor = std::function<Result<Visit>(const std::string& relative, const struct stat& st, int dirFd,
                                                const std::string& name)>;

struct TreeWalk {
  bool stopped = false;    // the visitor answered Stop
  bool truncated = false;  // a directory below the path bound was left out
};

// Visits what lies below dirFd, depth first in byte order of the names, never
// following a link; relative names dirFd ("." or "" for the start of paths).
// Depth costs the names still to visit, never stack or a descriptor per
// level. A walk climbs back by ".." when that is the directory it left; else
// it re-enters from dirFd (beneath it, no link), so a directory swapped for a
// link meanwhile fails instead of leading out. Errors:
// "open <relative>: <reason>", "readdirent ...", "lstat ...", or the
// visitor's.
[[nodiscard]] Result<TreeWalk> walkTree(int dirFd, const std::string& relative, const TreeVisitor& visit);

// The names in the directory dirFd, in byte order. Errors: "open <relative>:
// <reason>", "readdirent <relative>: <reason>".
[[nodiscard]] Result<std::vector<std::string>> directoryNames(int dirFd, const std::string& relative);

// Removes path and everything below it, at any depth, never following a link
// (a link is removed, not its target). A directory that cannot be read is
// made readable first. Missing is success. Errors: "lstat <path>: <reason>",
// "remove <path>: <reason>" (the path given, whatever depth failed).
[[nodiscard]] Result<> removeTree(const std::string& path);

}  // namespace base
