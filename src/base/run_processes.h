// The processes of a run, found by the marks the runner puts in the
// environment of everything a run starts: the execution and the worktree
// it was given. The one definition of "a run's process" that recovery and
// the clean-up guard share: both marks must be there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"

namespace base {

inline constexpr std::string_view kExecutionMark = "QUARNEL_RUNNER_EXECUTION_UUID";
inline constexpr std::string_view kWorktreeMark = "QUARNEL_WORKTREE_UUID";

// The marks of one run.
struct RunMarks {
  std::string execution;
  std::string worktree;
};

// One process, named by its pid and its start time (the pair names it even
// after the pid is handed on), held by a pidfd taken before anything of it
// was read where the kernel gives one.
struct RunProcess {
  pid_t pid = 0;
  std::uint64_t started = 0;
  UniqueFd pidfd;
};

struct RunProcesses {
  // Per execution asked about, the live processes that carry both of its
  // marks; executions with none are absent.
  std::map<std::string, std::vector<RunProcess>> byExecution;
  // Live processes of this user whose environment could not be read (a
  // process that made itself non-dumpable, a read refused): any of them may
  // be any run's. Other users' processes are never looked at.
  std::vector<RunProcess> unreadable;
};

// One pass over /proc for every run asked about. Each process of this
// user (the owner of its /proc entry, checked before anything else of it
// is read) has its whole environment streamed, however large, and matched
// entry by entry; a process whose leading thread ended shows its other
// threads' environment. A process that rewrote its marks in place carries
// none and is not found; so is one whose threads all ended. This process
// is never among them.
RunProcesses findRunProcesses(std::span<const RunMarks> runs);

// Signals p, through its pidfd; without one, only while its pid still
// names the process found (same start time). False when it is gone.
bool signalRunProcess(const RunProcess& p, int sig);

// Whether every thread of p has ended (or its pid names another process).
bool runProcessEnded(const RunProcess& p);

// Whether pid runs this very program: the same file, or a byte-identical
// copy of it.
bool runsThisProgram(pid_t pid);

// The live `runner ... serve` of this program that pid runs under (the
// topmost of nested ones), 0 when none: a killed serve's processes were
// handed to a reaper or to init, while a live serve's still descend from it.
// Nothing above this very process counts, nor a serve whose environment
// names one of runs (either mark) or cannot be read: a run may start this
// program itself, and what runs under that is the run's.
pid_t liveServeOf(pid_t pid, std::span<const RunMarks> runs);

// Removes from found the processes that run under a live serve (as
// liveServeOf judges it for runs), and returns them as (pid, serve).
std::vector<std::pair<pid_t, pid_t>> setAsideLiveServes(std::vector<RunProcess>& found,
                                                        std::span<const RunMarks> runs);

// Removes from unreadable the processes that provably are no earlier run's:
// this process's ancestors (what started this serve: init, a container's
// first process, a shell), a live serve itself and what runs under one or
// under this process (live serves as liveServeOf judges them for runs).
// Returns how many were removed.
size_t setAsideKnownUnreadable(std::vector<RunProcess>& unreadable, std::span<const RunMarks> runs);

}  // namespace base
