#include "runner/artifacts/private_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/strings.h"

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

}  // namespace

base::Result<std::string> preparePrivateRoot(const std::string& root) {
  if (base::trimSpace(root).empty()) return base::fail("coding artifact private root is required");
  std::error_code ec;
  const fs::path absolute = fs::absolute(root, ec);
  if (ec) return base::fail("coding artifact private root is invalid");
  if (!createPrivateDirectories(absolute)) return base::fail("coding artifact private root could not be created");
  if (::chmod(absolute.c_str(), 0700) != 0) {
    return base::fail("coding artifact private root permissions could not be set");
  }
  const fs::path resolved = fs::canonical(absolute, ec);
  if (ec) return base::fail("coding artifact private root could not be resolved");
  return resolved.string();
}

bool removePrivateTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec && !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace runner::artifacts
