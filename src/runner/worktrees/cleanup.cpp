/*
 * Removes the worktrees of finished executions with their branches, and can first save uncommitted
 * changes as a stash-shaped commit. Cleanup and PreserveRetainedChanges work from a local
 * assignment row: both want the terminal acknowledgement, then an ended run, and verify a worktree
 * that is there before Git changes it. Preserving builds the commit through temporary indexes,
 * pins it under a ref and only then cleans the worktree. The two retention methods work from a
 * cleanup target and compare it with the disk and with Git; the local ref one refuses while the
 * worktree's path exists, so the workspace has to go first.
 */
#include "runner/worktrees/cleanup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/run_cgroup.h"
#include "base/run_processes.h"
#include "base/strings.h"
#include "base/tree.h"
#include "logging/logger.h"
#include "runner/diagnostics.h"
#include "runner/interfaces/collaborators.h"
#include "runner/repositories/git_command.h"
#include "runner/worktrees/git_link.h"
#include "runner/worktrees/manager.h"
#include "runner/worktrees/marker.h"
#include "runner/worktrees/refs.h"

namespace runner::worktrees {
namespace {

using repositories::runGit;

constexpr std::string_view kHeads = "refs/heads/";

// Refuses unless the worktree shows no change and no untracked file.
base::Result<> requireClean(const base::Context& ctx, std::string_view dir) {
  // The porcelain v1 form prints nothing for a clean worktree, so empty output is the whole test.
  // Ignored files are not listed and do not count as dirt.
  auto status = runGit(ctx, dir, {"status", "--porcelain=v1", "--untracked-files=normal"});
  if (!status) {
    return base::fail(
        newDiagnostic("cleanup_status_failed", "worktree cleanliness could not be verified", status.error()));
  }
  if (!status->empty()) {
    return base::fail(newDiagnostic("cleanup_retained_dirty", "worktree is dirty and was retained for inspection"));
  }
  return {};
}

// Git's own stash commit layout: W (the worktree's tracked files) with the
// parents HEAD, I (the index) and, when there are untracked files, U (a
// root commit of just those), built without the repository's stash list.
struct StashParts {
  std::string head;
  std::string worktreeCommit;  // from `git stash create`, empty when nothing tracked changed
  std::string untrackedTree;   // empty when there are no untracked files
};

std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    // Empty entries are dropped and an unterminated tail is kept: "a", NUL, NUL, "b" gives "a" and
    // "b". NUL separation lets file names hold spaces and newlines.
    if (end != 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Untracked files (the ones `status --untracked-files=normal` reports),
// staged into a temporary index in the worktree's private Git directory and
// written as a tree. Empty when there are none.
base::Result<std::string> untrackedTree(const base::Context& ctx, const std::string& dir) {
  const std::string listed = TRY(runGit(ctx, dir, {"ls-files", "--others", "--exclude-standard", "-z"}));
  const auto files = splitNul(listed);
  if (files.empty()) return std::string();
  const std::string gitDir = TRY(runGit(ctx, dir, {"rev-parse", "--absolute-git-dir"}));
  // Both files live in the Git directory, not the worktree, so they cannot turn up as untracked
  // files themselves. An index left by an earlier stopped run is removed first; with no index file
  // Git starts from an empty one, and the tree then holds the untracked files alone.
  const std::string index = gitDir + "/sabrel-retained-index";
  const std::string list = gitDir + "/sabrel-retained-untracked";
  ::unlink(index.c_str());
  std::string names;
  for (const auto& f : files) names += f + '\0';
  TRY(base::atomicPrivateWrite(list, names));
  const std::map<std::string, std::string> env = {{"GIT_INDEX_FILE", index}};
  // The lambda catches the failure of either command, so the two temporary files are removed
  // before the result is returned, whatever it is.
  auto tree = [&]() -> base::Result<std::string> {
    // The names go through a file because a long list could exceed the limit on command arguments.
    // With literal pathspecs a file called "*.c" or ":x" stands for itself and not for a pattern.
    TRY(runGit(ctx, dir,
               {"--literal-pathspecs", "add", "--force", "--pathspec-file-nul", "--pathspec-from-file=" + list},
               env));
    return runGit(ctx, dir, {"write-tree"}, env);
  }();
  ::unlink(index.c_str());
  ::unlink(list.c_str());
  return tree;
}

// Git looks into a repository planted at a submodule's path (its filters,
// fsmonitor and hooks) for commands such as `stash create` that no option
// keeps out of submodules. While this lives, the `.git` of every gitlink path
// of the index is renamed away; it is put back when this goes. Paths are
// opened beneath the worktree without following links.
class NestedRepositoriesHidden {
 public:
  // Renames one `.git` after another and records each directory once its rename has worked. A
  // failure part-way destroys the object, which puts back those already renamed. A path listed at
  // several stages, as in a merge conflict, is handled once: the second time its `.git` is no
  // longer found.
  static base::Result<std::unique_ptr<NestedRepositoriesHidden>> hide(const base::Context& ctx,
                                                                      const std::string& dir) {
    auto hidden = std::make_unique<NestedRepositoriesHidden>();
    const std::string listed = TRY(runGit(ctx, dir, {"ls-files", "--stage", "-z"}));
    base::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!root) return base::fail(base::pathError("open", dir, errno));
    for (const auto& entry : splitNul(listed)) {
      // "<mode> <oid> <stage>\t<path>"; gitlinks have mode 160000.
      const size_t tab = entry.find('\t');
      if (!entry.starts_with("160000 ") || tab == std::string::npos) continue;
      const std::string path = entry.substr(tab + 1);
      open_how how{};
      // The path comes from the index while the directories on disk may have been changed by the
      // run, so the kernel is asked to refuse links and any step above the worktree during the
      // lookup itself; a separate check beforehand could be outdated by the time of the open.
      how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      base::UniqueFd sub(static_cast<int>(::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how)));
      if (!sub) continue;  // not there, or not a plain directory beneath the worktree
      struct stat st {};
      // The link itself is examined, so a `.git` that is a file, a directory or a symbolic link is
      // hidden alike. A submodule that was never checked out has none and is skipped.
      if (::fstatat(sub.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (::renameat(sub.get(), ".git", sub.get(), kHiddenName) != 0) {
        return base::fail(base::pathError("rename", base::filepath::join({dir, path, ".git"}), errno));
      }
      // The open descriptor is kept, not the path: the destructor then renames in the very same
      // directory, even if the path has since come to name another one.
      hidden->dirs_.push_back(std::move(sub));
    }
    return hidden;
  }
  NestedRepositoriesHidden() = default;
  NestedRepositoriesHidden(const NestedRepositoriesHidden&) = delete;
  NestedRepositoriesHidden& operator=(const NestedRepositoriesHidden&) = delete;
  ~NestedRepositoriesHidden() {
    // A destructor has no way to return an error, so a rename that fails here is dropped and the
    // remaining directories are still handled.
    for (const auto& sub : dirs_) (void)::renameat(sub.get(), kHiddenName, sub.get(), ".git");
  }

 private:
  static constexpr const char* kHiddenName = ".git.sabrel-hidden";
  std::vector<base::UniqueFd> dirs_;
};

// Git's stash falls back to this identity when none is configured; the
// commits built beside it do the same.
std::map<std::string, std::string> commitIdentity(const base::Context& ctx, const std::string& dir) {
  // `git var` fails when Git cannot form an identity. An empty map leaves Git to its own settings;
  // if either identity is missing, all four variables are set, so author and committer come from
  // the same source.
  if (runGit(ctx, dir, {"var", "GIT_COMMITTER_IDENT"}) && runGit(ctx, dir, {"var", "GIT_AUTHOR_IDENT"})) return {};
  return {{"GIT_AUTHOR_NAME", "git stash"},
          {"GIT_AUTHOR_EMAIL", "git@stash"},
          {"GIT_COMMITTER_NAME", "git stash"},
          {"GIT_COMMITTER_EMAIL", "git@stash"}};
}

// Git's stash commit of the tracked files, W with the parents HEAD and I (the
// index), from plumbing: `git stash create` reads the worktree's .gitmodules
// and dies on a line an agent may plant there (`update = !command`). W's tree
// is the index updated from the worktree in a copy of the index. Empty when
// neither differs from HEAD.
base::Result<std::string> trackedStashCommit(const base::Context& ctx, const std::string& dir, const std::string& head,
                                             std::string_view branch, const std::string& message) {
  // Three trees are compared below: HEAD's, the one the real index describes and the one the
  // worktree's tracked files describe. Writing the index tree fails while the index has unmerged
  // entries, and the failure goes to the caller.
  const std::string headTree = TRY(runGit(ctx, dir, {"rev-parse", "--verify", head + "^{tree}"}));
  const std::string indexTree = TRY(runGit(ctx, dir, {"write-tree"}));
  // Git is asked for the index path because in a linked worktree `.git` is a file and the index
  // lies in the private Git directory. The absolute form is needed since copy_file resolves paths
  // against this process's directory, not dir.
  const std::string index = TRY(runGit(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  const std::string gitDir = TRY(runGit(ctx, dir, {"rev-parse", "--absolute-git-dir"}));
  const std::string copy = gitDir + "/sabrel-retained-worktree-index";
  std::error_code ec;
  std::filesystem::copy_file(index, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::fail(base::pathError("copy", index, ec.value()));
  const std::map<std::string, std::string> env = {{"GIT_INDEX_FILE", copy}};
  // `add --update` stages changes and deletions of tracked files only, and does so in the copy, so
  // the real index keeps what was staged. The copy is removed before the result is looked at, so a
  // failure leaves none behind.
  auto worktreeTree = [&]() -> base::Result<std::string> {
    TRY(runGit(ctx, dir, {"add", "--update"}, env));
    return runGit(ctx, dir, {"write-tree"}, env);
  }();
  ::unlink(copy.c_str());
  if (!worktreeTree) return base::fail(worktreeTree.error());
  // Both trees have to match. If a file is changed and staged, then put back in the worktree, the
  // worktree's tree equals HEAD's but the index's does not, and that staged content is still worth
  // a commit.
  if (indexTree == headTree && *worktreeTree == headTree) return std::string();
  const auto identity = commitIdentity(ctx, dir);
  const std::string subject = TRY(runGit(ctx, dir, {"log", "-1", "--no-show-signature", "--format=%h %s", head}));
  const std::string on = std::string(branch) + ": " + subject;
  // The index commit is made first because the worktree commit names it as its second parent;
  // stashCommit later finds it there as `^2`. The order of the -p options is thus part of the
  // layout.
  const std::string indexCommit =
      TRY(runGit(ctx, dir, {"commit-tree", indexTree, "-p", head, "-m", "index on " + on}, identity));
  return runGit(ctx, dir,
                {"commit-tree", *worktreeTree, "-p", head, "-p", indexCommit, "-m",
                 "On " + std::string(branch) + ": " + message},
                identity);
}

base::Result<StashParts> collectStashParts(const base::Context& ctx, const std::string& dir, std::string_view branch,
                                           const std::string& message) {
  // The name is never used again, but the object has to live until both trees are written. It goes
  // on every way out, an early return by TRY included, and the `.git` entries are then back in
  // place.
  const auto hidden = TRY(NestedRepositoriesHidden::hide(ctx, dir));
  StashParts parts;
  // HEAD is resolved to a commit id once, and the steps after it use that id, so the parts share
  // one base even if HEAD should move meanwhile.
  parts.head = TRY(runGit(ctx, dir, {"rev-parse", "--verify", "HEAD^{commit}"}));
  parts.worktreeCommit = TRY(trackedStashCommit(ctx, dir, parts.head, branch, message));
  parts.untrackedTree = TRY(untrackedTree(ctx, dir));
  return parts;
}

// The stash commit of parts; empty when there is nothing to preserve.
base::Result<std::string> stashCommit(const base::Context& ctx, const std::string& dir, const StashParts& parts,
                                      std::string_view branch, const std::string& message) {
  // Without untracked files the two-parent commit is already complete. If it is empty as well, the
  // empty string tells the caller that there is nothing to preserve.
  if (parts.untrackedTree.empty()) return parts.worktreeCommit;
  const auto identity = commitIdentity(ctx, dir);
  const std::string subject = TRY(runGit(ctx, dir, {"log", "-1", "--no-show-signature", "--format=%h %s", parts.head}));
  const std::string on = std::string(branch) + ": " + subject;
  // This commit gets no parent: a stash's third parent is a root commit that holds just the
  // untracked files.
  const std::string untracked =
      TRY(runGit(ctx, dir, {"commit-tree", parts.untrackedTree, "-m", "untracked files on " + on}, identity));
  std::string tree = parts.head + "^{tree}";
  std::string index;
  // With only untracked files there is no index commit yet, so one is made from HEAD's tree, and
  // the final commit uses that tree as well. Otherwise the tree and the second parent of the
  // two-parent commit are taken over, and a new commit with three parents takes its place.
  if (parts.worktreeCommit.empty()) {
    index = TRY(runGit(ctx, dir, {"commit-tree", tree, "-p", parts.head, "-m", "index on " + on}, identity));
  } else {
    tree = parts.worktreeCommit + "^{tree}";
    index = TRY(runGit(ctx, dir, {"rev-parse", "--verify", parts.worktreeCommit + "^2"}));
  }
  return runGit(ctx, dir,
                {"commit-tree", tree, "-p", parts.head, "-p", index, "-p", untracked, "-m",
                 "On " + std::string(branch) + ": " + message},
                identity);
}

// What `git stash push` does after saving: tracked files back to HEAD, the
// untracked files (not the ignored ones) removed.
base::Result<> cleanWorktree(const base::Context& ctx, const std::string& dir) {
  // The reset comes before the clean so that files staged but absent from HEAD are removed as
  // tracked files. Submodules are left out, which keeps Git from running inside a repository
  // there.
  TRY(runGit(ctx, dir, {"reset", "--hard", "--quiet", "--no-recurse-submodules"}));
  // Twice forced: a repository the agent planted goes too, unread.
  TRY(runGit(ctx, dir, {"clean", "--force", "--force", "--quiet", "-d"}));
  // What Git could not remove (a chain past its path length) goes through
  // the kit, beneath the worktree and never through a link.
  const std::string left = TRY(runGit(ctx, dir, {"ls-files", "--others", "--exclude-standard", "--directory", "-z"}));
  // With --directory a wholly untracked directory is listed once, as "build/", so the loop removes
  // whole trees. The trailing slash is cut off because the comparison with the cleaned form would
  // otherwise fail.
  for (const auto& path : splitNul(left)) {
    std::string relative = path;
    while (relative.ends_with('/')) relative.pop_back();
    // Only a path that is relative and already in clean form is removed: "/a", "../a" and "a/../b"
    // are passed over. What is passed over still shows as untracked, and the requireClean that
    // follows in PreserveRetainedChanges reports it.
    if (relative.empty() || base::filepath::isAbs(relative) || base::filepath::clean(relative) != relative ||
        relative == ".." || relative.starts_with("../")) {
      continue;
    }
    TRY(base::removeTree(base::filepath::join({dir, relative})));
  }
  return {};
}

// Whether path exists, not following a final link; the lstat error
// otherwise (isNotExist() when absent).
base::Result<struct stat> examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::pathError("lstat", path, errno));
  return st;
}

}  // namespace

// Worktree "w1" and execution "e1" give "refs/sabrel/retained/w1/e1". The ref is outside
// refs/heads/, so it is not a branch, yet it keeps the commit reachable and out of garbage
// collection.
std::string retainedRef(std::string_view worktreeUUID, std::string_view executionUUID) {
  return "refs/sabrel/retained/" + std::string(worktreeUUID) + "/" + std::string(executionUUID);
}

std::string retainedStashMessage(std::string_view executionUUID) {
  return "sabrel retry: retained changes of execution " + std::string(executionUUID);
}

void logCleanupBranchRetained(std::string_view branchName, const base::Error& err) {
  logging::plainf("[worktree] retained branch %q after cleanup (not safely deletable): %v", branchName, err);
}

base::Result<> requireRunEnded(const state::LocalAssignment& local) {
  // Only a row whose run may have outlived its end is looked for: every run
  // ends before its report, and recovery marks the rows whose earlier run
  // it could not end or could not tell ended.
  if (!local.RunMayLive && local.LastErrorCode != interfaces::kLocalServerShutdownFailed) return {};
  // The run's control group, where it had one, holds even what shed the
  // marks. Only the start's recovery ends such processes (it can tell a
  // killed serve's run from a live one's); an empty group goes here.
  const std::string group =
      base::runGroupName(local.Assignment.runner_execution_uuid, local.Assignment.worktree_uuid);
  // A group that cannot be read counts as alive: without its list nothing shows that the run has
  // ended, and removing the worktree under a live process could lose its work.
  auto inGroup = base::runGroupProcesses(group);
  if (!inGroup) {
    return base::fail(newDiagnostic("cleanup_run_alive",
                                    "the execution's run still has live processes; its worktree is left alone",
                                    inGroup.error()));
  }
  const base::RunMarks marks[] = {{local.Assignment.runner_execution_uuid, local.Assignment.worktree_uuid}};
  auto found = base::findRunProcesses(marks);
  std::vector<pid_t> alive;
  for (const auto& p : found.byExecution[local.Assignment.runner_execution_uuid]) alive.push_back(p.pid);
  alive.insert(alive.end(), inGroup->begin(), inGroup->end());
  // A process may be found both by its marks and in the group. Sorting brings equal ids together,
  // which unique needs: 9, 7, 9 becomes 7, 9.
  std::ranges::sort(alive);
  alive.erase(std::ranges::unique(alive).begin(), alive.end());
  // What is still unreadable after this call blocks the clean-up just as a live process does,
  // since it cannot be told whether it belongs to the run.
  base::setAsideKnownUnreadable(found.unreadable, marks);
  if (alive.empty() && found.unreadable.empty()) {
    (void)base::endRunGroup(group);  // empty: a failed removal harms nothing
    return {};
  }
  std::string pids;
  // Live ids 12 and 40 with the unreadable 77 give "12 40; unreadable 77"; with no live one the
  // text is "unreadable 77".
  for (pid_t pid : alive) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
  if (!found.unreadable.empty()) {
    std::string unreadable;
    for (const auto& p : found.unreadable) unreadable += (unreadable.empty() ? "" : " ") + std::to_string(p.pid);
    pids += (pids.empty() ? "" : "; ") + std::string("unreadable ") + unreadable;
  }
  return base::fail(newDiagnostic("cleanup_run_alive",
                                  "the execution's run still has live processes; its worktree is left alone",
                                  base::Error("processes " + pids)));
}

// Returns the canonical path, and callers go on with that one and not the stored path, so Git
// works on the directory that was verified. The root check comes before verifyExisting, which
// therefore sees only paths inside the manager's root.
base::Result<std::string> WorktreeManager::verifyRetained(const base::Context& ctx, std::string_view repositoryPath,
                                                          const state::LocalAssignment& local) const {
  if (local.WorktreePath.empty()) {
    return base::fail(newDiagnostic("cleanup_path_missing", "retained worktree path is missing"));
  }
  constexpr std::string_view kMismatch = "retained worktree failed canonical-path verification";
  auto canonical = repositories::canonicalExistingDir(local.WorktreePath);
  if (!canonical) return base::fail(newDiagnostic("cleanup_path_mismatch", kMismatch, canonical.error()));
  if (!repositories::insideRoots(*canonical, {root_}))
    return base::fail(newDiagnostic("cleanup_path_mismatch", kMismatch));
  TRY(verifyExisting(ctx, *canonical, repositoryPath, local.Assignment));
  return *canonical;
}

// Can be repeated after a stop at any step: a worktree already gone is passed over and the branch
// is still tried. Removal stops on the first failed check, but a branch that cannot be deleted is
// only logged and the call succeeds.
base::Result<> WorktreeManager::Cleanup(const base::Context& ctx, const state::Repository& repository,
                                        const state::LocalAssignment& local) {
  if (!local.TerminalAcknowledged) {
    return base::fail(newDiagnostic("cleanup_not_acknowledged", "terminal acknowledgement is required before cleanup"));
  }
  TRY(requireRunEnded(local));
  // A copy, because the path may have to be filled in below while the caller's row stays
  // unchanged.
  state::LocalAssignment row = local;
  if (row.WorktreePath.empty()) {
    // Stopped before its path was stored: what exists is at the path this
    // runner chose, possibly half-made.
    TRY(DiscardUnfinished(ctx, repository, row.Assignment));
    row.WorktreePath = base::filepath::join({root_, row.Assignment.worktree_uuid});
  }
  // Only ENOENT means gone. Any other lstat failure, such as a refused permission, leads into
  // verifyRetained, which has to accept the path before anything is removed. When the worktree is
  // gone, the prune drops Git's record of it; with that record left, Git would still see the
  // branch as checked out and refuse to delete it.
  struct stat st {};
  if (::lstat(row.WorktreePath.c_str(), &st) != 0 && errno == ENOENT) {
    // Removed already, by a clean-up stopped before the row was updated.
    logging::logf(logging::Level::Info, "runner worktree of execution %s is already gone",
                  row.Assignment.runner_execution_uuid);
    (void)repositories::runWorktreeGit(ctx, repository.Path, {"prune"});
  } else {
    const std::string path = TRY(verifyRetained(ctx, repository.Path, row));
    TRY(requireClean(ctx, path));
    if (auto removed = repositories::runWorktreeGit(ctx, repository.Path, {"remove", path}); !removed) {
      return base::fail(
          newDiagnostic("cleanup_remove_failed", "clean worktree could not be removed safely", removed.error()));
    }
  }
  const std::string& ref = local.Assignment.branch_ref;
  // A ref outside refs/heads/ is left alone, and so is the bare prefix, which would give an empty
  // name. The deletion follows the worktree's removal because Git refuses to delete a branch that
  // is checked out, and `-d` also refuses one that is not merged.
  if (ref.starts_with(kHeads) && ref.size() > kHeads.size()) {
    const std::string name = ref.substr(kHeads.size());
    if (auto deleted = runGit(ctx, repository.Path, {"branch", "-d", name}); !deleted) {
      logCleanupBranchRetained(name, deleted.error());
    }
  }
  return {};
}

// Returns the ref that holds the saved changes, or an empty string when there were none. The
// branch and the worktree itself stay; only the uncommitted changes are moved out.
base::Result<std::string> WorktreeManager::PreserveRetainedChanges(const base::Context& ctx,
                                                                   const state::Repository& repository,
                                                                   const state::LocalAssignment& local) {
  const auto& a = local.Assignment;
  if (!local.TerminalAcknowledged) {
    return base::fail(
        newDiagnostic("preserve_not_acknowledged", "terminal acknowledgement is required before preserving changes"));
  }
  TRY(requireRunEnded(local));
  const std::string path = TRY(verifyRetained(ctx, repository.Path, local));
  const std::string message = retainedStashMessage(a.runner_execution_uuid);
  // Used for the commit messages only: "refs/heads/fix" reads as "fix", and any other ref is shown
  // whole.
  const std::string branch = a.branch_ref.starts_with(kHeads) ? a.branch_ref.substr(kHeads.size()) : a.branch_ref;
  auto parts = collectStashParts(ctx, path, branch, message);
  if (!parts)
    return base::fail(
        newDiagnostic("preserve_stash_failed", "uncommitted changes could not be stashed", parts.error()));
  auto commit = stashCommit(ctx, path, *parts, branch, message);
  if (!commit) {
    return base::fail(newDiagnostic("preserve_stash_failed", "the stash commit could not be resolved", commit.error()));
  }
  if (commit->empty()) {
    logging::plainf("[worktree] no uncommitted changes to preserve for execution %s", a.runner_execution_uuid);
    // Checks the empty result against `git status`: if status still reports a change, the call
    // fails instead of telling the caller that nothing was there.
    TRY(requireClean(ctx, path));
    return std::string();
  }
  const std::string ref = retainedRef(a.worktree_uuid, a.runner_execution_uuid);
  // The ref has to exist before the worktree is cleaned. Until then nothing refers to the commit,
  // and if cleaning came first, a failed update would leave the only copy of the changes to Git's
  // garbage collection.
  if (auto pinned = runGit(ctx, repository.Path, {"update-ref", ref, *commit}); !pinned) {
    return base::fail(newDiagnostic("preserve_pin_failed", "the stash commit could not be pinned", pinned.error()));
  }
  if (auto cleaned = cleanWorktree(ctx, path); !cleaned) {
    return base::fail(newDiagnostic("preserve_clean_failed", "preserved changes could not be removed from the worktree",
                                    cleaned.error()));
  }
  // Success is reported only for a worktree that status finds clean. On failure here the ref is
  // already set, so the saved commit remains.
  TRY(requireClean(ctx, path));
  return ref;
}

// True means the worktree was removed by this call, false that its path was already absent, which
// makes a repeated request harmless. The checks go from the path through the Git link and the
// marker to branch, head and cleanliness, and the first mismatch leaves the worktree as it is.
base::Result<bool> WorktreeManager::CleanupRetentionWorkspace(const base::Context& ctx,
                                                              const state::Repository& repository,
                                                              const runnerprotocol::DeliveryCleanupTarget& target) {
  if (auto valid = target.Validate(runnerprotocol::kCleanupOwnerWorkspace, target.executor_uuid); !valid) {
    return base::fail(
        newDiagnostic("cleanup_target_invalid", "workspace cleanup target failed protocol validation", valid.error()));
  }
  if (target.repository_uuid != repository.UUID) {
    return base::fail(
        newDiagnostic("cleanup_repository_mismatch", "cleanup target does not match the registered repository"));
  }
  const std::string path = base::filepath::join({root_, target.worktree_uuid});
  auto st = examine(path);
  if (!st && base::isNotExist(st.error())) return false;
  if (!st) {
    return base::fail(
        newDiagnostic("cleanup_path_mismatch", "claimed worktree failed private path verification", st.error()));
  }
  if (S_ISLNK(st->st_mode)) {
    return base::fail(newDiagnostic("cleanup_path_mismatch", "claimed worktree failed private path verification"));
  }
  constexpr std::string_view kCanonical = "claimed worktree failed canonical path verification";
  auto canonical = repositories::canonicalExistingDir(path);
  if (!canonical) return base::fail(newDiagnostic("cleanup_path_mismatch", kCanonical, canonical.error()));
  // The path must be its own canonical form, not merely lead to a place inside the root; a link
  // anywhere along it would make the two differ.
  if (*canonical != path || !repositories::insideRoots(*canonical, {root_})) {
    return base::fail(newDiagnostic("cleanup_path_mismatch", kCanonical));
  }
  // The link is checked before the first Git command runs in this directory, so that the later
  // answers about branch and head come from a worktree of the registered repository.
  TRY(checkWorktreeGitLink(ctx, path, repository.Path));
  const AssignmentMarker marker = TRY(readMarker(ctx, path));
  if (marker.TicketGitWorkUUID != target.work_uuid || marker.RepositoryUUID != target.repository_uuid ||
      marker.WorktreeUUID != target.worktree_uuid || marker.BranchRef != target.branch_ref) {
    return base::fail(
        newDiagnostic("worktree_marker_mismatch", "claimed worktree marker does not match cleanup identity"));
  }
  constexpr std::string_view kBranch = "claimed worktree is on another branch";
  // On a detached HEAD symbolic-ref fails, and that is reported as a branch mismatch too.
  auto branch = runGit(ctx, path, {"symbolic-ref", "HEAD"});
  if (!branch) return base::fail(newDiagnostic("worktree_branch_mismatch", kBranch, branch.error()));
  if (*branch != target.branch_ref) return base::fail(newDiagnostic("worktree_branch_mismatch", kBranch));
  constexpr std::string_view kHead = "claimed worktree head does not match the terminal Git work";
  auto head = runGit(ctx, path, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!head) return base::fail(newDiagnostic("cleanup_head_mismatch", kHead, head.error()));
  // Object ids are hexadecimal, so "AB12" and "ab12" name the same object; hence the comparison
  // without regard to case. A commit made after the expected one changes the head and keeps the
  // worktree.
  if (!base::equalFoldASCII(*head, target.expected_oid))
    return base::fail(newDiagnostic("cleanup_head_mismatch", kHead));
  TRY(requireClean(ctx, path));
  if (auto removed = repositories::runWorktreeGit(ctx, repository.Path, {"remove", path}); !removed) {
    return base::fail(
        newDiagnostic("cleanup_remove_failed", "clean claimed worktree could not be removed safely", removed.error()));
  }
  return true;
}

// True means the branch was deleted by this call, false that it no longer existed. It is deleted
// only while no worktree uses it and it still points to the expected commit.
base::Result<bool> WorktreeManager::CleanupRetentionLocalRef(const base::Context& ctx,
                                                             const state::Repository& repository,
                                                             const runnerprotocol::DeliveryCleanupTarget& target) {
  if (auto valid = target.Validate(runnerprotocol::kCleanupOwnerLocalRef, target.executor_uuid); !valid) {
    return base::fail(
        newDiagnostic("cleanup_target_invalid", "local ref cleanup target failed protocol validation", valid.error()));
  }
  if (target.repository_uuid != repository.UUID) {
    return base::fail(
        newDiagnostic("cleanup_repository_mismatch", "cleanup target does not match the registered repository"));
  }
  const std::string path = base::filepath::join({root_, target.worktree_uuid});
  auto st = examine(path);
  // Here success of the lookup is the refusal: anything at the path, even a dangling link, counts
  // as the worktree. Only a definite "not there" lets the deletion go on, and other errors stop it
  // below.
  if (st) {
    return base::fail(
        newDiagnostic("local_ref_workspace_present", "local branch is retained while its worktree still exists"));
  }
  if (!base::isNotExist(st.error())) {
    return base::fail(
        newDiagnostic("cleanup_path_mismatch", "claimed worktree path could not be verified absent", st.error()));
  }
  const std::string& repo = repository.Path;
  // The absent path alone is not enough, because the same branch may be checked out in another
  // worktree or in the repository itself, and update-ref, unlike `git branch -d`, does not check
  // for that.
  if (TRY(refCheckedOut(ctx, repo, target.branch_ref))) {
    return base::fail(newDiagnostic("local_ref_still_checked_out", "local branch is still attached to a Git worktree"));
  }
  if (!TRY(refExists(ctx, repo, target.branch_ref))) return false;
  constexpr std::string_view kHead = "local branch no longer points to the terminal Git head";
  auto tip = runGit(ctx, repo, {"rev-parse", "--verify", target.branch_ref + "^{commit}"});
  if (!tip) return base::fail(newDiagnostic("local_ref_head_mismatch", kHead, tip.error()));
  if (!base::equalFoldASCII(*tip, target.expected_oid))
    return base::fail(newDiagnostic("local_ref_head_mismatch", kHead));
  // The expected id is passed as the old value, so Git deletes the ref only if it still holds that
  // id. A commit added between the comparison above and this command makes the deletion fail
  // instead of being lost.
  if (auto deleted = runGit(ctx, repo, {"update-ref", "-d", target.branch_ref, target.expected_oid}); !deleted) {
    return base::fail(
        newDiagnostic("local_ref_delete_failed", "exact local branch compare-and-delete failed", deleted.error()));
  }
  // Looks once more before reporting true, since a ref of the same name may have been created
  // again in the meantime.
  if (TRY(refExists(ctx, repo, target.branch_ref))) {
    return base::fail(newDiagnostic("local_ref_delete_unconfirmed", "local branch remained after compare-and-delete"));
  }
  return true;
}

}  // namespace runner::worktrees
