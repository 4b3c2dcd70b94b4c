// The runtime profiles an assignment names: what the agent run is for and
// which tools and confinement it gets.
#pragma once

#include <string_view>

namespace runnerprotocol {

inline constexpr std::string_view kSoftwareDevelopmentProfile = "software-development-v1";
inline constexpr std::string_view kWorkspaceProbeProfile = "workspace-probe-v1";
inline constexpr std::string_view kSandboxProfile = "sandbox-v1";

}  // namespace runnerprotocol
