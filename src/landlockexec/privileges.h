// What a confined command keeps of the helper's privileges: no capability
// at all, no new user namespace, and with the network denied no socket
// that reaches past itself.
#pragma once

#include "base/result.h"

namespace landlockexec {

// Drops every capability from the calling thread for good: the bounding
// set is emptied, ambient capabilities cleared, and the securebits locked
// so that executing a program as root grants nothing back. Errors:
// "prctl: <reason>", "capset: <reason>".
[[nodiscard]] base::Result<> dropCapabilities();

// A seccomp filter for a command without network: sockets may be made
// only in the Unix family and only as streams or sequenced packets (a
// datagram socket, "raw" ones included, can send data and descriptors to
// any named socket on the host), connect is refused (a pathname
// socket outside the workspace is not covered by the file-system rules),
// io_uring (which makes and connects sockets beside the system calls) is
// unavailable, and system calls of another architecture are refused.
// REQUIRES: no_new_privs set. Errors: "seccomp: <reason>".
[[nodiscard]] base::Result<> denyNetworkSystemCalls();

// A seccomp filter refusing System V IPC and POSIX message queues, for a
// command that cannot have an IPC namespace of its own (which would hold
// none of the host's). REQUIRES: no_new_privs set. Errors: "seccomp:
// <reason>".
[[nodiscard]] base::Result<> denyIpcSystemCalls();

// The sandboxes' common seccomp filter (base::sandboxSeccompFilter): no new
// user namespace, whose capabilities would open the kernel's network
// configuration and more; no io_uring; no userfaultfd. REQUIRES:
// no_new_privs set. Errors: "seccomp: <reason>".
[[nodiscard]] base::Result<> refuseExploitHelpers();

// The filter for a command without a PID namespace of its own
// (base::ownProcessSeccompFilter): no change to the limits, scheduling or
// memory of a process that is not the caller, such as the helper's or the
// runner's. REQUIRES: no_new_privs set. Errors: "seccomp: <reason>".
[[nodiscard]] base::Result<> refuseOtherProcesses();

// The filter for a command without a view of its own
// (base::ownerAndAttributeSeccompFilter): no owner or extended attribute
// change on any file, the user's own outside the grants included.
// REQUIRES: no_new_privs set. Errors: "seccomp: <reason>".
[[nodiscard]] base::Result<> refuseOwnerAndAttributeChanges();

// Replaces the caller's session keyring (and the keys it holds or links)
// with a new empty one. Errors: "keyctl: <reason>".
[[nodiscard]] base::Result<> leaveSessionKeyring();

}  // namespace landlockexec
