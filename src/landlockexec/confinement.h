// What a confined command may reach, and putting that in force on the
// calling thread before it executes the command.
//
// Grants: read and execute on /usr, /bin, /lib, /lib64 and the agent
// runtime directory /opt/quarnel-agent-runner; read on the few files of
// /etc a program needs to load and resolve names (the loader cache, the
// certificate store, resolv.conf, hosts, nsswitch.conf), never the rest of
// /etc; read and write on /dev/null, /dev/zero, /dev/full, /dev/random and
// /dev/urandom; read, write and execute on the workspace (read and execute
// when it is read-only) and the scratch directory; read and execute on each
// read-only root; nothing on the control socket (connecting needs no
// right). Nothing else: the rest of the file system cannot be opened. With denyNetwork
// every TCP bind and connect is refused and abstract Unix sockets outside
// the confinement cannot be reached (the other sockets are closed by
// denyNetworkSystemCalls); signals never leave the confinement.
//
// Denied workspace entries: in a mount namespace of its own the helper
// hides each one under a mount (a directory under an empty read-only
// tmpfs, a file under /dev/null; a missing one is made an empty directory
// for the run's length) and the workspace is granted
// whole, so the command can create entries at its top level while the
// denied ones show nothing and cannot be removed or renamed. Without a
// mount namespace Landlock rules, which only ever add rights to a whole
// tree, cannot leave a denied entry out, so the workspace is granted entry
// by entry, whether the denied entries are there or not: each top-level
// entry present at start (not a symbolic link, not denied) gets the
// workspace's rights, the workspace directory itself only its listing, so
// that no denied entry can be made either. Limits of that form: the names inside a denied
// directory can still be listed (never read, written or executed);
// nothing can be created, removed or renamed at the workspace's top level;
// an entry made there later by someone else stays out of reach.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/placeholders.h"
#include "base/result.h"
#include "landlockexec/options.h"

namespace landlockexec {

// What a path outside the workspace is granted; the private view binds
// exactly these and the ruleset grants the same.
enum class Grant { ReadExecute, Read, Device, ReadWrite, Connect };

struct GrantedPath {
  std::string path;  // absolute
  Grant grant;
  bool optional = false;  // may be missing (system paths differ between distributions)
};

// Every granted path but the workspace, in a fixed order.
std::vector<GrantedPath> grantedPaths(const Options& options);

// Hides the denied entries under mounts; one that is missing is made first
// (base::Placeholders: an empty directory of mode 0 in the host's
// workspace, as opened before the view), so that nothing of its name can be
// made at the top of the workspace either. REQUIRES: a mount namespace
// private to this run. Errors: "open <path>: <reason>", "make <path>:
// <reason>", "mount over <path>: <reason>", "<path> is a symbolic link and
// cannot be hidden".
[[nodiscard]] base::Result<base::Placeholders> maskDeniedEntries(const Options& options);

// Removes the placeholders again once every process of the run is gone,
// each only while it is still an empty directory; best effort, as the
// helper is ending.
void removePlaceholders(const Options& options, base::Placeholders& placeholders);

// Changes to the command form's working directory (resolved beneath the
// workspace, never through a link that leaves it), then confines this
// thread with the kernel's abi; masked says maskDeniedEntries hid the
// denied entries. Errors: "open <path>: <reason>", "working directory
// <dir>: <reason>", and those of Ruleset.
[[nodiscard]] base::Result<> confine(const Options& options, int abi, bool masked);

}  // namespace landlockexec
