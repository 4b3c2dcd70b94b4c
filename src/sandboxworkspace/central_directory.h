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

// Every central directory entry, in directory order, for the first `bytes`
// bytes of the file open at fd. Fails with a plain error when no
// well-formed end record or directory is found.
[[nodiscard]] base::Result<std::vector<RawEntry>> centralDirectoryEntries(int fd, int64_t bytes);

}  // namespace sandboxworkspace
