// Starting one child process: the code that runs in the child between the
// clone and the exec of its program, and the clone itself. The process
// runner (process.cpp) is its one user.
//
// The child is a vfork-style clone: until it executes the program (or
// fails to) it runs on a stack of its own in this process's memory while
// the parent waits, and other threads of this process may hold any lock.
// So the code between clone and exec (spawn.cpp, from SpawnPlan down to
// childMain) keeps to these rules:
// - only async-signal-safe calls: system calls and their thin wrappers
//   (no malloc, no stdio, no iostream, no exceptions, no std::string or
//   container that may allocate, no logging);
// - no lock of any kind, no thread-local state, nothing that libc may guard
//   with one (getenv, setenv, strerror, dlopen...);
// - everything it reads (paths, argument and environment arrays, the
//   descriptors to move) prepared by the parent before the clone, and
//   nothing the parent owns changed, but SpawnPlan::error;
// - a failure sets that errno and ends the child with _exit(127), never
//   exit() (which would run this process's handlers and flush its buffers);
// - no signal handler of ours may run in it: every signal stays blocked
//   across the clone until the child has reset every disposition.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace base {

// The descriptors the child gets as 0, 1 and 2; -1 for stdin is /dev/null.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// How the child starts, besides its program, arguments and environment.
struct SpawnSettings {
  ChildStdio stdio;
  // The child's working directory; empty keeps ours.
  std::string dir;
  // Inherited as 3, 4, ... in this order. Each must be numbered above
  // 2 + extra.size(), so that no move overwrites one still to be moved.
  std::vector<UniqueFd> extra;
  // A new empty session keyring instead of ours.
  bool newSessionKeyring = false;
  // An open directory of a cgroup v2 group the child joins before anything
  // else (base/run_cgroup.h); -1 leaves it in ours.
  int cgroup = -1;
};

// Starts program (an absolute or relative path, never looked up) with args
// as its argv and env as its whole environment: in a process group of its
// own, with SIGKILL as its parent-death signal, default signal dispositions
// and an empty signal mask, and only descriptors 0-2 and settings.extra open
// (in settings.cgroup, when set: a child that cannot join fails to start).
// Returns once it runs the program. Errors: "mmap: <reason>" and
// "fork/exec <program>: <reason>" (the child, if any, reaped).
[[nodiscard]] Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, const SpawnSettings& settings);

}  // namespace base
