/*
 * Gives an assignment its own linked Git worktree below the root, and accepts that worktree again
 * on a later call. Provision runs the preconditions first; if something is already at the path,
 * verifyExisting alone decides, otherwise the state of the branch selects the arguments of `git
 * worktree add`, and marker, binding and snapshot follow in that order. The marker ties a
 * directory to its assignment: verifyExisting demands a matching one, while DiscardUnfinished
 * removes a directory only when its marker is reported missing. The manager itself holds just the
 * resolved root; branch, head and cleanliness are asked of Git anew on each call.
 */
#include "runner/worktrees/manager.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "base/git_command.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/room.h"
#include "base/strings.h"
#include "base/tree.h"
#include "gitwork/inspect.h"
#include "gitwork/store.h"
#include "logging/logger.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runner/worktrees/git_link.h"
#include "runner/worktrees/marker.h"
#include "runner/worktrees/refs.h"
#include "runner/worktrees/runtime_git_metadata.h"
#include "runnerprotocol/patterns.h"

namespace runner::worktrees {
namespace {

using runnerprotocol::Assignment;

// `git worktree add` wants the short name: it would detach the head on a full ref, and `-b` would
// create a branch below refs/heads/refs/heads/. So "refs/heads/work/7" becomes "work/7"; text
// without the prefix passes unchanged.
std::string branchName(std::string_view branchRef) {
  constexpr std::string_view kHeads = "refs/heads/";
  return std::string(branchRef.starts_with(kHeads) ? branchRef.substr(kHeads.size()) : branchRef);
}

// The `^{commit}` suffix peels an annotated tag to its commit and makes a ref to a tree or blob
// fail, so the OID can be compared with the assignment's commit OIDs.
base::Result<std::string> commitOf(const base::Context& ctx, std::string_view repositoryPath, std::string_view ref) {
  return repositories::runGit(ctx, repositoryPath, {"rev-parse", "--verify", std::string(ref) + "^{commit}"});
}

// "" when the registered checkout shows no change or untracked file.
base::Result<std::string> statusOf(const base::Context& ctx, std::string_view dir) {
  // The explicit untracked mode overrides a status.showUntrackedFiles setting that would hide new
  // files. Ignored files are not listed, so a checkout holding only those counts as clean.
  return repositories::runGit(ctx, dir, {"status", "--porcelain=v1", "--untracked-files=normal"});
}

// Identifiers and the branch must match byte for byte; only the OID ignores letter case, since hex
// digits may come in either. TicketGitWorkUUID takes no part in the match.
bool markerMatches(const AssignmentMarker& m, const Assignment& a) {
  return m.RunnerExecutionUUID == a.runner_execution_uuid && m.WorkspaceLeaseUUID == a.workspace_lease_uuid &&
         m.RepositoryUUID == a.repository_uuid && m.WorktreeUUID == a.worktree_uuid && m.BranchRef == a.branch_ref &&
         base::equalFoldASCII(m.BaseOID, a.base_oid);
}

// What the decision table settles before `git worktree add`.
struct Attachment {
  // Starts at the subcommand, the form runWorktreeGit takes.
  std::vector<std::string> addArgs;
  // Code and summary are used only if the add itself fails; they differ between resuming and
  // creating.
  std::string failureCode;
  std::string failureSummary;
  // Empty unless a leftover branch was adopted; Provision copies it into the snapshot.
  std::string adoptionRule;
};

// A resumed branch must stand exactly at head_oid; even a descendant is refused here, unlike in
// adoptBranch. The check comes before any worktree is released, so a mismatch leaves an older
// checkout in place.
base::Result<Attachment> resumeBranch(const base::Context& ctx, const std::string& repositoryPath,
                                      const std::string& path, const Assignment& a) {
  auto tip = commitOf(ctx, repositoryPath, a.branch_ref);
  constexpr std::string_view kMismatch = "safe retry branch head does not match the acknowledged Git head";
  if (!tip) return base::fail(newDiagnostic("resume_branch_head_mismatch", kMismatch, tip.error()));
  if (!base::equalFoldASCII(*tip, a.head_oid))
    return base::fail(newDiagnostic("resume_branch_head_mismatch", kMismatch));
  // Git refuses to check out a branch that another worktree holds, so the holder has to go before
  // the add.
  TRY(releaseAbandonedWorktree(ctx, repositoryPath, a.branch_ref, path));
  // Without `-b` the existing branch is checked out at its tip and is not moved.
  return Attachment{{"add", path, branchName(a.branch_ref)},
                    "resume_branch_unavailable",
                    "safe retry branch could not be attached to an isolated worktree",
                    ""};
}

// Accepts a leftover branch only when its commits are accounted for. With base A and head B, a tip
// at A gives "base", a tip at B gives "head", and a tip C built on B gives "head_descendant"; a
// tip D built on A without B is refused as diverged, and the branch stays as it was.
base::Result<Attachment> adoptBranch(const base::Context& ctx, const std::string& repositoryPath,
                                     const std::string& path, const Assignment& a) {
  auto tip = commitOf(ctx, repositoryPath, a.branch_ref);
  if (!tip) {
    return base::fail(
        newDiagnostic("branch_collision", "assignment branch exists but could not be resolved", tip.error()));
  }
  std::string rule = classifyBranchAdoption(*tip, a);
  // The ancestry query starts Git, so it runs only after both plain OID comparisons have failed.
  if (rule.empty() && descendsFromAcknowledgedHead(ctx, repositoryPath, *tip, a)) rule = "head_descendant";
  if (rule.empty()) {
    return base::fail(newDiagnostic(
        "branch_diverged", "assignment branch already exists and holds unpublished commits above the assignment base"));
  }
  const std::string name = branchName(a.branch_ref);
  logging::logf(logging::Level::Info, "runner adopted existing assignment branch %q on the %s rule at %s", name, rule,
                tip->substr(0, 12));
  TRY(releaseAbandonedWorktree(ctx, repositoryPath, a.branch_ref, path));
  return Attachment{{"add", path, name},
                    "worktree_create_failed",
                    "leftover assignment branch could not be attached to an isolated worktree",
                    rule};
}

// `-b` fails if the branch has appeared since Provision looked, rather than moving it. The start
// point is the OID and not the target ref, so a target that advances in the meantime does not
// change where the branch begins.
Attachment freshBranch(const std::string& path, const Assignment& a) {
  return Attachment{{"add", "-b", branchName(a.branch_ref), path, a.base_oid},
                    "worktree_create_failed",
                    "isolated Git worktree could not be created",
                    ""};
}

}  // namespace

base::Result<std::shared_ptr<WorktreeManager>> WorktreeManager::create(std::string_view root) {
  // Trimming serves this test only; the root is used below as it was given.
  if (base::trimSpace(root).empty()) return base::fail("runner worktree root is required");
  const std::string absolute = TRY(base::filepath::abs(root));
  // Has to come before realpath, which fails on a path that does not exist.
  if (auto made = base::makePrivateDir(absolute); !made) {
    return base::fail(newDiagnostic("worktree_root_unavailable", "worktree root could not be created", made.error()));
  }
  // With a null buffer realpath allocates the result by malloc, hence the free deleter. The root
  // must be kept resolved because verifyExisting compares a canonical path with one joined from
  // root_: a link left in the root would make every retained worktree fail.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(absolute.c_str(), nullptr), &::free);
  if (!resolved) {
    return base::fail(newDiagnostic("worktree_root_unavailable", "worktree root could not be resolved",
                                    base::pathError("realpath", absolute, errno)));
  }
  return std::shared_ptr<WorktreeManager>(new WorktreeManager(resolved.get()));
}

base::Result<> WorktreeManager::CheckRoom() const {
  return base::wrapped("worktree root " + root_, base::checkRoom(root_, kMinWorktreeRoomBytes));
}

// Runs before the path is looked at, so a retained worktree too is refused when the target has
// moved or the registered checkout is dirty. Changes nothing itself.
base::Result<> WorktreeManager::checkPreconditions(const base::Context& ctx, const std::string& repositoryPath,
                                                   const Assignment& a) const {
  if (auto valid = a.Validate(); !valid) {
    return base::fail(newDiagnostic("invalid_assignment", "assignment contract validation failed", valid.error()));
  }
  // The UUID becomes a path component below the root, so its form is settled before anything is
  // joined from it.
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(a.worktree_uuid)) {
    return base::fail(newDiagnostic("invalid_worktree_uuid", "worktree UUID is not a safe opaque identifier"));
  }
  TRY(checkRef(ctx, repositoryPath, a.branch_ref));
  TRY(checkRef(ctx, repositoryPath, a.target_ref));
  constexpr std::string_view kBaseMismatch = "assignment base OID does not match the local target ref";
  // The local target must still be at the base: if the assignment names A and the target now
  // resolves to B, provisioning stops, even if B descends from A.
  auto target = commitOf(ctx, repositoryPath, a.target_ref);
  if (!target) return base::fail(newDiagnostic("base_oid_mismatch", kBaseMismatch, target.error()));
  if (!base::equalFoldASCII(*target, a.base_oid)) return base::fail(newDiagnostic("base_oid_mismatch", kBaseMismatch));
  // This is the registered checkout, not the assignment's worktree; one untracked file there is
  // enough to refuse.
  auto status = statusOf(ctx, repositoryPath);
  if (!status) {
    return base::fail(
        newDiagnostic("repository_status_failed", "repository cleanliness could not be verified", status.error()));
  }
  if (!status->empty()) {
    return base::fail(
        newDiagnostic("repository_dirty", "registered repository worktree must be clean before provisioning"));
  }
  return {};
}

