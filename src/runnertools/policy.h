// The in-memory policy of one local tool session: which tools it offers,
// within which bounds, and the time budgets that follow. Every holder
// (executor, server, session) keeps its own normalised copy; a Policy is a
// value, never changed after normalisation, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/pattern.h"
#include "base/result.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/local_tool_policy.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/runtime_profiles.h"

namespace runnertools {

inline constexpr std::string_view kProtocolVersion = runnerprotocol::kLocalToolProtocolVersion;

// The tools that start processes through the command runner: they need
// ShellExecEnabled and alone get time budgets above the base.
inline constexpr auto kCommandTools = std::to_array<std::string_view>({
    "workspace.run_command",
    "test.run",
    "sandbox.run",
});

// Directory names that listing and search never enter.
inline constexpr auto kSkippedDirectoryNames = std::to_array<std::string_view>({".venv", "node_modules"});

// Shared with the protocol records: one identifier form is checked one way.
inline constexpr const base::Pattern& kRequestIDPattern = runnerprotocol::kSafeOpaqueIdentifierPattern;
inline constexpr const base::Pattern& kCommandIDPattern = runnerprotocol::kLowerSlugPattern;
inline constexpr const base::Pattern& kSandboxEnvironmentNamePattern = runnerprotocol::kEnvironmentVariableNamePattern;
// A HEAD object id as the native Git state reports it (SHA-1 or SHA-256).
inline constinit const base::Pattern kHeadObjectIDPattern{"^[0-9a-f]{40,64}$"};

bool isCommandTool(std::string_view toolName);

// The tools of a runtime profile: "" the software-development surface,
// "sandbox-v1" the sandbox surface, anything else none.
std::span<const std::string_view> toolSurface(std::string_view runtimeProfile);

// What a profile command is granted so that Git works in its worktree.
struct CommandGitGrant {
  std::vector<std::string> ReadOnlyRoots;
  std::map<std::string, std::string> Environment;
};

struct Policy {
  std::string RuntimeProfile;                // "" or "sandbox-v1"
  bool CodeExecEnabled = false;              // false allows nothing
  bool ShellExecEnabled = false;             // also required by the command tools
  std::map<std::string, bool> AllowedTools;  // a name counts only when true
  bool SandboxPackageNeedsApproval = false;
  // Bounds, as "ceiling, default": normalized() keeps 1 up to the ceiling,
  // turns 0 and negatives into the default and larger values into the
  // ceiling.
  int64_t MaxRequestBytes = 0;        // 65536, 65536: one request line, line feed included
  int64_t MaxResponseBytes = 0;       // 262144, 262144: one response line, line feed included
  int64_t MaxFileBytes = 0;           // 262144, 262144: a file read or written whole
  int64_t MaxReadWindowBytes = 0;     // 262144, 32768: one partial read
  int64_t MaxSearchFileBytes = 0;     // 1048576, 1048576: a file a search reads
  int64_t MaxSearchMatches = 0;       // 200, 200
  int64_t MaxDirectoryEntries = 0;    // 2000, 2000
  int64_t MaxGitOutputBytes = 0;      // 262144, 262144: one Git command
  int64_t MaxCommandOutputBytes = 0;  // 262144, 262144: one profile command
  std::string ProfileDigest;
  std::string CommandCatalogDigest;
  std::map<std::string, runnerprotocol::ProfileCommand> ProfileCommands;
  // When present it alone decides which commands are required (absent and
  // empty differ); an id counts only when true.
  std::optional<std::map<std::string, bool>> RequiredCommands;
  std::string RequiredCommandSource;  // "delivery_policy" or "execution_profile"
  std::vector<std::string> CommandReadOnlyRoots;
  std::map<std::string, std::string> CommandEnvironment;
  // Asked by each profile command that gets Git's variables (none of a test
  // command's): the runner makes its view of the repository at the first
  // ask, so that a run without such a command makes none, and grants each
  // command what is there when it starts. Its variables never replace the
  // policy's or the command's own. Empty: nothing to grant.
  std::function<base::Result<CommandGitGrant>(const base::Context&)> CommandGit;
  std::string PreparedDependencyKind;
  std::string PreparedDependencyLockDigest;

  // A bounded copy: only true entries of AllowedTools on this profile's
  // surface, commands re-keyed by their id (first of an id wins), only true
  // required ids, every bound within its ceiling. Idempotent.
  Policy normalized() const;

  // The gate: code execution on, the tool allowed, on this profile's
  // surface, and for a command tool shell execution on.
  bool allows(std::string_view toolName) const;

  bool isSandbox() const { return RuntimeProfile == runnerprotocol::kSandboxProfile; }

  // The allowed tools of the normalised policy, sorted by bytes; empty when
  // the assignment offers no tools.
  std::vector<std::string> enabledToolNames() const;

  // The command filed under commandID, else the first (by key) whose own id
  // is commandID.
  std::optional<runnerprotocol::ProfileCommand> profileCommand(std::string_view commandID) const;

  // RequiredCommands decides when present; else the command's own flag.
  bool commandRequired(const runnerprotocol::ProfileCommand& command) const;

  // The server's budget for one call: 300 s for a tool that runs no
  // command, 960 s for sandbox.run, and for a declared command
  // max(min(timeout, 600 s) + 60 s, 300 s).
  base::Duration toolCallTimeout(std::string_view toolName, std::string_view commandID) const;

  // What the agent runtime should allow for any single call: the largest
  // budget this policy can give, plus 30 s.
  base::Duration clientToolTimeout() const;
};

// The normalised policy of a sandbox execution: every sandbox tool allowed,
// the two flags as given, everything else at its default.
Policy sandboxPolicy(bool codeExecEnabled, bool shellExecEnabled);

}  // namespace runnertools
