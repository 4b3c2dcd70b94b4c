/*
 * Decides which tools a runner may call, how large their data may grow and how long they may take.
 * Normalising yields a cleaned copy: tool entries outside the profile's surface are dropped and
 * each limit is brought into range. The permission check repeats the surface test, so it also
 * holds for a policy that was not normalised. The client's timeout is derived from the per-call
 * timeouts plus a margin, so the client outwaits the calls it is computed from.
 */
#include "runnertools/policy.h"

#include <algorithm>

#include "runnerprotocol/repository_profile_source.h"

namespace runnertools {
namespace {

using std::chrono::seconds;

struct Bound {
  int64_t Policy::*member;
  int64_t ceiling;
  int64_t fallback;  // for 0 and negatives; above the ceiling gives the ceiling
};

// Most fallbacks equal their ceiling, but the read window's is smaller: 0 gives 32768, 100000
// stays, and 500000 becomes 262144.
constexpr Bound kBounds[] = {
    {&Policy::MaxRequestBytes, 65536, 65536},         {&Policy::MaxResponseBytes, 262144, 262144},
    {&Policy::MaxFileBytes, 262144, 262144},          {&Policy::MaxReadWindowBytes, 262144, 32768},
    {&Policy::MaxSearchFileBytes, 1048576, 1048576},  {&Policy::MaxSearchMatches, 200, 200},
    {&Policy::MaxDirectoryEntries, 2000, 2000},       {&Policy::MaxGitOutputBytes, 262144, 262144},
    {&Policy::MaxCommandOutputBytes, 262144, 262144},
};

constexpr seconds kBaseToolTimeout{300};
constexpr seconds kSandboxRunTimeout{960};
constexpr int64_t kMaxCommandSeconds = 600;
constexpr seconds kCommandGrace{60};
constexpr seconds kClientMargin{30};

// Drops false entries as well as unknown names, so being present in the result means being
// allowed.
std::map<std::string, bool> trueEntries(const std::map<std::string, bool>& entries,
                                        std::span<const std::string_view> within) {
  std::map<std::string, bool> kept;
  for (const auto& [name, value] : entries) {
    if (value && runnerprotocol::contains(within, name)) kept.emplace(name, true);
  }
  return kept;
}

}  // namespace

bool isCommandTool(std::string_view toolName) { return runnerprotocol::contains(kCommandTools, toolName); }

std::span<const std::string_view> toolSurface(std::string_view runtimeProfile) {
  if (runtimeProfile.empty()) return runnerprotocol::kReviewedCodingToolSurface;
  if (runtimeProfile == runnerprotocol::kSandboxProfile) return runnerprotocol::kReviewedSandboxToolSurface;
  // An unknown profile gets an empty surface, and allows() then refuses every tool.
  return {};
}

Policy Policy::normalized() const {
  Policy out = *this;
  out.AllowedTools = trueEntries(AllowedTools, toolSurface(RuntimeProfile));
  out.ProfileCommands = runnerprotocol::IndexProfileCommands(ProfileCommands);
  // Unset and empty differ: unset leaves the choice to each command's own flag, while an empty map
  // makes no command required. The map is therefore created even if no entry survives.
  if (RequiredCommands) {
    out.RequiredCommands.emplace();
    for (const auto& [id, required] : *RequiredCommands) {
      if (required) out.RequiredCommands->emplace(id, true);
    }
  }
  for (const Bound& bound : kBounds) {
    int64_t& value = out.*bound.member;
    if (value <= 0) {
      value = bound.fallback;
    } else if (value > bound.ceiling) {
      value = bound.ceiling;
    }
  }
  return out;
}

// Each condition can only refuse. Command tools need both execution flags, the others just
// CodeExecEnabled.
bool Policy::allows(std::string_view toolName) const {
  if (!CodeExecEnabled) return false;
  const auto entry = AllowedTools.find(std::string(toolName));
  if (entry == AllowedTools.end() || !entry->second) return false;
  if (isCommandTool(toolName) && !ShellExecEnabled) return false;
  return runnerprotocol::contains(toolSurface(RuntimeProfile), toolName);
}

std::vector<std::string> Policy::enabledToolNames() const {
  const Policy policy = normalized();
  std::vector<std::string> names;
  for (std::string_view name : toolSurface(policy.RuntimeProfile)) {
    if (policy.allows(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<runnerprotocol::ProfileCommand> Policy::profileCommand(std::string_view commandID) const {
  // The map key wins over a command's own command_id. If several commands carry the same id, the
  // one with the lowest key is returned.
  if (auto filed = ProfileCommands.find(std::string(commandID)); filed != ProfileCommands.end()) {
    return filed->second;
  }
  // std::map visits its keys in byte order.
  for (const auto& [key, command] : ProfileCommands) {
    if (command.command_id == commandID) return command;
  }
  return std::nullopt;
}

bool Policy::commandRequired(const runnerprotocol::ProfileCommand& command) const {
  if (!RequiredCommands) return command.required;
  const auto entry = RequiredCommands->find(command.command_id);
  return entry != RequiredCommands->end() && entry->second;
}

base::Duration Policy::toolCallTimeout(std::string_view toolName, std::string_view commandID) const {
  if (!isCommandTool(toolName)) return kBaseToolTimeout;
  if (toolName == "sandbox.run") return kSandboxRunTimeout;
  const auto command = profileCommand(commandID);
  if (!command || command->timeout_seconds <= 0) return kBaseToolTimeout;
  // The cap applies before the grace is added, and the base timeout is the floor: 120 seconds
  // gives 180 and is raised to 300, 500 gives 560, and 900 is capped to 600 and gives 660.
  const seconds budget = seconds(std::min(command->timeout_seconds, kMaxCommandSeconds)) + kCommandGrace;
  return std::max<base::Duration>(budget, kBaseToolTimeout);
}

// Without profile commands this is 300 + 30 = 330 seconds, or 960 + 30 = 990 when isSandbox()
// holds.
base::Duration Policy::clientToolTimeout() const {
  base::Duration longest = kBaseToolTimeout;
  if (isSandbox()) longest = toolCallTimeout("sandbox.run", "");
  for (const auto& [key, command] : ProfileCommands) {
    longest = std::max(longest, toolCallTimeout("test.run", key));
  }
  return longest + kClientMargin;
}

Policy sandboxPolicy(bool codeExecEnabled, bool shellExecEnabled) {
  Policy policy;
  policy.RuntimeProfile = std::string(runnerprotocol::kSandboxProfile);
  policy.CodeExecEnabled = codeExecEnabled;
  policy.ShellExecEnabled = shellExecEnabled;
  // Lists the whole sandbox surface whatever the flags say; allows() applies them at each check.
  for (std::string_view name : runnerprotocol::kReviewedSandboxToolSurface) policy.AllowedTools.emplace(name, true);
  return policy.normalized();
}

}  // namespace runnertools
