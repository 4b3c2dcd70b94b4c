// How long a confined command's processes live: no longer than the command.
//
// Where the helper may have them (as root, or through a user namespace of
// its own ids), the command runs in new PID, mount and IPC namespaces (no
// System V object or message queue of the host is there) under a
// small init of its own: when the command ends, is signalled to end, or
// the helper dies, the kernel ends every process of the namespace, and the
// helper returns only once they are all gone. Elsewhere the helper is a
// subreaper in a Landlock domain of its own that scopes signals: every
// orphan of the command becomes its child, and one kill(-1) ends them all
// before it reaps them and returns (base/subreaper.h, bounded); only a
// SIGKILL of the helper itself leaves them to the reaper the runner starts
// it under. A parent-death signal the helper was started with becomes
// SIGTERM, so the death of its parent ends the run as a stop request does.
#pragma once

#include <functional>

#include "base/result.h"

namespace landlockexec {

struct Isolation {
  bool namespaces = false;  // new PID, mount and IPC namespaces
};

// Enters mount and IPC namespaces private to this run and arranges for the next
// child to start a new PID namespace; no namespace at all where neither
// root nor a user namespace allows it. Errors (a user namespace entered
// but unusable): "<path>: <reason>", "mount: <reason>".
[[nodiscard]] base::Result<Isolation> isolate();

// Runs command (which never returns: it executes the command or exits) in
// a new process and waits until it and every descendant have ended. A
// SIGTERM, SIGINT, SIGHUP or SIGQUIT to the helper meanwhile (or the death
// of its parent, when it was started with a parent-death signal) ends them
// all at once. Returns the command's wait status, or, when a signal ended the
// run, a status saying the helper was ended by that signal.
// With namespaces, inNamespace runs first in the new PID namespace (for
// what must be done from inside it); when it returns false (having said
// why on standard error) the command never starts and the status says the
// helper failed.
int runToTheEnd(const Isolation& isolation, const std::function<bool()>& inNamespace,
                const std::function<void()>& command);

}  // namespace landlockexec
