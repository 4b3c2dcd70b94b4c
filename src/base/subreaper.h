// Ending every descendant of a subreaper: each one killed leaves its
// children to the subreaper (PR_SET_CHILD_SUBREAPER, or a PID namespace's
// init), and the next round takes them. The reaper program (quarnel-reaper)
// and the Landlock helper share this.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace base {

// What the subreaper needs from /proc, opened before anything of the run
// starts: a run that later masks /proc or lowers this process's descriptor
// limit does not blind it.
class ChildScan {
 public:
  // Opens /proc and this process's list of children (either may fail:
  // a kernel without the list, a masked /proc).
  ChildScan();
  // False when not even /proc could be opened.
  bool usable() const { return bool(proc_) || bool(children_); }

  // The children of this (single-threaded) process: from its list of
  // children, or, where that cannot be read (or is empty while a child
  // lives), from the parent field of every process in /proc.
  std::vector<pid_t> children() const;
  // The same, always from the parent fields.
  std::vector<pid_t> childrenByParent() const;

 private:
  bool readChildren(std::vector<pid_t>& pids) const;
  UniqueFd proc_;
  UniqueFd children_;
  pid_t self_ = 0;
};

// The pids of a whitespace-separated list, as /proc/<pid>/task/<tid>/children
// writes it; a number past the largest pid (2^22) is dropped.
std::vector<pid_t> parsePidList(std::string_view text);

// What ending the descendants left: whether every one was reaped, else the
// children still known when the bound ran out (each one SIGKILLed).
struct EndedDescendants {
  bool complete = true;
  std::vector<pid_t> left;
};

// SIGKILLs and reaps every descendant, and every child besides; returns
// once there is no child left, or when `bound` has passed.
EndedDescendants endDescendants(const ChildScan& scan, std::chrono::milliseconds bound);

// How long a subreaper told to stop spends ending the descendants at most;
// whoever started it waits a second more (kReaperStopBound) before it
// SIGKILLs it.
inline constexpr std::chrono::milliseconds kEndDescendantsBound{4000};
inline constexpr std::chrono::milliseconds kReaperStopBound = kEndDescendantsBound + std::chrono::seconds(1);

// endDescendants within kEndDescendantsBound; where some are left, says so
// on standard error: "<program>: processes still there after 4000 ms<note>:
// <pids>".
void endDescendantsOrSay(const ChildScan& scan, const char* program, const char* note);

// The signals a subreaper supervises: SIGCHLD and the ones that end a run
// (TERM, INT, HUP, QUIT), to be blocked so that they queue.
sigset_t supervisedSignals();

// What waiting for the command ended with: its wait status, or the first
// ending signal that came before it ended (0 when none did).
struct CommandWait {
  int status = 0;
  int signal = 0;
};

// Waits for command, reaping whatever else ends meanwhile, until it ends
// or a signal of signals other than SIGCHLD comes. REQUIRES: signals
// blocked in this process.
CommandWait waitForCommand(pid_t command, const sigset_t& signals);

// Ends this process as status says the command ended: the same exit
// status, or the same signal (without a core of its own).
[[noreturn]] void endLike(int status);

}  // namespace base