base::Result<interfaces::WorktreeSnapshot> WorktreeManager::Provision(const base::Context& ctx,
                                                                      const state::Repository& repository,
                                                                      const Assignment& a) {
  const std::string& repositoryPath = repository.Path;
  TRY(checkPreconditions(ctx, repositoryPath, a));
  const std::string path = base::filepath::join({root_, a.worktree_uuid});
  if (!repositories::insideRoots(path, {root_})) {
    return base::fail(newDiagnostic("worktree_path_escape", "worktree path escaped its configured root"));
  }
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as present and goes to
  // verifyExisting, whose canonical-path check refuses it.
  if (::lstat(path.c_str(), &st) == 0) return verifyExisting(ctx, path, repositoryPath, a);
  if (errno != ENOENT) {
    return base::fail(newDiagnostic("worktree_path_unavailable", "worktree path could not be inspected",
                                    base::pathError("lstat", path, errno)));
  }
  const bool branchExists = TRY(refExists(ctx, repositoryPath, a.branch_ref));

  std::string mode = a.provisioning_mode.empty() ? "create" : a.provisioning_mode;
  // A resume with no branch and no commits beyond the base has nothing to restore, so it becomes a
  // create. With base A, an empty head or head A starts afresh at A; head B goes on to
  // "resume_branch_missing", because B's work would be lost silently. From here on mode no longer
  // says "resume", which also skips the final head comparison.
  if (mode == "resume" && !branchExists && (a.head_oid.empty() || base::equalFoldASCII(a.head_oid, a.base_oid)))
    mode = "create";
  Attachment attach;
  if (mode == "resume") {
    if (!branchExists)
      return base::fail(newDiagnostic("resume_branch_missing", "safe retry branch is not available locally"));
    attach = TRY(resumeBranch(ctx, repositoryPath, path, a));
  } else if (branchExists) {
    // Reached in create mode with a branch already there, such as one left by an earlier attempt.
    attach = TRY(adoptBranch(ctx, repositoryPath, path, a));
  } else {
    attach = freshBranch(path, a);
  }
  if (auto added = repositories::runWorktreeGit(ctx, repositoryPath, attach.addArgs); !added) {
    return base::fail(newDiagnostic(attach.failureCode, attach.failureSummary, added.error()));
  }

  // Written as soon as the add succeeds: until the marker exists, DiscardUnfinished may remove the
  // directory; afterwards it leaves it alone and verifyExisting can recognise it.
  TRY(writeMarker(ctx, path, a));
  TRY(writeCompatibilityBinding(ctx, path, a));
  interfaces::WorktreeSnapshot snap = TRY(snapshot(ctx, path, a.target_ref));
  snap.AdoptionRule = attach.adoptionRule;
  // The branch may have moved between the check in resumeBranch and the checkout, so the head is
  // compared again as checked out. On a mismatch the worktree and its marker stay on disk.
  if (mode == "resume" && !base::equalFoldASCII(snap.HeadOID, a.head_oid)) {
    return base::fail(
        newDiagnostic("resume_branch_head_mismatch", "safe retry worktree changed head during provisioning"));
  }
  return snap;
}

