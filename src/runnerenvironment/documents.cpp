/*
 * Reads a file through one descriptor, so that the type check and the bytes concern the same file
 * even if the path is replaced meanwhile, and refuses anything left after the first JSON value.
 */
#include "runnerenvironment/documents.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"

namespace runnerenvironment {

base::Result<std::string> readDocumentNoFollow(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // turns it away.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(path + " is not a regular file");
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", path, errno));
    if (n == 0) break;
    // Tested before the append, so out never exceeds maxBytes even when the file grows during the
    // read.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return base::fail(base::sprintf("read %s: file larger than %d bytes", path, static_cast<int64_t>(maxBytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<> requireEndOfInput(std::string_view rest) {
  if (rest.empty()) return {};
  TRY(base::wrapped("decode runner environment manifest suffix", base::json::parseFirst(rest)));
  return base::fail("runner environment manifest contains multiple JSON values");
}

}  // namespace runnerenvironment
