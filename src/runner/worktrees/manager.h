// The assignment worktrees under the runner's private worktree root: each a
// linked worktree of the registered repository at <root>/<worktree UUID> on
// the assignment's branch, with an ownership marker and a ticket-work binding
// in its private Git directory. Every later call re-verifies it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/interfaces/collaborators.h"
#include "runner/state/store.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/delivery_cleanup.h"

namespace runner::worktrees {

using runner::interfaces::WorktreeSnapshot;

// The free room below which the worktree root counts as full: too little
// for any checkout, and small enough that a small file system that holds
// the whole state (the worktrees beside the database) still serves.
inline constexpr uint64_t kMinWorktreeRoomBytes = 1024 * 1024;

class WorktreeManager final : public runner::interfaces::AssignmentWorktrees {
 public:
  // Creates root (and missing parents) with mode 0700 and keeps its
  // absolute form with every link resolved. Errors: "runner worktree root is
  // required", the absolute-path error, coded "worktree_root_unavailable"
  // ("worktree root could not be created", "... could not be resolved").
  [[nodiscard]] static base::Result<std::shared_ptr<WorktreeManager>> create(std::string_view root);

  const std::string& root() const { return root_; }

  // Fails with "worktree root <root>: <cause>" while the root's file system
  // is read-only or has less than kMinWorktreeRoomBytes free (the causes of
  // base::checkRoom).
  [[nodiscard]] base::Result<> CheckRoom() const override;

  // Checks the assignment, its refs, the target's OID and the registered
  // checkout's cleanliness; then re-verifies the existing worktree, or
  // creates, adopts ("base", "head", "head_descendant") or resumes one and
  // writes its marker and binding. Every refusal is a coded error; nothing is
  // rolled back after `git worktree add`.
  base::Result<interfaces::WorktreeSnapshot> Provision(const base::Context& ctx, const state::Repository& repository,
                                                       const runnerprotocol::Assignment& assignment) override;

  // The snapshot of the existing worktree at path when it passes every
  // ownership check (recovered Git link, canonical path inside the root,
  // the link naming its own Git directory in repositoryPath, marker,
  // branch, a head that is a commit of repositoryPath). Coded errors:
  // "worktree_recovery_path_mismatch", "worktree_marker_mismatch",
  // "worktree_branch_mismatch", and those of the recovery,
  // checkWorktreeGitLink, readMarker, snapshot and checkCommitInRepository
  // unchanged.
  [[nodiscard]] base::Result<interfaces::WorktreeSnapshot> verifyExisting(
      const base::Context& ctx, const std::string& path, std::string_view repositoryPath,
      const runnerprotocol::Assignment& assignment) const;

  // Removes the clean worktree of a terminally acknowledged assignment
  // (stored path, canonical, inside the root, re-verified; `git worktree
  // remove` never forced), then tries `git branch -d` of its branch and only
  // logs when Git keeps it (logCleanupBranchRetained). Coded errors:
  // "cleanup_not_acknowledged", "cleanup_path_missing",
  // "cleanup_path_mismatch", those of verifyExisting unchanged,
  // "cleanup_status_failed", "cleanup_retained_dirty" (nothing touched),
  // "cleanup_remove_failed".
  // A worktree already gone (a clean-up interrupted after the removal, or
  // one never made) counts as removed; a row without a stored path is
  // cleaned at <root>/<worktree UUID>, a half-made worktree there discarded.
  [[nodiscard]] base::Result<> Cleanup(const base::Context& ctx, const state::Repository& repository,
                                       const state::LocalAssignment& local);

  // Removes a worktree at <root>/<worktree UUID> that has no marker (an
  // interrupted `git worktree add` or a stop before the marker): its lock,
  // registration and directory; then prunes. A marked worktree, or none, is
  // left as it is. Coded errors: "invalid_worktree_uuid",
  // "worktree_path_unavailable", "worktree_recovery_path_mismatch",
  // "worktree_discard_failed", "worktree_prune_failed".
  [[nodiscard]] base::Result<> DiscardUnfinished(const base::Context& ctx, const state::Repository& repository,
                                                 const runnerprotocol::Assignment& assignment) override;

