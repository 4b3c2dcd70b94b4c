#include "runner/artifacts/private_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/tree.h"

namespace runner::artifacts {

namespace fs = std::filesystem;

namespace {

// Like create_directories, but every directory it makes is 0700 from the
// start.
bool createPrivateDirectories(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A leftover of an interrupted run of ours is cleared; anything else that
// sits at the name (a link, another user's directory) stays and is refused.
void removeOwnLeftover(int parent, const fs::path& path) {
  if (!base::openOwnDirectory(parent, path.filename().string())) return;
  (void)base::removeTree(path);
}

}  // namespace

base::Result<std::string> preparePrivateRoot(const std::string& root, ExistingRoot existing) {
  if (base::trimSpace(root).empty()) return base::fail("coding artifact private root is required");
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  if (ec || !absolute.has_filename() || absolute.filename() == "..") {
    return base::fail("coding artifact private root is invalid");
  }
  const fs::path parent = absolute.parent_path();
  if (!createPrivateDirectories(parent)) return base::fail("coding artifact private root could not be created");
  base::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return base::fail("coding artifact private root could not be created");
  if (existing == ExistingRoot::Replace) removeOwnLeftover(parentFd.get(), absolute);
  const std::string leaf = absolute.filename().string();
  const char* name = leaf.c_str();
  if (::mkdirat(parentFd.get(), name, 0700) != 0 && errno != EEXIST) {
    return base::fail("coding artifact private root could not be created");
  }
  // Everything from here works on the opened directory, never on the name,
  // so a link planted at the name is refused instead of followed.
  auto dir = base::openOwnDirectory(parentFd.get(), leaf);
  if (!dir) return base::fail("coding artifact private root is not a directory of this runner");
  if (::fchmod(dir->get(), 0700) != 0) return base::fail("coding artifact private root permissions could not be set");
  const fs::path resolved = fs::read_symlink("/proc/self/fd/" + std::to_string(dir->get()), ec);
  if (ec) return base::fail("coding artifact private root could not be resolved");
  return resolved.string();
}

bool removePrivateTree(const std::string& path) {
  std::error_code ec;
  return base::removeTree(path) && !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace runner::artifacts
