// The state database's file opened as SQLite reaches it, for the code that
// must know which file that is before SQLite opens it: the store's checks
// and the serve lock.
#pragma once

#include <string>

#include "base/files.h"
#include "base/result.h"

namespace runner::state {

// The regular file path leads to (links followed, as SQLite follows them),
// opened read-only, close-on-exec and without blocking. A missing file is
// created with mode 0600 exactly, through a dangling link as SQLite would
// create it. Errors: those of base::followLinks, "open <target>: <reason>",
// "chmod <target>: <reason>", and those of base::openRegularFile ("open
// <path>: not a regular file" among them).
[[nodiscard]] base::Result<base::UniqueFd> openDatabaseFile(const std::string& path);

}  // namespace runner::state
