// The private mount view: a fresh root in which only what the command is
// granted exists, as it is on the host, so that Landlock is the second
// layer rather than the only one. Pathname sockets outside the grants
// (which Landlock does not govern) are then not there to connect to, and
// the mode, owner, times and attributes of files outside the writable
// grants cannot change: every other grant is a read-only bind.
//
// The view holds, each at its host path: the system directories and the
// few /etc files (read-only); the device nodes /dev/null, /dev/zero,
// /dev/full, /dev/random and /dev/urandom (read-only binds, so they can
// be written but not changed); the workspace (read-only unless writable,
// the denied entries' masks along with it); the scratch directory; the
// read-only roots; the agent runtime's own control socket (read-only:
// connecting needs no write access); the /proc of the run's PID namespace
// (read-only, and never opened: Landlock grants nothing there). Nothing is
// setuid, nothing but the device nodes is a device. No /tmp.
#pragma once

#include "base/result.h"
#include "landlockexec/options.h"

namespace landlockexec {

// Builds the view, not yet the root. REQUIRES: a mount namespace private
// to this run, the denied entries already masked. Errors: "open <path>:
// <reason>", "<call> <path>: <reason>".
[[nodiscard]] base::Result<> buildPrivateView(const Options& options);

// Makes the view built the root of this mount namespace, with the /proc
// of this process's PID namespace; the working directory stays the same
// path when the view has it, else it is the new root. REQUIRES: called
// from inside the run's new PID namespace. Errors: "<call> <path>:
// <reason>".
[[nodiscard]] base::Result<> enterPrivateView();

}  // namespace landlockexec
