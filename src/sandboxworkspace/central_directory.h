// The raw entry names of a ZIP central directory. The ZIP reader hands names
// out as C strings with any NUL byte turned into a space, which would make an
// unsafe name look safe; the raw bytes are what the name rules judge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace sandboxworkspace {

struct RawEntry {
  std::string name;
  // A Unicode-path extra field names something other than `name` (or is
  // malformed): readers disagree on which name wins, so neither is trusted.
  bool conflictingUnicodePath = false;
};

struct CentralDirectory {
  std::vector<RawEntry> entries;  // in directory order, at most maxEntries
  // The end record declares more than maxEntries, or a record follows the
  // maxEntries-th: the reading stopped there.
  bool pastBound = false;
};

// The central directory entries of the first `bytes` bytes of the file open
// at fd, read record by record up to the first one past maxEntries. Fails
// with a plain error when no well-formed end record or directory is found.
[[nodiscard]] base::Result<CentralDirectory> centralDirectoryEntries(int fd, int64_t bytes, uint64_t maxEntries);

}  // namespace sandboxworkspace
