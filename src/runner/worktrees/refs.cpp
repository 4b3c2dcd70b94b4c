/*
 * Validates assignment branch refs and finds the worktree that holds one, asking Git each time and
 * keeping no state between calls. checkRef and refExists judge by how the command ended, while
 * refCheckedOut and worktreeHoldingBranch scan the worktree listing up to the first match. Git
 * failures become coded diagnostics, except in worktreeHoldingBranch.
 */
#include "runner/worktrees/refs.h"

#include "base/git_command.h"
#include "base/process.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"

namespace runner::worktrees {
namespace {

// Each output line in turn, as printed.
template <typename F>
void forEachLine(std::string_view text, F&& visit) {
  // visit returns true to stop. A final newline gives no extra empty line: "a\nb\n" is visited as
  // "a" and "b". Without one, the loop must return at npos, because npos + 1 wraps to 0 and the
  // same text would be visited for ever.
  while (!text.empty()) {
    const auto eol = text.find('\n');
    if (visit(text.substr(0, eol))) return;
    if (eol == std::string_view::npos) return;
    text.remove_prefix(eol + 1);
  }
}

}  // namespace

base::Result<> checkRef(const base::Context& ctx, std::string_view repositoryPath, std::string_view ref) {
  // These tests need no process. The prefix also keeps the argument from starting with a dash,
  // which Git would read as an option.
  if (!ref.starts_with("refs/heads/") || ref.size() > kMaxRefBytes) {
    return base::fail(newDiagnostic("invalid_git_ref", "assignment refs must be bounded full local branch refs"));
  }
  auto checked = repositories::runGit(ctx, repositoryPath, {"check-ref-format", std::string(ref)});
  if (!checked)
    return base::fail(newDiagnostic("invalid_git_ref", "assignment contains an invalid Git ref", checked.error()));
  return {};
}

base::Result<bool> refExists(const base::Context& ctx, std::string_view repositoryPath, std::string_view ref) {
  // Exit status 1 answers "no", so runGit's error would not do.
  base::ProcessOptions p = base::gitProcess({.profile = base::kGitWorktree,
                                             .args = {"show-ref", "--verify", "--quiet", std::string(ref)},
                                             .dir = std::string(repositoryPath)});
  p.stdoutLimit = 0;
  p.stderrLimit = 0;
  auto ran = base::runProcess(ctx, p);
  if (!ran) return base::fail(newDiagnostic("git_ref_check_failed", "branch collision check failed", ran.error()));
  if (ran->success()) return true;
  // A run cut short says nothing about the ref, so status 1 means "no" only without a timeout or
  // cancellation.
  if (ran->exitCode == 1 && !ran->timedOut && !ran->canceled) return false;
  return base::fail(
      newDiagnostic("git_ref_check_failed", "branch collision check failed", base::checkExit(*ran).error()));
}

base::Result<bool> refCheckedOut(const base::Context& ctx, std::string_view repositoryPath, std::string_view ref) {
  auto listed = repositories::runWorktreeGit(ctx, repositoryPath, {"list", "--porcelain"});
  if (!listed) {
    return base::fail(
        newDiagnostic("git_worktree_list_failed", "local worktree ownership could not be inspected", listed.error()));
  }
  const std::string wanted = "branch " + std::string(ref);
  bool found = false;
  // The assignment records the match and its value stops the scan. The whole line must be equal,
  // so "refs/heads/a" does not match a worktree on "refs/heads/ab".
  forEachLine(*listed, [&](std::string_view line) { return found = line == wanted; });
  return found;
}

base::Result<std::string> worktreeHoldingBranch(const base::Context& ctx, std::string_view repositoryPath,
                                                std::string_view branchRef) {
  const std::string listed = TRY(repositories::runWorktreeGit(ctx, repositoryPath, {"list", "--porcelain"}));
  std::string current;
  std::string holder;
  forEachLine(listed, [&](std::string_view raw) {
    const std::string_view line = base::trimSpace(raw);
    // Each porcelain block opens with its "worktree <path>" line, so current is the path of the
    // block being read when its "branch" line comes.
    if (line.starts_with("worktree ")) {
      current = line.substr(9);
    } else if (line.starts_with("branch ") && line.substr(7) == branchRef) {
      holder = current;
      return true;
    }
    return false;
  });
  return holder;
}

}  // namespace runner::worktrees
