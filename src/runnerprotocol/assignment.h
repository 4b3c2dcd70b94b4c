// The assignment, the unit of work a runner claims, with its timings, local
// tool policy, execution profile and sandbox block; the claim and read
// records that carry it; and the readers of its required commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/local_tool_policy.h"

namespace runnerprotocol {

// Inclusive limit for SandboxSource::size_bytes, enforced by SandboxAssignment::Validate and
// quoted in its error message.
inline constexpr int64_t kMaxSandboxSourceBytes = 536870912;  // 512 MiB

// Both intervals must be above zero for every profile. The zero defaults are therefore invalid on
// purpose of Assignment::Validate, not a way to say "no limit".
struct AssignmentTimings {
  int64_t heartbeat_interval_seconds = 0;
  int64_t lease_timeout_seconds = 0;

  static constexpr std::string_view kName = "AssignmentTimings";
  // Each entry ties a JSON key to the member that holds it. The key strings are the wire names, so
  // renaming a member must not change them.
  static constexpr auto kFields =
      std::make_tuple(base::json::field("heartbeat_interval_seconds", &AssignmentTimings::heartbeat_interval_seconds),
                      base::json::field("lease_timeout_seconds", &AssignmentTimings::lease_timeout_seconds));
};

// The uploaded source archive of a sandbox.
struct SandboxSource {
  std::string storage_object_uuid;
  // Exactly 64 lowercase hexadecimal characters; upper case is refused.
  std::string sha256;
  // The default 0 does not validate: a source has at least one byte.
  int64_t size_bytes = 0;

  static constexpr std::string_view kName = "SandboxSource";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("storage_object_uuid", &SandboxSource::storage_object_uuid),
      base::json::field("sha256", &SandboxSource::sha256), base::json::field("size_bytes", &SandboxSource::size_bytes));
};

// Present exactly when runtime_profile is sandbox-v1. Assignment::Validate requires the block
// there and refuses it under the other profiles.
struct SandboxAssignment {
  SandboxSource source;
  std::string network_policy;  // must be "deny"
  // When true, requester_bound must be true as well.
  bool package_requires_tap = false;
  bool requester_bound = false;

  static constexpr std::string_view kName = "SandboxAssignment";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("source", &SandboxAssignment::source),
                      base::json::field("network_policy", &SandboxAssignment::network_policy),
                      base::json::field("package_requires_tap", &SandboxAssignment::package_requires_tap),
                      base::json::field("requester_bound", &SandboxAssignment::requester_bound));

  // Checks this block alone and returns the first rule broken. The rules on the surrounding fields
  // belong to Assignment::Validate.
  [[nodiscard]] base::Result<> Validate() const;
};

// One record serves three profiles, and runtime_profile decides which members must be filled, may
// be empty or are forbidden. A default-constructed Assignment is not valid, so run Validate before
// relying on any combination of members.
struct Assignment {
  std::string protocol_version;
  std::string runtime_profile;  // software-development-v1, workspace-probe-v1 or sandbox-v1
  std::string organization_uuid;
  std::string runner_group_uuid;
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  // Required for coding and probe runs and must be blank in a sandbox. The same holds for the
  // ticket, repository, branch_ref, target_ref and base_oid members below, but not for actor_uuid,
  // agent_session_uuid and worktree_uuid, which every profile needs.
  std::string workspace_lease_uuid;
  std::string actor_uuid;
  std::string agent_session_uuid;
  std::string ticket_uuid;
  std::string ticket_git_work_uuid;
  std::string repository_uuid;
  std::string worktree_uuid;
  std::string branch_ref;
  std::string target_ref;
  // A Git object ID of 40 or 64 hexadecimal characters.
  std::string base_oid;
  // Has the form of base_oid when given. Required for "resume", optional for the other
  // provisioning modes and forbidden in a sandbox.
  std::string head_oid;
  std::string provisioning_mode;  // "", "create" or "resume"
  // Optional under every profile; Validate does not look at it.
  std::string trace_id;
  AssignmentTimings timings;
  // Required for coding and sandbox runs, each with its own kind of policy, and forbidden for
  // workspace-probe-v1.
  std::optional<LocalToolPolicy> local_tool_policy;
  // Required for software-development-v1 and forbidden for the other two profiles.
  std::optional<RepositoryExecutionProfile> execution_profile;
  // At most 32 distinct lower-case slugs, allowed only for software-development-v1. Empty leaves
  // the choice of commands to the execution profile.
  std::vector<std::string> required_commands;
  std::optional<SandboxAssignment> sandbox;