base::Result<> WorktreeManager::DiscardUnfinished(const base::Context& ctx, const state::Repository& repository,
                                                  const Assignment& a) {
  // Checked here again because this call does not go through checkPreconditions, and the path
  // below is one that may be deleted.
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(a.worktree_uuid)) {
    return base::fail(newDiagnostic("invalid_worktree_uuid", "worktree UUID is not a safe opaque identifier"));
  }
  const std::string path = base::filepath::join({root_, a.worktree_uuid});
  struct stat st {};
  // A missing directory does not end the work: Git may still hold a registration for it, so
  // control falls through to the unlock and prune.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::fail(newDiagnostic("worktree_path_unavailable", "worktree path could not be inspected",
                                      base::pathError("lstat", path, errno)));
    }
  } else {
    // The type is that of the entry itself, so a link to a directory is refused as well.
    if (!S_ISDIR(st.st_mode)) {
      return base::fail(newDiagnostic("worktree_recovery_path_mismatch", "worktree path is not a directory"));
    }
    auto marker = readMarker(ctx, path);
    // Only the missing code allows removal. A readable marker, whichever assignment it names, or
    // an invalid one returns success with nothing touched, so success does not mean that the path
    // is free.
    if (marker || diagnosticCode(marker.error()) != "worktree_marker_missing") return {};
    logging::logf(logging::Level::Warn, "runner discards the unfinished worktree of execution %s",
                  a.runner_execution_uuid);
  }
  // `git worktree add` locks the new worktree until it is done; a kill
  // leaves the lock, which keeps prune and remove away.
  (void)repositories::runWorktreeGit(ctx, repository.Path, {"unlock", path});
  // Git's removal is best effort, as the directory may not be registered or may be half made; its
  // result is ignored and removeTree decides whether the discard succeeded.
  if (::lstat(path.c_str(), &st) == 0) {
    (void)repositories::runWorktreeGit(ctx, repository.Path, {"remove", "--force", "--force", path});
    if (auto removed = base::removeTree(path); !removed) {
      return base::fail(
          newDiagnostic("worktree_discard_failed", "unfinished worktree could not be removed", removed.error()));
    }
  }
  // Comes after the removal because prune drops only registrations whose directory is gone.
  if (auto pruned = repositories::runWorktreeGit(ctx, repository.Path, {"prune"}); !pruned) {
    return base::fail(
        newDiagnostic("worktree_prune_failed", "stale worktree registrations could not be pruned", pruned.error()));
  }
  return {};
}

