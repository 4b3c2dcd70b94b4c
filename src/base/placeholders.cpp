/*
 * Makes directories relative to one held descriptor and records in made_ just those it created, so
 * that remove() leaves entries that were already there alone.
 */
#include "base/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/path.h"

namespace base {

Result<Placeholders> Placeholders::in(const std::string& dir) {
  Placeholders placeholders;
  placeholders.dir_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!placeholders.dir_) return fail(pathError("open", dir, errno));
  placeholders.path_ = dir;
  return placeholders;
}

Placeholders& Placeholders::operator=(Placeholders&& other) noexcept {
  if (this != &other) {
    // Must come before dir_ is replaced: the names in made_ belong to the old directory.
    remove();
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    // Leaves other with no names, so its destructor removes nothing.
    made_ = std::exchange(other.made_, {});
  }
  return *this;
}

Result<bool> Placeholders::make(std::string_view name) {
  const std::string entry(name);
  if (::mkdirat(dir_.get(), entry.c_str(), 0) == 0) {
    made_.push_back(entry);
    return true;
  }
  if (errno == EEXIST || errno == EROFS || errno == EACCES || errno == EPERM) return false;
  return fail(pathError("make", filepath::join({path_, entry}), errno));
}

void Placeholders::remove() {
  // AT_REMOVEDIR acts like rmdir and refuses a directory with entries.
  for (const std::string& name : made_) (void)::unlinkat(dir_.get(), name.c_str(), AT_REMOVEDIR);
  made_.clear();
}

}  // namespace base
