/*
 * Reads one small input file into memory, parses its first JSON value and notes whether more
 * follows. The path is checked before opening, the open descriptor is checked again, and the bytes
 * actually read are measured last. Decoding into a record is left to the calling template.
 */
#include "runner/integration/worker_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/secrets.h"
#include "base/files.h"

namespace runner::integration::detail {
namespace {

bool sizeAllowed(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kMinWorkerInputBytes) &&
         st.st_size <= static_cast<off_t>(kMaxWorkerInputBytes);
}

// Reads at most one byte past the bound, so a file that grew after the
// check is still refused.
base::Result<std::string> readAll(int fd) {
  std::string text(kMaxWorkerInputBytes + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the read before any byte arrives; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("integration worker input file is unavailable");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

}  // namespace

base::Result<WorkerInput> readWorkerInput(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !sizeAllowed(st)) {
    return base::fail("integration worker input file is invalid");
  }
  // O_NOFOLLOW refuses a link put there since lstat, and O_NONBLOCK keeps a FIFO from blocking the
  // open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail("integration worker input file is unavailable");
  // The path may have been replaced between the two looks.
  if (::fstat(fd.get(), &st) != 0 || !sizeAllowed(st)) return base::fail("integration worker input file is invalid");
  auto text = TRY(readAll(fd.get()));
  // Declared right after the read, so the size and parse failures below wipe the text too.
  const base::secrets::WipeOnExit scrub{&text};
  if (text.size() < kMinWorkerInputBytes || text.size() > kMaxWorkerInputBytes) {
    return base::fail("integration worker input file is invalid");
  }
  auto first = base::json::parseFirst(text);
  if (!first) return base::fail("integration worker input JSON is invalid");
  // Trailing data is only flagged here, so the caller can report a decoding error first.
  return WorkerInput{std::move(first->value), !first->rest.empty()};
}

}  // namespace runner::integration::detail
