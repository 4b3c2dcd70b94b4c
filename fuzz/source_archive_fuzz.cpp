// Arbitrary bytes as a sandbox's source archive: the raw central directory
// read, then a whole unpack under small limits into an empty workspace.
// Whatever the archive says, nothing may appear beside the workspace, the
// private entries never appear at its top, and no link it made leads out of
// it when the kernel follows it, through its other links included.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/sha256.h"
#include "sandboxworkspace/central_directory.h"
#include "sandboxworkspace/unpack.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace(name);
  }
  ::closedir(d);
  return out;
}

const std::string& scratch() {
  static const std::string dir = [] {
    auto made = base::makeTempDir(std::filesystem::temp_directory_path().string(), "qs-archive-fuzz-");
    if (!made) std::abort();
    return *made;
  }();
  return dir;
}

// Every link under workspace, opened beneath it: the kernel refuses with
// EXDEV a walk that leaves it. A missing target or a loop is no escape.
void checkLinksStayBeneath(const std::string& workspace) {
  base::UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  check(static_cast<bool>(root));
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(workspace, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const std::string relative = std::filesystem::relative(it->path(), workspace, ec).string();
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      continue;
    }
    check(errno != EXDEV);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string root = scratch() + "/run";
  std::filesystem::remove_all(root);
  if (::mkdir(root.c_str(), 0700) != 0) std::abort();
  const std::string archive = root + "/source.zip";
  const std::string workspace = root + "/workspace";
  if (!base::atomicPrivateWrite(archive, bytes) || ::mkdir(workspace.c_str(), 0700) != 0) std::abort();

  {
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (auto directory = sandboxworkspace::centralDirectoryEntries(fd.get(), static_cast<int64_t>(size), 64)) {
      check(directory->entries.size() <= 64);
      for (const auto& entry : directory->entries) check(entry.name.size() <= size);
    }
  }

  const sandboxworkspace::Limits limits{
      .MaxArchiveBytes = 1 << 20, .MaxEntries = 64, .MaxExpandedBytes = 1 << 20, .MaxRatio = 100};
  auto report = sandboxworkspace::unpack(archive, base::sha256Hex(bytes), workspace, limits);
  check(names(root) == std::set<std::string>{"source.zip", "workspace"});
  const auto top = names(workspace);
  check(!top.contains(".git") && !top.contains(".talvendo"));
  if (report) {
    check(report->SourceSHA256 == base::sha256Hex(bytes));
    check(report->BytesWritten <= limits.MaxExpandedBytes);
    check(report->Files + report->Directories + report->Symlinks + report->SkippedCount <= limits.MaxEntries);
    checkLinksStayBeneath(workspace);
  }
  std::filesystem::remove_all(root);
  return 0;
}
