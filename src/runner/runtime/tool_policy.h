// The local tool policy of a software-development assignment, derived from
// what the assignment carries: its tool bounds and its repository execution
// profile with the commands it must run.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "runnerprotocol/assignment.h"
#include "runnertools/policy.h"

namespace runner::runtime {

// The empty policy for any other profile, without a check. Coded errors:
//   runner_local_policy_unavailable  "software development assignment has
//     no local tool policy"
//   runner_local_policy_invalid  "software development assignment has an
//     invalid local tool policy" (the validation error as cause)
//   repository_execution_profile_missing  "software development assignment
//     has no repository execution profile"
// Commands are filed under their id, a later one replacing an earlier one;
// the dependency fields stay empty for the broker to fill.
[[nodiscard]] base::Result<runnertools::Policy> localToolPolicyForAssignment(
    const runnerprotocol::Assignment& assignment);

// The assignment's enforced command ids, each mapped to true.
std::map<std::string, bool> requiredCommandSet(const runnerprotocol::Assignment& assignment);

}  // namespace runner::runtime
