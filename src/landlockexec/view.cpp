#include "landlockexec/view.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "landlockexec/confinement.h"

namespace landlockexec {
namespace {

namespace fp = base::filepath;

constexpr uint64_t kReadOnly = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
constexpr uint64_t kWritable = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;

// Where the new root is put together before it becomes the root.
constexpr const char* kAssembly = "/tmp";

struct Bind {
  std::string path;
  base::UniqueFd tree;  // a detached copy of the host's mounts at path
  bool directory = false;
  bool optional = false;
};

uint64_t attributes(Grant grant) {
  switch (grant) {
    case Grant::ReadWrite: return kWritable;
    case Grant::Device:
      // Read-only still lets a device node be read and written; what it
      // stops is a change of the host node itself.
      return MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;
    case Grant::Connect: return kReadOnly | MOUNT_ATTR_NOEXEC;
    case Grant::ReadExecute:
    case Grant::Read: break;
  }
  return kReadOnly;
}

// A copy of the mounts at path (following a link, as /bin may be one),
// with attributes set on all of them. Errors carry the errno of the open.
base::Result<Bind> copyTree(const std::string& path, uint64_t attributes) {
  Bind bind{path,
            base::UniqueFd(static_cast<int>(
                ::open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE))),
            false};
  if (!bind.tree) return base::fail(base::pathError("open", path, errno));
  mount_attr attr{};
  attr.attr_set = attributes;
  if (::mount_setattr(bind.tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    return base::fail(base::pathError("mount_setattr", path, errno));
  }
  struct stat st {};
  if (::fstat(bind.tree.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  bind.directory = S_ISDIR(st.st_mode);
  return bind;
}

// The mount point for path beneath root, made where missing (only ever in
// the new root's own file system: a path inside an earlier bind exists
// there already, being the same path on the host). No link is followed.
base::Result<base::UniqueFd> mountPoint(int root, const std::string& path, bool directory) {
  base::UniqueFd dir(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(base::pathError("open", "/", errno));
  std::vector<std::string> parts;
  const std::string cleaned = fp::clean(path);
  for (size_t start = 1; start < cleaned.size();) {
    const size_t end = std::min(cleaned.find('/', start), cleaned.size());
    parts.push_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    int rc = 0;
    if (!last || directory) {
      rc = ::mkdirat(dir.get(), name.c_str(), 0755);
    } else {
      rc = ::mknodat(dir.get(), name.c_str(), S_IFREG | 0644, 0);
    }
    if (rc != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", path, errno));
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (!last || directory ? O_DIRECTORY : 0);
    base::UniqueFd next(::openat(dir.get(), name.c_str(), flags));
    if (!next) return base::fail(base::pathError("open", path, errno));
    dir = std::move(next);
  }
  return dir;
}

base::Result<> attach(int root, const Bind& bind) {
  auto target = TRY(mountPoint(root, bind.path, bind.directory));
  if (::move_mount(bind.tree.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    return base::fail(base::pathError("mount", bind.path, errno));
  }
  return {};
}

std::string workingDirectory() {
  char buffer[PATH_MAX];
  const char* cwd = ::getcwd(buffer, sizeof buffer);
  return cwd != nullptr && cwd[0] == '/' ? std::string(cwd) : std::string("/");
}

}  // namespace

base::Result<> buildPrivateView(const Options& options) {
  // Every source is copied before anything is mounted, so the new root's
  // own mount cannot hide one.
  std::vector<Bind> binds;
  binds.push_back(TRY(copyTree(options.workspace, options.workspaceWritable ? kWritable : kReadOnly)));
  for (const GrantedPath& granted : grantedPaths(options)) {
    auto bind = copyTree(granted.path, attributes(granted.grant));
    if (!bind && granted.optional && base::isNotExist(bind.error())) continue;
    if (!bind) return base::fail(bind.error());
    bind->optional = granted.optional;
    binds.push_back(std::move(*bind));
  }
  // A parent before what lies beneath it.
  std::ranges::sort(binds, {}, &Bind::path);

  if (::mount("tmpfs", kAssembly, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0) {
    return base::fail(base::pathError("mount tmpfs on", kAssembly, errno));
  }
  base::UniqueFd root(::open(kAssembly, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::fail(base::pathError("open", kAssembly, errno));
  for (const Bind& bind : binds) {
    auto attached = attach(root.get(), bind);
    // Removed on the host since it was copied (a copy of a deleted
    // directory cannot be mounted): skipped, as when it was missing at first.
    if (!attached && bind.optional && base::isNotExist(attached.error())) continue;
    TRY(attached);
  }
  TRY(mountPoint(root.get(), "/proc", true));
  return {};
}

base::Result<> enterPrivateView() {
  const std::string cwd = workingDirectory();
  // This namespace's processes only; read-only, and Landlock grants no
  // opening there: what stays is what needs no open, such as reading
  // /proc/self/exe.
  const std::string proc = std::string(kAssembly) + "/proc";
  if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0) {
    return base::fail(base::pathError("mount proc on", proc, errno));
  }
  // The old root goes on top of the new one and is then taken away.
  if (::chdir(kAssembly) != 0) return base::fail(base::pathError("chdir", kAssembly, errno));
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return base::fail(base::pathError("pivot_root", kAssembly, errno));
  if (::umount2(".", MNT_DETACH) != 0) return base::fail(base::pathError("umount", "/", errno));
  if (::chdir("/") != 0) return base::fail(base::pathError("chdir", "/", errno));
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", 0, &attr, sizeof attr) != 0) {
    return base::fail(base::pathError("mount_setattr", "/", errno));
  }
  // Never left in the old tree, whose ".." would lead back to the host.
  if (::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) return base::fail(base::pathError("chdir", "/", errno));
  return {};
}

}  // namespace landlockexec