  // Saves the uncommitted work (tracked changes and untracked files) of a
  // terminally acknowledged assignment's worktree as a stash-form commit
  // pinned by retainedRef() in the repository, then cleans the worktree.
  // The repository's stash list is never used: it is shared by every
  // worktree of the repository. Returns the ref, or empty text when there
  // was nothing to preserve (nothing pinned, a log line says so). Coded
  // errors: "preserve_not_acknowledged", the path and verification errors of
  // Cleanup, "preserve_stash_failed", "preserve_pin_failed",
  // "preserve_clean_failed", "cleanup_status_failed",
  // "cleanup_retained_dirty".
  [[nodiscard]] base::Result<std::string> PreserveRetainedChanges(const base::Context& ctx,
                                                                  const state::Repository& repository,
                                                                  const state::LocalAssignment& local);

  // Removes <root>/<worktree UUID> of a delivered assignment when its
  // marker, branch, head and cleanliness match the target exactly. True when
  // removed now, false when it was already gone. Coded errors:
  // "cleanup_target_invalid", "cleanup_repository_mismatch",
  // "cleanup_path_mismatch", checkWorktreeGitLink's, readMarker's, "worktree_marker_mismatch",
  // "worktree_branch_mismatch", "cleanup_head_mismatch",
  // "cleanup_status_failed", "cleanup_retained_dirty", "cleanup_remove_failed".
  [[nodiscard]] base::Result<bool> CleanupRetentionWorkspace(const base::Context& ctx,
                                                             const state::Repository& repository,
                                                             const runnerprotocol::DeliveryCleanupTarget& target);

  // Deletes the delivered branch by compare-and-delete against the expected
  // OID once its worktree is gone and no worktree has it checked out. True
  // when deleted now, false when already absent. Coded errors:
  // "cleanup_target_invalid", "cleanup_repository_mismatch",
  // "local_ref_workspace_present", "cleanup_path_mismatch", refCheckedOut's
  // and refExists' unchanged, "local_ref_still_checked_out",
  // "local_ref_head_mismatch", "local_ref_delete_failed",
  // "local_ref_delete_unconfirmed".
  [[nodiscard]] base::Result<bool> CleanupRetentionLocalRef(const base::Context& ctx,
                                                            const state::Repository& repository,
                                                            const runnerprotocol::DeliveryCleanupTarget& target);

 private:
  explicit WorktreeManager(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> verifyRetained(const base::Context& ctx, std::string_view repositoryPath,
                                           const state::LocalAssignment& local) const;
  base::Result<> checkPreconditions(const base::Context& ctx, const std::string& repositoryPath,
                                    const runnerprotocol::Assignment& assignment) const;
  std::string root_;
};

// The worktree's state against targetRef, read under base::localGitSeal;
// the adoption rule is empty. Coded error "worktree_inspection_failed",
// "worktree could not be inspected".
[[nodiscard]] base::Result<interfaces::WorktreeSnapshot> snapshot(const base::Context& ctx, std::string_view path,
                                                                  std::string_view targetRef);

// Saves the assignment's ticket-work binding into the worktree's Git
// directory. Coded errors "worktree_inspection_failed" ("new worktree could
// not be inspected"), "worktree_binding_failed".
[[nodiscard]] base::Result<> writeCompatibilityBinding(const base::Context& ctx, std::string_view path,
                                                       const runnerprotocol::Assignment& assignment);

// Frees branchRef from a clean older worktree (prune, find the holder, check
// it is clean, `git worktree remove` without force). A dirty holder is left
// alone. Coded errors "worktree_prune_failed", "worktree_list_failed",
// "abandoned_worktree_unreadable", "abandoned_worktree_dirty",
// "abandoned_worktree_remove_failed".
[[nodiscard]] base::Result<> releaseAbandonedWorktree(const base::Context& ctx, std::string_view repositoryPath,
                                                      std::string_view branchRef, std::string_view newPath);

// "base" when tip is the base OID, "head" when it is the head OID (letter
// case ignored); empty otherwise.
std::string classifyBranchAdoption(std::string_view tip, const runnerprotocol::Assignment& assignment);

// Whether tip descends from the assignment's head OID, which must be set and
// differ from the base OID and from tip; any Git failure counts as no.
bool descendsFromAcknowledgedHead(const base::Context& ctx, std::string_view repositoryPath, std::string_view tip,
                                  const runnerprotocol::Assignment& assignment);

}  // namespace runner::worktrees
