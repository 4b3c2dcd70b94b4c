/*
 * Checks a local tool policy against fixed expectations: the exact protocol version, both
 * execution flags on, a known runtime profile, that profile's tool set and bounded limits.
 * Validate stops at the first broken rule, and the profile must be settled before the tools, since
 * it selects the surface they are compared with.
 */
#include "runnerprotocol/local_tool_policy.h"

#include <algorithm>
#include <span>

#include "base/format.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/runtime_profiles.h"

namespace runnerprotocol {
namespace {

struct Limit {
  std::string_view key;
  int64_t LocalToolPolicy::*member;
  int64_t hardBound;
};

// Validate walks this table, so a limit field without a row here goes unchecked. Rows are tried in
// order, and the first bad one is reported by its key.
constexpr Limit kLimits[] = {
    {"max_request_bytes", &LocalToolPolicy::max_request_bytes, 65536},
    {"max_response_bytes", &LocalToolPolicy::max_response_bytes, 262144},
    {"max_file_bytes", &LocalToolPolicy::max_file_bytes, 262144},
    {"max_search_file_bytes", &LocalToolPolicy::max_search_file_bytes, 1048576},
    {"max_search_matches", &LocalToolPolicy::max_search_matches, 200},
    {"max_directory_entries", &LocalToolPolicy::max_directory_entries, 2000},
    {"max_git_output_bytes", &LocalToolPolicy::max_git_output_bytes, 262144},
    {"max_command_output_bytes", &LocalToolPolicy::max_command_output_bytes, 262144},
};

// The names peers print for the two surfaces.
std::string_view surfaceName(const LocalToolPolicy& policy) {
  // Validate has refused other profiles by now, so anything but the sandbox is the empty coding
  // profile.
  return policy.runtime_profile == kSandboxProfile ? kSandboxProfile : "v2";
}

struct ToolSetDiff {
  std::vector<std::string> missing;     // surface order
  std::vector<std::string> unexpected;  // allowed_tools order, repeats kept
};

// Compares both ways as sets: git.log listed twice lands in neither list and passes, while a name
// outside the surface given twice is reported twice.
ToolSetDiff diffToolSets(const std::vector<std::string>& allowed, std::span<const std::string_view> surface) {
  ToolSetDiff diff;
  for (std::string_view name : surface) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) diff.missing.emplace_back(name);
  }
  for (const std::string& name : allowed) {
    if (!contains(surface, name)) diff.unexpected.push_back(name);
  }
  return diff;
}

}  // namespace

base::Result<> LocalToolPolicy::Validate() const {
  if (protocol_version != kLocalToolProtocolVersion) {
    return base::fail(base::errorf("unsupported protocol_version %q", protocol_version));
  }
  if (!code_exec_enabled) return base::fail("code_exec_enabled must be true");
  if (!shell_exec_enabled) {
    return base::fail("shell_exec_enabled must be true for immutable profile commands");
  }
  std::span<const std::string_view> surface;
  if (runtime_profile.empty()) {
    surface = kReviewedCodingToolSurface;
  } else if (runtime_profile == kSandboxProfile) {
    surface = kReviewedSandboxToolSurface;
  } else {
    return base::fail(base::errorf("unsupported local tool runtime_profile %q", runtime_profile));
  }
  if (const ToolSetDiff diff = diffToolSets(allowed_tools, surface);
      !diff.missing.empty() || !diff.unexpected.empty()) {
    return base::fail(base::errorf("allowed_tools is not the reviewed %s surface (missing: %v, unexpected: %v)",
                                   surfaceName(*this), diff.missing, diff.unexpected));
  }
  for (const Limit& limit : kLimits) {
    const int64_t value = this->*limit.member;
    // Both ends are inclusive: max_search_matches passes from 1 to 200, while 0, the field's
    // default, and 201 fail.
    if (value < 1 || value > limit.hardBound) return base::fail(base::errorf("%s exceeds its hard bound", limit.key));
  }
  return {};
}

}  // namespace runnerprotocol
