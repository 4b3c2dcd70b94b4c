#include "runnertools/bubblewrap_hardening.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/path.h"
#include "base/seccomp.h"
#include "runnertools/workspace_root.h"

namespace runnertools {
namespace {

namespace fp = base::filepath;

// What container runtimes mask by default: the host's kernel state, and
// controls that a read-only mount alone leaves readable.
constexpr const char* kMaskedProcEntries[] = {"acpi",          "asound",      "kcore",      "keys",
                                              "latency_stats", "sched_debug", "scsi",       "slabinfo",
                                              "timer_list",    "timer_stats", "vmallocinfo"};

// The floor of a size: a run allowed next to no memory still gets a usable
// file system.
constexpr int64_t kSmallestTmpfs = 1 << 20;

std::string tmpfsSize(int64_t bytes) { return std::to_string(std::max(bytes, kSmallestTmpfs)); }

}  // namespace

std::vector<std::string> procfsProtection(const std::string& hostProc) {
  std::vector<std::string> args = {"--remount-ro", "/proc"};
  for (const char* name : kMaskedProcEntries) {
    struct stat st {};
    if (::lstat(fp::join({hostProc, name}).c_str(), &st) != 0) continue;
    const std::string inside = fp::join({"/proc", name});
    if (S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--tmpfs", inside, "--remount-ro", inside});
    } else {
      args.insert(args.end(), {"--ro-bind", "/dev/null", inside});
    }
  }
  return args;
}

std::vector<std::string> tmpOptions(int64_t memoryBytes) {
  return {"--size", tmpfsSize(memoryBytes / 2), "--tmpfs", "/tmp"};
}

std::vector<std::string> devOptions(int64_t memoryBytes) {
  // --remount-ro leaves the mounts beneath /dev as they are.
  return {"--size", tmpfsSize(memoryBytes / 4), "--tmpfs", "/dev/shm", "--remount-ro", "/dev"};
}

std::vector<std::string> seccompOptions(int fd) { return {"--seccomp", std::to_string(fd)}; }

std::string bubblewrapSeccompFilter() { return base::seccompBytes(base::sandboxSeccompFilter()); }

base::Result<base::UniqueFd> bubblewrapInput(std::string_view content) {
  base::UniqueFd fd(::memfd_create("bubblewrap-input", MFD_CLOEXEC));
  if (!fd) return base::fail(base::syscallError("memfd_create", errno));
  TRY(base::wrapped("write", base::writeAll(fd.get(), content)));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(base::syscallError("lseek", errno));
  return fd;
}

base::Result<base::Placeholders> privateEntryPlaceholders(const std::string& workspace) {
  auto placeholders = TRY(base::Placeholders::in(workspace));
  for (std::string_view name : kPrivateMetadataNames) TRY(placeholders.make(name));
  return placeholders;
}

}  // namespace runnertools
