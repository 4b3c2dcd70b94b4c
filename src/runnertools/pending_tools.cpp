// Tools this build does not carry yet. Each answers as a name without a tool
// does; a family that lands replaces its entries here with its own file.
#include "runnertools/executor.h"

namespace runnertools {

namespace {

ToolResult notCarried() { return std::unexpected(toolError(kUnknownTool)); }

}  // namespace

ToolResult Executor::sandboxRun(const base::Context&, const SandboxRunArguments&) { return notCarried(); }
ToolResult Executor::sandboxPackage(const base::Context&, const SandboxPackageArguments&) { return notCarried(); }
ToolResult Executor::sandboxStatus() { return notCarried(); }

}  // namespace runnertools
