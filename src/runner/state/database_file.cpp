/*
 * Tries an exclusive create first and falls back to opening what already exists, so only a file
 * created here has its mode set.
 */
#include "runner/state/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/oserror.h"

namespace runner::state {

base::Result<base::UniqueFd> openDatabaseFile(const std::string& path) {
  constexpr mode_t kPrivateFile = 0600;
  // O_EXCL refuses a symlink even when it dangles, so links must be resolved before the create.
  const std::string target = TRY(base::followLinks(path));
  base::UniqueFd created(::open(target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (created) {
    // Our own new file: exactly 0600 whatever the umask took from it.
    if (::fchmod(created.get(), kPrivateFile) != 0) return base::fail(base::pathError("chmod", target, errno));
    return created;
  }
  // EEXIST just means the database is already there; any other errno ends the call.
  if (errno != EEXIST) return base::fail(base::pathError("open", target, errno));
  return base::openRegularFile(path);
}

}  // namespace runner::state
