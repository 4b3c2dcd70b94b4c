/*
 * Makes and removes the scratch directories of sandboxed runs beneath one process-wide parent,
 * kept in a string that a mutex guards. Each make reads that parent afresh, so a later change
 * affects new directories only. useScratchParent empties the directory it is given, so it has to
 * come before any scratch is made there.
 */
#include "runnertools/sandbox_scratch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/detached_removal.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/tree.h"

namespace runnertools {
namespace {

std::mutex scratchParentMu;
std::string scratchParentDir;

}  // namespace

base::Result<> useScratchParent(const std::string& dir) {
  TRY(base::removeTree(dir));
  TRY(base::makePrivateDir(dir));
  std::lock_guard lock(scratchParentMu);
  scratchParentDir = dir;
  return {};
}

std::string scratchParent() {
  {
    std::lock_guard lock(scratchParentMu);
    if (!scratchParentDir.empty()) return scratchParentDir;
  }
  const char* tmp = ::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

base::Result<SandboxScratch> SandboxScratch::make(std::string_view prefix) {
  auto made = base::makeTempDir(scratchParent(), prefix);
  if (!made) return base::fail(base::Error::wrap("scratch could not be created", {made.error()}));
  // From here the object owns the directory, so each failing return below removes the half-built
  // tree through the destructor.
  SandboxScratch scratch(*made);
  if (::chmod(scratch.path_.c_str(), 0700) != 0) {
    return base::fail(
        base::Error::wrap("scratch could not be secured", {base::pathError("chmod", scratch.path_, errno)}));
  }
  for (const std::string& dir : {scratchHome(scratch.path()), scratchTmp(scratch.path())}) {
    if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
      return base::fail(base::Error::wrap("scratch could not be prepared", {base::pathError("mkdir", dir, errno)}));
    }
  }
  return scratch;
}

std::string scratchHome(const std::string& scratch) { return base::filepath::join({scratch, "home"}); }
std::string scratchTmp(const std::string& scratch) { return base::filepath::join({scratch, "tmp"}); }

void SandboxScratch::remove() {
  // A moved-from object holds an empty path, so only the last owner removes the tree.
  if (!path_.empty()) base::removeTreeDetached(path_);
  path_.clear();
}

}  // namespace runnertools
