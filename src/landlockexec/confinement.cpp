#include "landlockexec/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "landlockexec/landlock.h"

namespace landlockexec {
namespace {

constexpr const char* kSystemDirectories[] = {"/usr", "/bin", "/lib", "/lib64", "/opt/quarnel-agent-runner"};
constexpr const char* kSystemFiles[] = {"/etc/ld.so.cache", "/etc/ssl", "/etc/resolv.conf", "/etc/hosts",
                                        "/etc/nsswitch.conf"};
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

struct Opened {
  base::UniqueFd fd;
  bool directory = false;
  bool link = false;
};

base::Result<Opened> openAt(int dirFd, const std::string& name, int flags, const std::string& shown) {
  Opened opened;
  opened.fd.reset(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC | flags));
  if (!opened.fd) return base::fail(base::pathError("open", shown, errno));
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return base::fail(base::pathError("stat", shown, errno));
  opened.directory = S_ISDIR(st.st_mode);
  opened.link = S_ISLNK(st.st_mode);
  return opened;
}

// Grants access beneath path; a path that does not exist is skipped when
// optional (the system directories differ between distributions).
base::Result<> allowPath(Ruleset& ruleset, const std::string& path, uint64_t access, bool optional) {
  auto opened = openAt(AT_FDCWD, path, 0, path);
  if (!opened) {
    if (optional && base::isNotExist(opened.error())) return {};
    return base::fail(opened.error());
  }
  return ruleset.allow(opened->fd.get(), access, opened->directory);
}

base::Result<std::vector<std::string>> entryNames(int dirFd, const std::string& shown) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    const int err = errno;
    if (listFd >= 0) ::close(listFd);
    return base::fail(base::pathError("open", shown, err));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The workspace whole when nothing is denied (or the denied entries are
// masked), else entry by entry: a denied entry missing at the start would
// otherwise be made by the command.
base::Result<> allowWorkspace(Ruleset& ruleset, const Options& options, int workspaceFd, bool masked) {
  const uint64_t access = options.workspaceWritable ? fs::kReadWrite : fs::kReadExecute;
  if (masked || options.deniedEntries.empty()) return ruleset.allow(workspaceFd, access, true);
  TRY(ruleset.allow(workspaceFd, fs::kReadDir, true));
  const auto names = TRY(entryNames(workspaceFd, options.workspace));
  for (const std::string& name : names) {
    if (std::ranges::find(options.deniedEntries, name) != options.deniedEntries.end()) continue;
    auto entry = openAt(workspaceFd, name, O_NOFOLLOW, options.workspace + "/" + name);
    if (!entry && base::isNotExist(entry.error())) continue;  // gone since the listing
    if (!entry) return base::fail(entry.error());
    // A link is never granted: its target gets its rights where it lies.
    if (entry->link) continue;
    TRY(ruleset.allow(entry->fd.get(), access, entry->directory));
  }
  return {};
}

base::Result<> enterWorkingDirectory(int workspaceFd, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, workspaceFd, relative.c_str(), &how, sizeof how)));
  if (!fd || ::fchdir(fd.get()) != 0) {
    return base::fail(base::errorf("working directory %s: %w", relative, base::osError(errno)));
  }
  return {};
}

