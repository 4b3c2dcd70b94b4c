// The directories of a verified dependency bundle linked into an assignment
// worktree, so that the commands run there find them where the repository
// expects them.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace runner::dependencies {

struct BundleLink {
  std::string path;    // in the worktree
  std::string target;  // in the bundle
};

// What linking reads of a bundle.
struct LinkedBundle {
  std::string root;  // absolute
  std::vector<BundleLink> links;
};

// Makes one symbolic link per entry at worktree/path, holding the resolved
// absolute target, whatever mode the bundle gave the entry. A link already
// there that resolves to the same target is kept (and never removed). On a
// failure the links this call made are removed, last first. Errors:
//   "dependency workspace is unavailable", "dependency bundle is unavailable"
//   "dependency workspace link is unsafe"
//   "dependency workspace link target escapes its bundle"
//   "dependency workspace link target is unavailable" (not a directory)
//   "dependency workspace link parent escapes the worktree"
//   "dependency workspace link must be Git-ignored: <cause>"
//   "dependency workspace link path already exists" (not a symbolic link)
//   "dependency workspace link points to another target"
//   "create dependency workspace link: <cause>", "inspect dependency
//   workspace link: <cause>"
[[nodiscard]] base::Result<> materializeDependencyWorkspaceLinks(const base::Context& ctx, const std::string& worktree,
                                                                 const LinkedBundle& bundle);

}  // namespace runner::dependencies
