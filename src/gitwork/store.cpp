/*
 * Keeps one worktree's ticket binding as a JSON file in its Git directory, with a lock file beside
 * it. A caller that changes the binding holds BindingLock around its save, since SaveBinding takes
 * no lock itself.
 */
#include "gitwork/store.h"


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
    // Only a missing file earns the hint to begin; other read errors pass through.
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

// Locks a separate file because saving replaces the binding file itself.
base::Result<BindingLock> BindingLock::acquire(const Snapshot& snapshot) {
  return BindingLock(TRY(base::lockFile(bindingPath(snapshot) + ".lock")));
}

base::Result<> SaveBinding(const Snapshot& snapshot, const Binding& binding) {
  base::json::Options options;
  options.indent = "  ";
  options.newline = base::json::FinalNewline::Append;
  // Encoding comes first, so a failure there leaves the stored binding untouched.
  const std::string bytes = TRY(base::json::encode(binding, options));
  const std::string path = bindingPath(snapshot);
  TRY(base::makePrivateDir(base::filepath::dir(path)));
  return base::atomicPrivateWrite(path, bytes);
}

}  // namespace gitwork
