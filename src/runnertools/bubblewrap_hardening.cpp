/*
 * Builds bubblewrap argument lists as plain strings, together with the host-side pieces they rely
 * on: memory files for input and placeholder directories for private entries. bubblewrap carries
 * out its mount options in the order given, so the order within and between these lists is part of
 * their meaning. privateEntryPlaceholders changes the workspace on disk and privateEntryMask reads
 * it, so placeholders must be made before the masks are asked for.
 */
#include "runnertools/bubblewrap_hardening.h"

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

// Half of a 1 MiB budget is 524288 bytes, which is raised to "1048576".
std::string tmpfsSize(int64_t bytes) { return std::to_string(std::max(bytes, kSmallestTmpfs)); }

}  // namespace

std::vector<std::string> bubblewrapBaseOptions(std::string_view hostname, int64_t memoryBytes) {
  std::vector<std::string> args = {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                   "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--disable-userns",
                                   "--cap-drop", "ALL", "--hostname", std::string(hostname), "--ro-bind", "/usr",
                                   "/usr"};
  // /usr above is required and bubblewrap fails without it; a directory bound with the -try form
  // is skipped when the host lacks it.
  for (const char* dir : {"/bin", "/lib", "/lib64"}) args.insert(args.end(), {"--ro-bind-try", dir, dir});
  args.insert(args.end(), {"--dir", "/etc"});
  for (const char* file : {"/etc/ld.so.cache", "/etc/ssl", "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf"}) {
    args.insert(args.end(), {"--ro-bind-try", file, file});
  }
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev"});
  for (std::string& option : tmpOptions(memoryBytes)) args.push_back(std::move(option));
  // /tmp/home must follow the tmpfs on /tmp: made earlier, it would be hidden beneath that mount.
  args.insert(args.end(), {"--dir", "/tmp/home", "--dir", "/workspace"});
  return args;
}

std::vector<std::string> bubblewrapHardening(const std::vector<std::string>& deviceBinds, int64_t memoryBytes,
                                             int seccompFd) {
  // The private nodes go over "--dev"'s before /dev is made read-only.
  std::vector<std::string> args = deviceBinds;
  for (std::string& option : devOptions(memoryBytes)) args.push_back(std::move(option));
  for (std::string& option : procfsProtection()) args.push_back(std::move(option));
  for (std::string& option : seccompOptions(seccompFd)) args.push_back(std::move(option));
  return args;
}

base::Result<std::vector<std::string>> privateEntryMask(const std::string& workspace, std::string_view name) {
  const std::string host = fp::join({workspace, name});
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::fail(
        base::Error::wrap("private workspace metadata could not be inspected", {base::pathError("lstat", host, errno)}));
  }
  const std::string inside = "/workspace/" + std::string(name);
  // lstat reports the link itself, so it is refused whatever it points to; a mask mounted through
  // it could land on the target instead of the entry.
  if (S_ISLNK(st.st_mode)) return base::fail("private workspace metadata cannot be a symlink");
  // Read-only: nothing of the entry's name can be made there either.
  if (S_ISDIR(st.st_mode)) return std::vector<std::string>{"--tmpfs", inside, "--remount-ro", inside};
  if (S_ISREG(st.st_mode)) return std::vector<std::string>{"--ro-bind", "/dev/null", inside};
  return base::fail("private workspace metadata has an unsupported type");
}

std::vector<std::string> procfsProtection(const std::string& hostProc) {
  std::vector<std::string> args = {"--remount-ro", "/proc"};
  for (const char* name : kMaskedProcEntries) {
    struct stat st {};
    // A name that cannot be examined is skipped, whatever the reason. Masking one that does not
    // exist would make bubblewrap fail, as no mount point can be created in /proc.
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
  // --size applies to the next --tmpfs alone, so the two must stay together. With 4 GiB, /tmp gets
  // 2147483648 bytes.
  return {"--size", tmpfsSize(memoryBytes / 2), "--tmpfs", "/tmp"};
}

std::vector<std::string> devOptions(int64_t memoryBytes) {
  // --remount-ro leaves the mounts beneath /dev as they are.
  return {"--size", tmpfsSize(memoryBytes / 4), "--tmpfs", "/dev/shm", "--remount-ro", "/dev"};
}

std::vector<std::string> seccompOptions(int fd) { return {"--seccomp", std::to_string(fd)}; }

std::string bubblewrapSeccompFilter() { return base::seccompBytes(base::sandboxSeccompFilter()); }

base::Result<base::UniqueFd> bubblewrapInput(std::string_view content) {
  // Close-on-exec keeps the file out of other programs this process starts; the descriptor has to
  // be handed to bubblewrap explicitly.
  base::UniqueFd fd(::memfd_create("bubblewrap-input", MFD_CLOEXEC));
  if (!fd) return base::fail(base::syscallError("memfd_create", errno));
  TRY(base::wrapped("write", base::writeAll(fd.get(), content)));
  // Writing leaves the offset at the end, and the offset goes along with the descriptor: without
  // this rewind bubblewrap would read nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(base::syscallError("lseek", errno));
  return fd;
}

base::Result<base::Placeholders> privateEntryPlaceholders(const std::string& workspace) {
  auto placeholders = TRY(base::Placeholders::in(workspace));
  // The entries made so far belong to the local object, so a failure part way ends their life with
  // it.
  for (std::string_view name : kPrivateMetadataNames) TRY(placeholders.make(name));
  return placeholders;
}

}  // namespace runnertools
