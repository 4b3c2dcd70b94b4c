// Tools this build does not carry yet. Each answers as a name without a tool
// does; a family that lands replaces its entries here with its own file.
#include "runnertools/executor.h"

namespace runnertools {

namespace {

ToolResult notCarried() { return std::unexpected(toolError(kUnknownTool)); }

}  // namespace

ToolResult Executor::gitStatus(const base::Context&) { return notCarried(); }
ToolResult Executor::gitDiff(const base::Context&, const GitDiffArguments&) { return notCarried(); }
ToolResult Executor::gitAdd(const base::Context&, const GitAddArguments&) { return notCarried(); }
ToolResult Executor::gitCommit(const base::Context&, const GitCommitArguments&) { return notCarried(); }
ToolResult Executor::gitLog(const base::Context&, const GitLogArguments&) { return notCarried(); }
ToolResult Executor::sandboxRun(const base::Context&, const SandboxRunArguments&) { return notCarried(); }
ToolResult Executor::sandboxPackage(const base::Context&, const SandboxPackageArguments&) { return notCarried(); }
ToolResult Executor::sandboxStatus() { return notCarried(); }

}  // namespace runnertools