// Each check prepares the next: the path is pinned before the link is read, and the link is
// checked before Git runs in the directory. Uncommitted changes and new commits do not fail it;
// the snapshot reports them, and head_oid is not compared.
base::Result<interfaces::WorktreeSnapshot> WorktreeManager::verifyExisting(const base::Context& ctx,
                                                                           const std::string& path,
                                                                           std::string_view repositoryPath,
                                                                           const Assignment& a) const {
  TRY(recoverRuntimeGitMetadata(path));
  constexpr std::string_view kPathMismatch = "retained worktree failed canonical-path verification";
  auto canonical = repositories::canonicalExistingDir(path);
  if (!canonical) return base::fail(newDiagnostic("worktree_recovery_path_mismatch", kPathMismatch, canonical.error()));
  // Equality refuses a link at the path even when it leads to another directory inside the root. A
  // plain directory passes, since path was built from the resolved root.
  if (*canonical != path || !repositories::insideRoots(*canonical, {root_})) {
    return base::fail(newDiagnostic("worktree_recovery_path_mismatch", kPathMismatch));
  }
  // Before any Git of the runner's own follows the link.
  TRY(checkWorktreeGitLink(ctx, *canonical, repositoryPath));
  const AssignmentMarker marker = TRY(readMarker(ctx, *canonical));
  if (!markerMatches(marker, a)) {
    return base::fail(newDiagnostic("worktree_marker_mismatch", "retained worktree belongs to another assignment"));
  }
  interfaces::WorktreeSnapshot snap = TRY(snapshot(ctx, *canonical, a.target_ref));
  if (snap.BranchRef != a.branch_ref) {
    return base::fail(newDiagnostic("worktree_branch_mismatch", "retained worktree is on another branch"));
  }
  TRY(checkCommitInRepository(ctx, repositoryPath, snap.HeadOID));
  return snap;
}

base::Result<interfaces::WorktreeSnapshot> snapshot(const base::Context& ctx, std::string_view path,
                                                    std::string_view targetRef) {
  // The runner's worktrees answer to their repository alone, not to the
  // configuration of the user the runner runs as.
  auto inspected = gitwork::Inspect(ctx, path, targetRef, base::localGitSeal());
  if (!inspected) {
    return base::fail(
        newDiagnostic("worktree_inspection_failed", "worktree could not be inspected", inspected.error()));
  }
  interfaces::WorktreeSnapshot snap;
  // The root that the inspection found, not the path passed in.
  snap.Path = inspected->Root;
  snap.BranchRef = inspected->BranchRef;
  snap.HeadOID = inspected->HeadOID;
  snap.Dirty = inspected->Dirty;
  snap.AheadCount = inspected->AheadCount;
  snap.BehindCount = inspected->BehindCount;
  return snap;
}

