/*
 * Translates the tool limits, allowed tools and command catalogue of a software-development
 * assignment into the policy used by the runner's local tools. The assignment's parts are checked
 * in turn, and the policy is filled only once all are present, so a caller gets a complete
 * translation or an error.
 */
#include "runner/runtime/tool_policy.h"

#include "runner/diagnostics.h"
#include "runnerprotocol/runtime_profiles.h"

namespace runner::runtime {

// Repeated ids collapse into one entry, and an assignment that enforces nothing gives an empty
// map.
std::map<std::string, bool> requiredCommandSet(const runnerprotocol::Assignment& assignment) {
  std::map<std::string, bool> set;
  for (const auto& id : assignment.EnforcedCommandIDs()) set[id] = true;
  return set;
}

base::Result<runnertools::Policy> localToolPolicyForAssignment(const runnerprotocol::Assignment& assignment) {
  // Not an error: other profiles get a default-constructed policy, even if the assignment carries
  // tool settings.
  if (assignment.runtime_profile != runnerprotocol::kSoftwareDevelopmentProfile) return runnertools::Policy{};
  if (!assignment.local_tool_policy) {
    return base::fail(
        newDiagnostic("runner_local_policy_unavailable", "software development assignment has no local tool policy"));
  }
  const auto& tools = *assignment.local_tool_policy;
  // Must precede the copying below, which takes the bounds over without looking at their values.
  if (auto valid = tools.Validate(); !valid) {
    return base::fail(newDiagnostic("runner_local_policy_invalid",
                                    "software development assignment has an invalid local tool policy", valid.error()));
  }
  if (!assignment.execution_profile) {
    return base::fail(newDiagnostic("repository_execution_profile_missing",
                                    "software development assignment has no repository execution profile"));
  }
  const auto& profile = *assignment.execution_profile;
  runnertools::Policy policy;
  policy.CodeExecEnabled = tools.code_exec_enabled;
  policy.ShellExecEnabled = tools.shell_exec_enabled;
  // Names that are not listed get no entry at all, rather than one set to false.
  for (const auto& name : tools.allowed_tools) policy.AllowedTools[name] = true;
  policy.MaxRequestBytes = tools.max_request_bytes;
  policy.MaxResponseBytes = tools.max_response_bytes;
  policy.MaxFileBytes = tools.max_file_bytes;
  policy.MaxSearchFileBytes = tools.max_search_file_bytes;
  policy.MaxSearchMatches = tools.max_search_matches;
  policy.MaxDirectoryEntries = tools.max_directory_entries;
  policy.MaxGitOutputBytes = tools.max_git_output_bytes;
  policy.MaxCommandOutputBytes = tools.max_command_output_bytes;
  policy.ProfileDigest = profile.profile_digest;
  policy.CommandCatalogDigest = profile.command_catalog_digest;
  for (const auto& command : profile.commands) policy.ProfileCommands.insert_or_assign(command.command_id, command);
  policy.RequiredCommands = requiredCommandSet(assignment);
  // Kept beside the ids from the same assignment, so that the requirement and its origin stay in
  // step.
  policy.RequiredCommandSource = assignment.RequiredCommandSource();
  return policy;
}

}  // namespace runner::runtime
