/*
 * Decides whether an assignment handed to a runner is well formed, and stops at the first rule
 * broken. Assignment::Validate is the entry point. It sends the sandbox-v1 profile to
 * validateSandbox and takes the other two profiles through the required keys, protocol version,
 * profile rules, required commands, Git fields and timings, in that order.
 * ExecutionClaimNextOutput::Validate wraps the same check for a claim response. The helpers only
 * read the assignment and keep no state, so a result depends on the record alone.
 */
#include "runnerprotocol/assignment.h"

#include <set>
#include <utility>

#include "base/format.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/instance.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/runtime_profiles.h"
#include "runnerprotocol/text.h"

namespace runnerprotocol {
namespace {

// Inclusive: 32 commands pass and 33 fail. The error text in validateRequiredCommands spells out
// the number, so both have to change together.
constexpr size_t kMaxRequiredCommands = 32;


// The keys whose values are blank (blank == true) or not blank, in order.
std::vector<std::string_view> keysWhere(std::initializer_list<KeyedValue> fields, bool blank) {
  // The result holds views, not copies. Callers pass string literals as keys, which outlive the
  // temporary list.
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : fields) {
    // One loop serves both questions: validateSandbox calls it with true to find what is missing
    // and with false to find what must not be there.
    if (isBlank(*value) == blank) keys.push_back(key);
  }
  return keys;
}

// Runs last on both paths through Assignment::Validate. Both members default to 0, so timings that
// were never filled in are refused here.
base::Result<> validateTimings(const AssignmentTimings& t) {
  if (t.lease_timeout_seconds <= 0 || t.heartbeat_interval_seconds <= 0) {
    return base::fail("lease and heartbeat intervals must be positive");
  }
  return {};
}

// Covers the coding and probe profiles. The keys head_oid, provisioning_mode and trace_id are left
// out of the list because they may be empty, and validateGitFields then judges the first two.
base::Result<> validateRequiredKeys(const Assignment& a) {
  const auto missing = keysWhere(
      {
          {"protocol_version", &a.protocol_version},
          {"runtime_profile", &a.runtime_profile},
          {"organization_uuid", &a.organization_uuid},
          {"runner_group_uuid", &a.runner_group_uuid},
          {"runner_instance_uuid", &a.runner_instance_uuid},
          {"runner_execution_uuid", &a.runner_execution_uuid},
          {"workspace_lease_uuid", &a.workspace_lease_uuid},
          {"actor_uuid", &a.actor_uuid},
          {"agent_session_uuid", &a.agent_session_uuid},
          {"ticket_uuid", &a.ticket_uuid},
          {"ticket_git_work_uuid", &a.ticket_git_work_uuid},
          {"repository_uuid", &a.repository_uuid},
          {"worktree_uuid", &a.worktree_uuid},
          {"branch_ref", &a.branch_ref},
          {"target_ref", &a.target_ref},
          {"base_oid", &a.base_oid},
      },
      true);
  // Reports all gaps at once and only varies the grammar: a blank base_oid alone gives "base_oid
  // is required", while blank ticket_uuid and base_oid are both named, in list order, before "are
  // required".
  if (missing.size() == 1) return base::fail(base::errorf("%s is required", missing.front()));
  if (!missing.empty()) return base::fail(base::errorf("%s are required", joinComma(missing)));
  return {};
}

base::Result<> validateCodingProfile(const Assignment& a) {
  if (!a.local_tool_policy) return base::fail("software-development-v1 requires an explicit local_tool_policy");
  // An empty runtime_profile marks the coding policy. The sandbox policy names its profile there,
  // so this keeps it out of a coding run.
  if (!a.local_tool_policy->runtime_profile.empty()) {
    return base::fail("software-development-v1 must carry the coding local_tool_policy");
  }
  // The wrapper names the failing block, since the nested Validate does not know which field it
  // was stored in.
  TRY(base::wrapped("local_tool_policy", a.local_tool_policy->Validate()));
  if (!a.execution_profile) return base::fail("software-development-v1 requires an immutable execution_profile");
  return base::wrapped("execution_profile", a.execution_profile->Validate());
}

base::Result<> validateRequiredCommands(const Assignment& a) {
  // Having no commands is valid under any profile, so this return has to come before the profile
  // test. Otherwise workspace-probe-v1 could never pass.
  if (a.required_commands.empty()) return {};
  if (a.runtime_profile != kSoftwareDevelopmentProfile) {
    return base::fail("required_commands is only valid for software-development-v1");
  }
  if (a.required_commands.size() > kMaxRequiredCommands) return base::fail("required_commands exceeds 32 commands");
  // Holds views into a.required_commands, which is not modified while the set lives.
  std::set<std::string_view> seen;
  for (const std::string& id : a.required_commands) {
    if (!kLowerSlugPattern.matches(id)) return base::fail(base::errorf("required_commands entry %q is unsafe", id));
    // insert reports false in second when the id is already there, so the second occurrence is the
    // one refused.
    if (!seen.insert(id).second) return base::fail(base::errorf("required_commands entry %q is duplicated", id));
  }
  return {};
}

base::Result<> validateGitFields(const Assignment& a) {
  if (!kFullBranchRefPattern.matches(a.branch_ref) || !kFullBranchRefPattern.matches(a.target_ref)) {
    return base::fail("branch_ref and target_ref must be full local branch refs");
  }
  if (!kGitObjectIDPattern.matches(a.base_oid)) {
    return base::fail("base_oid must be a 40- or 64-character hexadecimal Git object ID");
  }
  // An empty head_oid is allowed at this point. Whether it is needed depends on provisioning_mode,
  // tested next.
  if (!a.head_oid.empty() && !kGitObjectIDPattern.matches(a.head_oid)) {
    return base::fail("head_oid must be a 40- or 64-character hexadecimal Git object ID");
  }
  // Only "resume" makes head_oid compulsory. An empty mode and "create" pass with or without one,
  // and any other word is refused.
  if (a.provisioning_mode == "resume") {
    if (a.head_oid.empty()) return base::fail("resume provisioning requires head_oid");
  } else if (!a.provisioning_mode.empty() && a.provisioning_mode != "create") {
    return base::fail(base::errorf("unsupported provisioning_mode %q", a.provisioning_mode));
  }
  return {};
}

// The complete rule set for sandbox-v1. It names the fields that must be filled and those that
// must stay blank, so a sandbox cannot be tied to a ticket, repository or branch. The trace_id is
// in neither list and may be carried. The runtime_profile is not listed because the caller has
// already matched it.
base::Result<> validateSandbox(const Assignment& a) {
  const auto missing = keysWhere(
      {
          {"protocol_version", &a.protocol_version},
          {"organization_uuid", &a.organization_uuid},
          {"runner_group_uuid", &a.runner_group_uuid},
          {"runner_instance_uuid", &a.runner_instance_uuid},
          {"runner_execution_uuid", &a.runner_execution_uuid},
          {"actor_uuid", &a.actor_uuid},
          {"agent_session_uuid", &a.agent_session_uuid},
          {"worktree_uuid", &a.worktree_uuid},
      },
      true);
  if (!missing.empty()) return base::fail(base::errorf("sandbox-v1 requires %s", joinComma(missing)));
  if (a.protocol_version != kProtocolVersion) {
    return base::fail(base::errorf("unsupported assignment protocol_version %q", a.protocol_version));
  }
  const auto present = keysWhere(
      {
          {"workspace_lease_uuid", &a.workspace_lease_uuid},
          {"ticket_uuid", &a.ticket_uuid},
          {"ticket_git_work_uuid", &a.ticket_git_work_uuid},
          {"repository_uuid", &a.repository_uuid},
          {"branch_ref", &a.branch_ref},
          {"target_ref", &a.target_ref},
          {"base_oid", &a.base_oid},
          {"head_oid", &a.head_oid},
          {"provisioning_mode", &a.provisioning_mode},
      },
      false);
  if (!present.empty()) return base::fail(base::errorf("sandbox-v1 must not carry %s", joinComma(present)));
  if (a.execution_profile || !a.required_commands.empty()) {
    return base::fail("sandbox-v1 must not carry an execution_profile or required_commands");
  }
  if (!a.local_tool_policy) return base::fail("sandbox-v1 requires an explicit local_tool_policy");
  if (a.local_tool_policy->runtime_profile != kSandboxProfile) {
    return base::fail("sandbox-v1 requires the sandbox-v1 local_tool_policy");
  }
  TRY(base::wrapped("local_tool_policy", a.local_tool_policy->Validate()));
  if (!a.sandbox) return base::fail("sandbox-v1 requires a sandbox block");
  // Not wrapped like the policy above, because these messages already begin with "sandbox.".
  TRY(a.sandbox->Validate());
  return validateTimings(a.timings);
}

}  // namespace

