// The ownership marker: "talvendo/runner-assignment.json" in a worktree's
// private Git directory, naming the assignment the worktree belongs to.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runnerprotocol/assignment.h"

namespace runner::worktrees {

inline constexpr size_t kMarkerLimit = 65536;

struct AssignmentMarker {
  std::string RunnerExecutionUUID;
  std::string WorkspaceLeaseUUID;
  std::string TicketGitWorkUUID;
  std::string RepositoryUUID;
  std::string WorktreeUUID;
  std::string BranchRef;
  std::string BaseOID;

  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_execution_uuid", &AssignmentMarker::RunnerExecutionUUID),
                      base::json::field("workspace_lease_uuid", &AssignmentMarker::WorkspaceLeaseUUID),
                      base::json::field("ticket_git_work_uuid", &AssignmentMarker::TicketGitWorkUUID),
                      base::json::field("repository_uuid", &AssignmentMarker::RepositoryUUID),
                      base::json::field("worktree_uuid", &AssignmentMarker::WorktreeUUID),
                      base::json::field("branch_ref", &AssignmentMarker::BranchRef),
                      base::json::field("base_oid", &AssignmentMarker::BaseOID));
};

AssignmentMarker markerFor(const runnerprotocol::Assignment& assignment);

// Writes the assignment's marker (two-space indent, one newline, mode 0600)
// with atomicPrivateWrite. Coded error "worktree_marker_failed", "worktree
// private Git directory could not be resolved"; write errors plain.
[[nodiscard]] base::Result<> writeMarker(const base::Context& ctx, std::string_view worktreePath,
                                         const runnerprotocol::Assignment& assignment);

// Reads the marker leniently (unknown keys ignored). Coded errors:
//   worktree_marker_missing: "retained worktree Git directory is unavailable",
//     "retained worktree marker is unavailable" (also when absent)
//   worktree_marker_invalid: "retained worktree marker exceeds its bound"
//     (over kMarkerLimit), "retained worktree marker is invalid"
[[nodiscard]] base::Result<AssignmentMarker> readMarker(const base::Context& ctx, std::string_view worktreePath);

}  // namespace runner::worktrees