// Mounts over one entry through its descriptor, so that an entry swapped
// for a link meanwhile cannot move the mount elsewhere.
base::Result<> mountOver(int workspaceFd, const std::string& name, const Opened& entry, const std::string& shown) {
  const std::string target = "/proc/self/fd/" + std::to_string(entry.fd.get());
  const int rc = entry.directory
                     ? ::mount("tmpfs", target.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                               "mode=0555,size=4k")
                     : ::mount("/dev/null", target.c_str(), nullptr, MS_BIND, nullptr);
  if (rc != 0) return base::fail(base::pathError("mount over", shown, errno));
  if (entry.directory) return {};
  // A writable bind of the host's /dev/null would let the command change
  // that node's mode or owner through the entry.
  base::UniqueFd mask(::openat(workspaceFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;
  if (!mask || ::mount_setattr(mask.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) {
    return base::fail(base::pathError("mount over", shown, errno));
  }
  return {};
}

// A missing entry is masked all the same, or the command could make it:
// over an empty directory made for the run. Where this process cannot make
// one (a read-only file system, another user's workspace), the command,
// which has less, cannot make the entry either.
base::Result<> maskEntry(base::Placeholders& made, const std::string& name, const std::string& shown) {
  const int workspace = made.dirFd();
  auto entry = openAt(workspace, name, O_NOFOLLOW, shown);
  if (!entry && base::isNotExist(entry.error())) {
    // One that appeared meanwhile is masked as one found; one this process
    // could not make, the command cannot make either.
    const bool placed = TRY(made.make(name));
    entry = openAt(workspace, name, placed ? O_NOFOLLOW | O_DIRECTORY : O_NOFOLLOW, shown);
    if (!placed && !entry && base::isNotExist(entry.error())) return {};
  }
  if (!entry) return base::fail(entry.error());
  if (entry->link) return base::fail(base::errorf("%s is a symbolic link and cannot be hidden", shown));
  return mountOver(workspace, name, *entry, shown);
}

uint64_t rights(Grant grant) {
  switch (grant) {
    case Grant::ReadExecute: return fs::kReadExecute;
    case Grant::Read: return fs::kRead;
    case Grant::Device: return fs::kReadFile | fs::kWriteFile | fs::kTruncate;
    case Grant::ReadWrite: return fs::kReadWrite;
    case Grant::Connect: break;
  }
  return 0;
}

}  // namespace

std::vector<GrantedPath> grantedPaths(const Options& options) {
  std::vector<GrantedPath> paths;
  for (const char* dir : kSystemDirectories) paths.push_back({dir, Grant::ReadExecute, true});
  for (const char* file : kSystemFiles) paths.push_back({file, Grant::Read, true});
  for (const char* device : kDevices) paths.push_back({device, Grant::Device, true});
  paths.push_back({options.scratch, Grant::ReadWrite});
  for (const std::string& root : options.readOnlyRoots) paths.push_back({root, Grant::ReadExecute});
  if (!options.controlSocket.empty()) paths.push_back({options.controlSocket, Grant::Connect});
  return paths;
}

base::Result<base::Placeholders> maskDeniedEntries(const Options& options) {
  auto made = TRY(base::Placeholders::in(options.workspace));
  auto masked = [&]() -> base::Result<> {
    for (const std::string& name : options.deniedEntries) TRY(maskEntry(made, name, options.workspace + "/" + name));
    return {};
  }();
  if (!masked) {
    removePlaceholders(options, made);
    return base::fail(masked.error());
  }
  return made;
}

void removePlaceholders(const Options& options, base::Placeholders& placeholders) {
  // A mount point of this namespace cannot be removed: its mask goes first
  // (the view's copy; the original left with the old root).
  for (const std::string& name : placeholders.made()) {
    (void)::umount2((options.workspace + "/" + name).c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  placeholders.remove();
}

base::Result<> confine(const Options& options, int abi, bool masked) {
  auto workspace = TRY(openAt(AT_FDCWD, options.workspace, O_DIRECTORY, options.workspace));
  if (options.commandForm) TRY(enterWorkingDirectory(workspace.fd.get(), options.workingDirectory));

  // Abstract Unix sockets are scoped in both forms: the agent runtime needs
  // none of the host's either.
  auto ruleset = TRY(Ruleset::create(abi, options.denyNetwork, true));
  TRY(allowWorkspace(ruleset, options, workspace.fd.get(), masked));
  for (const GrantedPath& granted : grantedPaths(options)) {
    if (granted.grant == Grant::Connect) continue;
    TRY(allowPath(ruleset, granted.path, rights(granted.grant), granted.optional));
  }
  return ruleset.enforce();
}

}  // namespace landlockexec
