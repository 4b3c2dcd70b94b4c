// Seccomp filters as classic BPF programs, built in one place for both
// sandboxes: the Landlock helper installs them on itself, bubblewrap reads
// them from a descriptor ("--seccomp FD").
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

using SeccompProgram = std::vector<sock_filter>;

// A program that starts so: a call of another architecture ends the
// process, an x32 call fails with ENOSYS, and the system call's number is
// loaded for rest to compare.
SeccompProgram seccompProgram(std::initializer_list<sock_filter> rest);

// The action that fails a call with err.
constexpr uint32_t seccompErrno(int err) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA); }

// Where the low 32 bits of the call's argument index are read from.
constexpr uint32_t seccompArgumentLow(int index) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + index * sizeof(uint64_t));
}

// The filter every sandboxed program runs under. It refuses what no
// confined program needs and local privilege escalations keep using: a new
// user namespace (unshare and clone with CLONE_NEWUSER fail with EPERM;
// clone3, whose flags a filter cannot read, fails with ENOSYS, on which
// callers fall back to clone), io_uring (ENOSYS), userfaultfd (EPERM) and
// the kernel's key management (keyctl, add_key, request_key: ENOSYS, as on
// a kernel without keys), whose user keyring no namespace of these
// sandboxes separates. Everything else is allowed.
SeccompProgram sandboxSeccompFilter();

// For a sandbox that shares the process space and the uid with its runner
// (no PID namespace): the calls that change or read another process's
// limits, scheduling or memory by pid, process group or uid, which the
// kernel allows between processes of one uid, fail with EPERM unless they
// name the caller itself (pid 0; for setpriority, getpriority and
// ioprio_set the caller's own process): prlimit64, setpriority,
// getpriority, ioprio_set, sched_setaffinity, sched_setscheduler,
// sched_setparam, sched_setattr, migrate_pages, move_pages and
// get_robust_list. kcmp, process_madvise and process_mrelease, which only
// ever name another process, always fail. A thread's own id counts as
// another process: setting one thread's affinity or priority fails too.
SeccompProgram ownProcessSeccompFilter();

// For a sandbox whose processes have the runner's uid and no view of their
// own (no mount namespace): Landlock governs no owner or extended attribute
// change, so every file that uid owns would be in reach. The chown family
// (chown, lchown, fchown, fchownat) fails with EPERM, as for a user who may
// not give a file away; the setxattr and removexattr families (ACLs and
// security labels among them) with EOPNOTSUPP, as on a file system without
// attributes, which copying tools take in their stride. Reading attributes
// stays. The file ioctls that set an inode's flags (nodump, immutable,
// ...), generation, extended flags or a verity or encryption policy fail
// with EPERM too: they need only a descriptor opened for reading. chmod and utime are left: a command changes its own files'
// modes and times, and no filter can tell those apart from the user's
// others.
SeccompProgram ownerAndAttributeSeccompFilter();

// Puts program in force on the calling thread and what it starts.
// REQUIRES: no_new_privs set. Errors: "seccomp: <reason>".
[[nodiscard]] Result<> installSeccomp(const SeccompProgram& program);

// The program's instructions as bytes, the form bubblewrap reads.
std::string seccompBytes(const SeccompProgram& program);

}  // namespace base
