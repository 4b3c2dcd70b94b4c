// The end of an assignment worktree's life: removal after the terminal
// acknowledgement (WorktreeManager::Cleanup), preservation of a dirty
// worktree's uncommitted work under a retained ref before a safe retry
// (WorktreeManager::PreserveRetainedChanges), and the exact retention
// clean-ups of a delivered worktree and its local branch. The operations
// themselves are WorktreeManager's methods (manager.h); this file holds the
// names and texts they share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "runner/state/store.h"

namespace runner::worktrees {

// "refs/sabrel/retained/<worktree UUID>/<runner execution UUID>".
std::string retainedRef(std::string_view worktreeUUID, std::string_view executionUUID);

// "sabrel retry: retained changes of execution <runner execution UUID>".
std::string retainedStashMessage(std::string_view executionUUID);

// Logs, through the plain line logger (one INFO record):
//   [worktree] retained branch "<name>" after cleanup (not safely deletable): <err>
void logCleanupBranchRetained(std::string_view branchName, const base::Error& err);

// Succeeds unless a live process carries both of the row's marks (its
// execution and its worktree) in its environment (the agent, a command of
// its tools), or a process of this user whose environment cannot be read,
// and that is not provably another's (an ancestor of this serve, a live
// serve's), might be one: the worktree is left as it is until nothing of
// the run is left, since such a command may still rewrite it, ".git"
// included. Asked only where the row says a process of its run may live
// (its RunMayLive mark, or its last error runner_local_server_shutdown_failed:
// its tool server did not stop). Fails with
// "cleanup_run_alive" "the execution's run still has live processes; its
// worktree is left alone", the pids as cause ("processes 12 34",
// "processes 12; unreadable 56"). A process in the run's control group
// (base/run_cgroup.h), marked or not, counts the same; an empty group is
// removed.
[[nodiscard]] base::Result<> requireRunEnded(const state::LocalAssignment& local);

}  // namespace runner::worktrees
