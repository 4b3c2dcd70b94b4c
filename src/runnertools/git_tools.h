// The hardened Git runner of the workspace Git tools: the runner's private
// Git directory, a fixed short environment, no hooks, pager, prompts,
// credential helpers, fsmonitor or filter programs, and one bound on all
// that Git prints.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runnertools/executor.h"

namespace runnertools {

// The name Git commits under; the address is the executor's setting.
inline constexpr std::string_view kCommitUserName = "talvendo-integration-app[bot]";
// Longest a single Git process may run, and how long its output is still
// collected after it was killed.
inline constexpr std::chrono::seconds kGitCallBound{120};
inline constexpr std::chrono::seconds kGitOutputGrace{10};

// Runs git with the executor's private Git directory and root as work tree,
// args after the fixed prefix; extraFiles are inherited as 3, 4, ... Git's
// whole environment is the kit's seal (base::gitKeptVariables() copied when
// this process has them, no user configuration, no prompt) with GIT_ASKPASS,
// GIT_PAGER, PAGER and SSH_ASKPASS pointed at nothing. Returns
// everything Git wrote to standard output and error, interleaved, untrimmed.
// Errors (none retryable):
//   "git_unavailable" "local Git metadata is unavailable"
//   "git_failed" "local Git operation failed"            (cause: Git's error)
//   "git_output_exceeded" "local Git output exceeded its bound"
std::expected<std::string, ToolError> runWorkspaceGit(const base::Context& ctx, const Executor& executor,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<int>& extraFiles = {});

}  // namespace runnertools
