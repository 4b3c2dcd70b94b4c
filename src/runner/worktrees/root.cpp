/*
 * Creates the private root directory for assignment worktrees and answers each provisioning
 * request with a coded error.
 */
#include "runner/worktrees/root.h"

#include "base/files.h"
#include "base/path.h"
#include "runner/diagnostics.h"

namespace runner::worktrees {

base::Result<std::shared_ptr<RootWorktreeManager>> RootWorktreeManager::create(const std::string& root) {
  if (root.empty()) return base::fail("worktree root is required");
  // Made absolute first, so a later change of working directory does not alter which directory
  // root() names.
  const std::string abs = TRY(base::filepath::abs(root));
  TRY(base::wrapped("create worktree root", base::makePrivateDir(abs)));
  // std::make_shared could not call the private constructor.
  return std::shared_ptr<RootWorktreeManager>(new RootWorktreeManager(abs));
}

base::Result<broker::WorktreeSnapshot> RootWorktreeManager::Provision(const base::Context&, const state::Repository&,
                                                              const runnerprotocol::Assignment&) {
  return base::fail(newDiagnostic("worktree_provisioning_unavailable",
                                  "assignment worktrees cannot be provisioned by this runner"));
}

}  // namespace runner::worktrees
