// What both bubblewrap forms, the agent runtime's and the command
// sandbox's, are built from: the options they start with, a read-only /proc
// with the host's kernel state masked, the sandboxes' seccomp filter, the
// masks over the workspace's private entries and mount points for those it
// lacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/placeholders.h"
#include "base/result.h"

namespace runnertools {

// The options both forms start with: new user, PID, IPC, UTS and (where
// the kernel has them) cgroup namespaces, the network left to the form
// ("--unshare-net" where it is denied); bubblewrap dying with its parent, a
// new session, no user namespace inside and no capability; the form's host
// name; read-only where the host has them, the system directories (/usr,
// /bin, /lib, /lib64) and the files of /etc that loading a program and
// resolving a name read (ld.so.cache, ssl, resolv.conf, hosts,
// nsswitch.conf), no other part of /etc; a fresh /proc and /dev; /tmp in
// memory (tmpOptions) holding /tmp/home; an empty /workspace for the form's
// bind of its workspace. The form's own binds and bubblewrapHardening follow.
std::vector<std::string> bubblewrapBaseOptions(std::string_view hostname, int64_t memoryBytes);

// What follows the base options in both forms: deviceBinds (the
// privateDeviceBinds options of the run, or none), devOptions,
// procfsProtection and seccompOptions(seccompFd).
std::vector<std::string> bubblewrapHardening(const std::vector<std::string>& deviceBinds, int64_t memoryBytes,
                                             int seccompFd);

// The options that hide workspace/name at /workspace/name: none when it is
// missing, an empty read-only tmpfs over a directory, the host's /dev/null
// bound read-only over a regular file (a writable bind would let the command
// change that node's mode or owner through the entry). Errors, whose text
// is what each form reports and whose cause is the failure beneath, if any:
// "private workspace metadata could not be inspected" (cause "lstat <path>:
// <reason>"), "private workspace metadata cannot be a symlink", "private
// workspace metadata has an unsupported type".
[[nodiscard]] base::Result<std::vector<std::string>> privateEntryMask(const std::string& workspace,
                                                                      std::string_view name);

// The options that follow "--proc /proc". A root runner's command runs as
// the host's uid 0, for whom only a file's mode guards the kernel's settings
// in /proc/sys, /proc/sysrq-trigger and the like, and bubblewrap covers
// none of them: all of /proc is remounted read-only, and each of acpi,
// asound, kcore, keys, latency_stats, sched_debug, scsi, slabinfo,
// timer_list, timer_stats and vmallocinfo that hostProc has is masked (a file under /dev/null, a
// directory under an empty read-only tmpfs).
std::vector<std::string> procfsProtection(const std::string& hostProc = "/proc");

// The file systems in memory of a bubblewrap form, bounded by the memory
// its run may hold (memoryBytes): they take memory that no process's limit
// counts, and bubblewrap otherwise gives each the kernel's default of half
// the host's memory. /tmp may hold half of memoryBytes, /dev/shm a quarter,
// so that both full leave a quarter to the processes.
// tmpOptions replace "--tmpfs /tmp": "--size" half "--tmpfs" "/tmp".
std::vector<std::string> tmpOptions(int64_t memoryBytes);
// devOptions follow "--dev /dev" and the device binds: /dev/shm its own
// tmpfs of a quarter, then the rest of /dev (a tmpfs of the default size
// holding only bubblewrap's nodes and links) read-only. The nodes and
// /dev/pts are mounts of their own and stay as they were.
std::vector<std::string> devOptions(int64_t memoryBytes);

// "--seccomp" and fd, on which bubblewrap must find bubblewrapSeccompFilter().
std::vector<std::string> seccompOptions(int fd);

// The instructions of base::sandboxSeccompFilter, as bubblewrap reads them.
std::string bubblewrapSeccompFilter();

// A memory file holding content, read from its start: how bubblewrap gets
// its options and its filter without a path anyone else can reach. Errors:
// "memfd_create: <reason>", "write: <reason>", "lseek: <reason>".
[[nodiscard]] base::Result<base::UniqueFd> bubblewrapInput(std::string_view content);

// bubblewrap masks a private entry (kPrivateMetadataNames) by mounting over
// it, and would make a missing one itself in the host's workspace and leave
// it there. While the answer lives, each private entry missing at the top of
// the workspace is an empty directory made for the purpose
// (base::Placeholders), which the masks then cover like any other. Errors:
// "open <workspace>: <reason>", "make <path>: <reason>".
[[nodiscard]] base::Result<base::Placeholders> privateEntryPlaceholders(const std::string& workspace);

}  // namespace runnertools