base::Result<> writeCompatibilityBinding(const base::Context& ctx, std::string_view path, const Assignment& a) {
  // SaveBinding takes an inspection result, so the worktree is inspected here as well as in the
  // snapshot that Provision takes afterwards.
  auto inspected = gitwork::Inspect(ctx, path, a.target_ref, base::localGitSeal());
  if (!inspected) {
    return base::fail(
        newDiagnostic("worktree_inspection_failed", "new worktree could not be inspected", inspected.error()));
  }
  gitwork::Binding binding;
  binding.TicketUUID = a.ticket_uuid;
  binding.RepositoryUUID = a.repository_uuid;
  binding.WorkUUID = a.ticket_git_work_uuid;
  binding.ExecutorUUID = a.runner_instance_uuid;
  binding.WorktreeUUID = a.worktree_uuid;
  binding.TargetRef = a.target_ref;
  binding.BaseOID = a.base_oid;
  if (auto saved = gitwork::SaveBinding(*inspected, binding); !saved) {
    return base::fail(
        newDiagnostic("worktree_binding_failed", "private Git-work binding could not be persisted", saved.error()));
  }
  return {};
}

base::Result<> releaseAbandonedWorktree(const base::Context& ctx, std::string_view repositoryPath,
                                        std::string_view branchRef, std::string_view newPath) {
  // Pruning first drops holders whose directory has vanished; otherwise such a holder could be
  // reported below and statusOf would have no directory to run in.
  if (auto pruned = repositories::runWorktreeGit(ctx, repositoryPath, {"prune"}); !pruned) {
    return base::fail(
        newDiagnostic("worktree_prune_failed", "stale worktree registrations could not be pruned", pruned.error()));
  }
  auto holder = worktreeHoldingBranch(ctx, repositoryPath, branchRef);
  if (!holder) {
    return base::fail(
        newDiagnostic("worktree_list_failed", "existing worktrees could not be enumerated", holder.error()));
  }
  // Either nobody holds the branch, or the registration is for the very path about to be used,
  // which is not an older worktree to release.
  if (holder->empty() || *holder == newPath) return {};
  auto status = statusOf(ctx, *holder);
  if (!status) {
    return base::fail(newDiagnostic("abandoned_worktree_unreadable",
                                    "a worktree still holds the assignment branch and its state could not be verified",
                                    status.error()));
  }
  if (!status->empty()) {
    return base::fail(newDiagnostic("abandoned_worktree_dirty",
                                    "a worktree from an earlier session still holds the assignment branch and has "
                                    "uncommitted changes; it is retained for inspection"));
  }
  // Without force Git itself refuses if changes appeared after the status check. Only the checkout
  // goes; the branch and its commits stay for the add that follows.
  if (auto removed = repositories::runWorktreeGit(ctx, repositoryPath, {"remove", *holder}); !removed) {
    return base::fail(newDiagnostic("abandoned_worktree_remove_failed",
                                    "a clean worktree holding the assignment branch could not be removed",
                                    removed.error()));
  }
  return {};
}

// The base is tested first, so when head and base are the same commit the answer is "base". An
// empty head_oid never yields "head".
std::string classifyBranchAdoption(std::string_view tip, const Assignment& a) {
  if (base::equalFoldASCII(tip, a.base_oid)) return "base";
  if (!a.head_oid.empty() && base::equalFoldASCII(tip, a.head_oid)) return "head";
  return "";
}

bool descendsFromAcknowledgedHead(const base::Context& ctx, std::string_view repositoryPath, std::string_view tip,
                                  const Assignment& a) {
  // When head equals base, any work built on the base would descend from it, so unknown commits
  // would be adopted: with base A, head A and tip C the answer must be no. A tip equal to the head
  // is already classified as "head".
  if (a.head_oid.empty() || base::equalFoldASCII(a.head_oid, a.base_oid) || base::equalFoldASCII(a.head_oid, tip))
    return false;
  return repositories::runGit(ctx, repositoryPath, {"merge-base", "--is-ancestor", a.head_oid, std::string(tip)})
      .has_value();
}

}  // namespace runner::worktrees
