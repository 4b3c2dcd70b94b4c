// The serving process's claim on a state database, held for the life of the
// process: an exclusive lock on the database file itself (its inode, however
// a path reaches it: a symbolic link, a hard link, /proc) and one on
// "<database>.lock" beside the path, which names the holder. Two serves on
// one database would each take the other's in-flight rows as left by a
// killed run, and two write-ahead logs on one file lose each other's commits.
// The state commands (status, repositories, drain) never take it.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace runner::state {

class ServeLock {
 public:
  // Locks the file beside the database at dbPath (creating the directory as
  // Store::open does) without waiting and writes this process's pid into it;
  // then locks the database file, created as Store::open creates it. The
  // lock file is opened close-on-exec, never through a link, mode 0600.
  // Errors: "runner state database <db> is already served by process <pid>"
  // (or "by another process" when its pid cannot be told), "create runner
  // state directory: ...", "open <lock>: ...", "open <lock>: not a regular
  // file", "lock <lock>: ...", "open runner state database: ..." (those of
  // openDatabaseFile), "lock <db>: ...", "write <lock>: ...".
  // REQUIRES: the lock outlives every Store this process opens on the file:
  // closing its descriptor of the file drops the record locks SQLite holds.
  [[nodiscard]] static base::Result<ServeLock> acquire(std::string_view dbPath);

  ServeLock(ServeLock&&) noexcept = default;
  ServeLock& operator=(ServeLock&&) noexcept = default;

  // Whether the database path still leads to the locked file: a state
  // directory moved or a database deleted or replaced while serving leaves
  // the path to a file another serve may take. Fails with "runner state
  // database <db> no longer leads to the served file" (": <reason>" added
  // when the path leads nowhere).
  [[nodiscard]] base::Result<> check() const;

 private:
  ServeLock(std::string db, base::UniqueFd fd, base::UniqueFd dbFd)
      : db_(std::move(db)), fd_(std::move(fd)), dbFd_(std::move(dbFd)) {}

  std::string db_;
  base::UniqueFd fd_;    // the lock file's lock goes with it
  base::UniqueFd dbFd_;  // the database file's lock goes with it
};

}  // namespace runner::state
