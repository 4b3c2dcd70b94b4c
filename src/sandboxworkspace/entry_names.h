// The rules for paths named by a sandbox archive or a result package: an
// entry name must be relative, clean and printable, and no element may be a
// reserved metadata directory (".git", ".talvendo") in any letter case.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace sandboxworkspace {

struct CleanedName {
  std::string name;  // "/"-separated, without the trailing slash
  bool directory;    // the name ended in "/"
};

// Refuses with "archive_path_invalid", "archive contains an unsafe path" a
// name that is empty, over 1024 bytes, not UTF-8, holds a NUL, a backslash or
// a character below U+0020 or U+007F, is absolute or drive-prefixed, or whose
// elements (after one trailing "/") are over 64, empty, "." or "..".
[[nodiscard]] base::Result<CleanedName> cleanEntryName(std::string_view name);

// True when any "/"-separated element, lower-cased, is ".git" or ".talvendo".
bool reservedPath(std::string_view name);

}  // namespace sandboxworkspace
