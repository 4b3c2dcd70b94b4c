/*
 * Stores and reads the JSON record that says which assignment owns a worktree. Both directions ask
 * Git for the worktree's own Git directory first, so writer and reader agree on the location. The
 * reader separates a missing marker from an invalid one, and DiscardUnfinished relies on that: it
 * deletes only on the missing code.
 */
#include "runner/worktrees/marker.h"

#include "base/files.h"
#include "base/path.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runner/worktrees/private_write.h"

namespace runner::worktrees {
namespace {

// For a linked worktree `--git-dir` names its private directory below the repository's worktrees
// directory, not the shared one, so worktrees do not overwrite each other's markers and the file
// never shows in git status. The absolute form is needed because the path is opened from the
// runner's own working directory.
base::Result<std::string> markerPath(const base::Context& ctx, std::string_view worktreePath) {
  const std::string gitDir =
      TRY(repositories::runGit(ctx, worktreePath, {"rev-parse", "--path-format=absolute", "--git-dir"}));
  return base::filepath::join({gitDir, "talvendo", "runner-assignment.json"});
}

bool tooLarge(const base::Error& err) {
  const auto* failure = base::find<base::RegularFileFailure>(err);
  return failure != nullptr && failure->step == base::RegularFileStep::TooLarge;
}

}  // namespace

// Values are matched to fields by position and all are strings, so a changed order in
// AssignmentMarker would still compile and mix them up.
AssignmentMarker markerFor(const runnerprotocol::Assignment& a) {
  return {a.runner_execution_uuid,
          a.workspace_lease_uuid,
          a.ticket_git_work_uuid,
          a.repository_uuid,
          a.worktree_uuid,
          a.branch_ref,
          a.base_oid};
}

base::Result<> writeMarker(const base::Context& ctx, std::string_view worktreePath,
                           const runnerprotocol::Assignment& assignment) {
  auto path = markerPath(ctx, worktreePath);
  if (!path) {
    return base::fail(
        newDiagnostic("worktree_marker_failed", "worktree private Git directory could not be resolved", path.error()));
  }
  base::json::Options options;
  options.indent = "  ";
  options.newline = base::json::FinalNewline::Append;
  const std::string bytes = TRY(base::json::encode(markerFor(assignment), options));
  return atomicPrivateWrite(*path, bytes);
}

base::Result<AssignmentMarker> readMarker(const base::Context& ctx, std::string_view worktreePath) {
  auto path = markerPath(ctx, worktreePath);
  if (!path) {
    return base::fail(
        newDiagnostic("worktree_marker_missing", "retained worktree Git directory is unavailable", path.error()));
  }
  auto content = base::readRegularFile(*path, kMarkerLimit);
  if (!content) {
    // Too large counts as invalid, not missing: something was written there, so the worktree must
    // not pass for unfinished.
    if (tooLarge(content.error())) {
      return base::fail(newDiagnostic("worktree_marker_invalid", "retained worktree marker exceeds its bound"));
    }
    return base::fail(
        newDiagnostic("worktree_marker_missing", "retained worktree marker is unavailable", content.error()));
  }
  auto marker = base::json::decodeLenient<AssignmentMarker>(*content);
  if (!marker) {
    return base::fail(newDiagnostic("worktree_marker_invalid", "retained worktree marker is invalid", marker.error()));
  }
  return *marker;
}

}  // namespace runner::worktrees