base::Result<> SandboxAssignment::Validate() const {
  if (isBlank(source.storage_object_uuid)) return base::fail("sandbox.source.storage_object_uuid is required");
  if (!kLowerHexSHA256Pattern.matches(source.sha256)) {
    return base::fail("sandbox.source.sha256 must be 64 lowercase hexadecimal characters");
  }
  // Both ends are allowed, so 1 and 536870912 pass while 0, the member's default, and 536870913
  // fail.
  if (source.size_bytes < 1 || source.size_bytes > kMaxSandboxSourceBytes) {
    return base::fail(base::errorf("sandbox.source.size_bytes must be between 1 and %d", kMaxSandboxSourceBytes));
  }
  if (network_policy != "deny") return base::fail(base::errorf("sandbox.network_policy must be %q", "deny"));
  // Only one of the four combinations fails: a tap required without a bound requester. A bound
  // requester without the tap requirement is fine.
  if (package_requires_tap && !requester_bound) {
    return base::fail("sandbox.package_requires_tap needs a requester-bound session");
  }
  return {};
}

base::Result<> Assignment::Validate() const {
  // Must come before the required keys, which demand ticket, repository and branch values that a
  // sandbox assignment is forbidden to carry.
  if (runtime_profile == kSandboxProfile) return validateSandbox(*this);
  if (sandbox) return base::fail(base::errorf("%s must not carry a sandbox block", runtime_profile));
  TRY(validateRequiredKeys(*this));
  if (protocol_version != kProtocolVersion) {
    return base::fail(base::errorf("unsupported assignment protocol_version %q", protocol_version));
  }
  if (runtime_profile == kSoftwareDevelopmentProfile) {
    TRY(validateCodingProfile(*this));
  } else if (runtime_profile == kWorkspaceProbeProfile) {
    if (local_tool_policy) return base::fail("workspace-probe-v1 must not carry local_tool_policy");
    if (execution_profile) return base::fail("workspace-probe-v1 must not carry execution_profile");
  } else {
    return base::fail(base::errorf("unsupported runtime_profile %q", runtime_profile));
  }
  // Called for the probe profile too, where it refuses a non-empty list.
  TRY(validateRequiredCommands(*this));
  TRY(validateGitFields(*this));
  return validateTimings(timings);
}

std::vector<std::string> Assignment::EnforcedCommandIDs() const {
  // In a validated assignment the coding profile always has an execution_profile, so the fallback
  // below serves probe and sandbox runs, whose required_commands is empty.
  if (execution_profile) return execution_profile->EnforcedCommandIDs(required_commands);
  return normalizedCommandIDs(required_commands);
}

std::string_view Assignment::RequiredCommandSource() const {
  // Looks at required_commands alone, so "execution_profile" is also the answer for an assignment
  // that has no profile.
  return required_commands.empty() ? "execution_profile" : "delivery_policy";
}

base::Result<> ExecutionClaimNextOutput::Validate() const {
  // After this test one flag speaks for both, and the rest only has to tie it to the presence of
  // the assignment.
  if (found != claimable) return base::fail("found and claimable must agree");
  if (found) {
    if (!assignment) return base::fail("claimed response requires assignment");
    return assignment->Validate();
  }
  if (assignment) return base::fail("no-work response cannot contain assignment");
  return {};
}

}  // namespace runnerprotocol
