// Ending every descendant of a subreaper (PR_SET_CHILD_SUBREAPER): the
// whole tree is stopped first, so that no process forks faster than the
// kill reaches it, then killed and reaped; what the killed leave comes to
// the subreaper. The reaper program (quarnel-reaper) and the Landlock
// helper share this.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/proc_stat.h"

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
  // The children of any process, from the lists of all its threads; empty
  // when they cannot be read (a masked /proc, no descriptor left).
  std::vector<pid_t> childrenOf(pid_t pid) const;

 private:
  bool readChildren(std::vector<pid_t>& pids) const;
  UniqueFd proc_;
  UniqueFd children_;
  pid_t self_ = 0;
};

// What ending the descendants left: whether every one was reaped, else the
// children still known when the bound ran out (each one SIGKILLed).
struct EndedDescendants {
  bool complete = true;
  std::vector<pid_t> left;
};

// Ends every descendant and reaps it: SIGSTOP to each, found by walking the
// lists of children from this process down, pass after pass until a pass
// finds none it had not stopped (a stopped process forks no more, so the
// cost follows the tree's size, not its fork rate); then SIGKILL to all of
// them. Again while a child is left (an orphan of a process that was
// continued meanwhile), until bound has passed. Where the lists below the
// children cannot be read, each round kills what the children are.
EndedDescendants endDescendants(const ChildScan& scan, std::chrono::milliseconds bound);

// For a subreaper whose Landlock domain scopes signals, so that kill(-1)
// reaches its descendants and nothing else: SIGKILL to all of them at once
// (the kernel walks every process in one go, and a fork that meets the
// kill fails), then reaping, again while a child is left, until bound.
EndedDescendants endScopedDescendants(const ChildScan& scan, std::chrono::milliseconds bound);

// How long whoever started a subreaper waits for it, once told to stop,
// before it SIGKILLs it; the subreaper itself spends at most three
// quarters of that ending the descendants (a starved machine with one CPU
// needs seconds for a wide tree), checked within each pass, so that the
// SIGKILL never comes first and leaves what it stopped behind stopped.
inline constexpr std::chrono::milliseconds kReaperStopBound{9000};
inline constexpr std::chrono::milliseconds kEndDescendantsBound = kReaperStopBound * 3 / 4;

// What is left, said as pids ("123 456"), or "(children not listed)".
std::string leftText(const EndedDescendants& ended);

// How a subreaper reaches its descendants.
enum class DescendantKill {
  StopTree,     // endDescendants
  SignalScope,  // endScopedDescendants
};

// Ends the descendants so within kEndDescendantsBound; where some are left,
// says so on standard error: "<program>: processes still there after 8000
// ms<note>: <pids>". Returns what was done.
EndedDescendants endDescendantsOrSay(const ChildScan& scan, const char* program, const char* note,
                                     DescendantKill kill = DescendantKill::StopTree);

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
