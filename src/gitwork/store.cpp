#include "gitwork/store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"

namespace gitwork {

std::string bindingPath(const Snapshot& snapshot) {
  return base::filepath::join({snapshot.GitDir, "talvendo", "work.json"});
}

base::Result<Binding> LoadBinding(const Snapshot& snapshot) {
  const std::string path = bindingPath(snapshot);
  auto content = base::readRegularFile(path, kBindingFileLimit);
  if (!content) {
    if (base::isNotExist(content.error())) {
      return base::fail("no ticket work binding; run quarnel-sabrel ticket work begin");
    }
    return base::fail(content.error());
  }
  auto binding = base::json::decodeLenient<Binding>(*content);
  if (!binding) return base::fail(base::errorf("decode %s: %w", path, binding.error()));
  if (binding->WorkUUID.empty()) return base::fail(base::errorf("%s contains no work_uuid", path));
  return *binding;
}

base::Result<BindingLock> BindingLock::acquire(const Snapshot& snapshot) {
  const std::string path = bindingPath(snapshot) + ".lock";
  TRY(base::makePrivateDir(base::filepath::dir(path)));
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::pathError("lock", path, errno));
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return base::fail(base::pathError("lock", path, errno));
  return BindingLock(std::move(fd));
}

base::Result<> SaveBinding(const Snapshot& snapshot, const Binding& binding) {
  base::json::Options options;
  options.indent = "  ";
  options.newline = base::json::FinalNewline::Append;
  const std::string bytes = TRY(base::json::encode(binding, options));
  const std::string path = bindingPath(snapshot);
  TRY(base::makePrivateDir(base::filepath::dir(path)));
  return base::atomicPrivateWrite(path, bytes);
}

}  // namespace gitwork