  static constexpr std::string_view kName = "Assignment";
  // OmitEmpty marks the members that some valid assignment lacks under coding or probe rules.
  // Members such as ticket_uuid are not marked although a sandbox leaves them blank, so their keys
  // are still written.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("protocol_version", &Assignment::protocol_version),
      base::json::field("runtime_profile", &Assignment::runtime_profile),
      base::json::field("organization_uuid", &Assignment::organization_uuid),
      base::json::field("runner_group_uuid", &Assignment::runner_group_uuid),
      base::json::field("runner_instance_uuid", &Assignment::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &Assignment::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &Assignment::workspace_lease_uuid),
      base::json::field("actor_uuid", &Assignment::actor_uuid),
      base::json::field("agent_session_uuid", &Assignment::agent_session_uuid),
      base::json::field("ticket_uuid", &Assignment::ticket_uuid),
      base::json::field("ticket_git_work_uuid", &Assignment::ticket_git_work_uuid),
      base::json::field("repository_uuid", &Assignment::repository_uuid),
      base::json::field("worktree_uuid", &Assignment::worktree_uuid),
      base::json::field("branch_ref", &Assignment::branch_ref),
      base::json::field("target_ref", &Assignment::target_ref), base::json::field("base_oid", &Assignment::base_oid),
      base::json::field("head_oid", &Assignment::head_oid, base::json::OmitEmpty),
      base::json::field("provisioning_mode", &Assignment::provisioning_mode, base::json::OmitEmpty),
      base::json::field("trace_id", &Assignment::trace_id, base::json::OmitEmpty),
      base::json::field("timings", &Assignment::timings),
      base::json::field("local_tool_policy", &Assignment::local_tool_policy, base::json::OmitEmpty),
      base::json::field("execution_profile", &Assignment::execution_profile, base::json::OmitEmpty),
      base::json::field("required_commands", &Assignment::required_commands, base::json::OmitEmpty),
      base::json::field("sandbox", &Assignment::sandbox, base::json::OmitEmpty));

  // The first rule broken; a sandbox-v1 assignment is judged by the sandbox
  // rules alone. Checks the execution profile for this program's architecture.
  [[nodiscard]] base::Result<> Validate() const;

  // The command ids whose passing evidence the run must show.
  std::vector<std::string> EnforcedCommandIDs() const;

  // "delivery_policy" when required_commands is given, else "execution_profile".
  std::string_view RequiredCommandSource() const;
};

// Asks for the next piece of work on behalf of one runner instance. The caller supplies the
// worktree id up front, before it knows whether there is anything to claim.
struct ExecutionClaimNextInput {
  std::string runner_instance_uuid;
  std::string worktree_uuid;  // fresh, for the worktree a claim would use
  std::string control_token;

  static constexpr std::string_view kName = "ExecutionClaimNextInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &ExecutionClaimNextInput::runner_instance_uuid),
                      base::json::field("worktree_uuid", &ExecutionClaimNextInput::worktree_uuid),
                      base::json::field("control_token", &ExecutionClaimNextInput::control_token));
};

// Either both flags are true and an assignment is present, or both are false and there is none.
// Validate refuses every mixture.
struct ExecutionClaimNextOutput {
  bool found = false;
  bool claimable = false;
  std::optional<Assignment> assignment;  // exactly when found

  static constexpr std::string_view kName = "ExecutionClaimNextOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("found", &ExecutionClaimNextOutput::found),
                      base::json::field("claimable", &ExecutionClaimNextOutput::claimable),
                      base::json::field("assignment", &ExecutionClaimNextOutput::assignment, base::json::OmitEmpty));

  // Checks the carried assignment as well, so a claimed response that passes needs no second
  // Assignment::Validate.
  [[nodiscard]] base::Result<> Validate() const;
};

// Reads an execution this instance owns.
struct AssignmentGetInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string control_token;

  static constexpr std::string_view kName = "AssignmentGetInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &AssignmentGetInput::runner_instance_uuid),
                      base::json::field("runner_execution_uuid", &AssignmentGetInput::runner_execution_uuid),
                      base::json::field("control_token", &AssignmentGetInput::control_token));
};

// Unlike the claim output, this record has no Validate that ties found to assignment. Test the
// optional before reading it, and call Assignment::Validate on the content where its rules matter.
struct AssignmentGetOutput {
  bool found = false;
  std::optional<Assignment> assignment;

  static constexpr std::string_view kName = "AssignmentGetOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("found", &AssignmentGetOutput::found),
                      base::json::field("assignment", &AssignmentGetOutput::assignment, base::json::OmitEmpty));
};

}  // namespace runnerprotocol
