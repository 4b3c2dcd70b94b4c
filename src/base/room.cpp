/*
 * Asks statvfs about a directory's file system and turns a read-only mount or too little room into
 * an error.
 */
#include "base/room.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "base/format.h"
#include "base/oserror.h"

namespace base {

Result<> checkRoom(const std::string& dir, uint64_t minBytes) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return {};
  if ((fs.f_flag & ST_RDONLY) != 0) return fail(osError(EROFS));
  // Widened first so the product is taken in 64 bits: 1000 blocks of 4096 bytes give 4096000.
  const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (room < minBytes) return fail(errorf("%d bytes left: %w", static_cast<int64_t>(room), osError(ENOSPC)));
  return {};
}

}  // namespace base
