// The serving process's claim on a state database: an exclusive lock on
// "<database>.lock" beside it, held for the life of the process. Two serves
// on one database would each take the other's in-flight rows as left by a
// killed run. The state commands (status, repositories, drain) never take it.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace runner::state {

class ServeLock {
 public:
  // Locks the file beside the database at dbPath (creating the directory as
  // Store::open does) without waiting, and writes this process's pid into
  // it. The file is opened close-on-exec, never through a link, mode 0600.
  // Errors: "runner state database <db> is already served by process <pid>"
  // (or "by another process" when its pid is not yet written), "create
  // runner state directory: ...", "open <lock>: ...", "open <lock>: not a
  // regular file", "lock <lock>: ...", "write <lock>: ...".
  [[nodiscard]] static base::Result<ServeLock> acquire(std::string_view dbPath);

  ServeLock(ServeLock&&) noexcept = default;
  ServeLock& operator=(ServeLock&&) noexcept = default;

  const std::string& path() const { return path_; }

 private:
  ServeLock(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  base::UniqueFd fd_;  // the lock goes with the descriptor
};

}  // namespace runner::state
