// The private root of the assignment worktrees. Provisioning worktrees in it
// comes with the assignment pipeline; until then the manager refuses every
// provisioning request with a coded error, and claiming never asks.
#pragma once

#include <string>

#include "base/result.h"
#include "runner/broker/collaborators.h"

namespace runner::worktrees {

class RootWorktreeManager final : public broker::WorktreeManager {
 public:
  // Creates the root (and missing parents) with mode 0700 and keeps its
  // absolute, cleaned path.
  [[nodiscard]] static base::Result<std::shared_ptr<RootWorktreeManager>> create(const std::string& root);

  const std::string& root() const { return root_; }

  // Always "worktree_provisioning_unavailable".
  base::Result<broker::WorktreeSnapshot> Provision(const base::Context& ctx, const state::Repository& repository,
                                           const runnerprotocol::Assignment& assignment) override;

 private:
  explicit RootWorktreeManager(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace runner::worktrees
