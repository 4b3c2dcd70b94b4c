// The bounds of the local tool server an agent runtime gets: which reviewed
// tool surface it exposes and the hard limits of every request and answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace runnerprotocol {

inline constexpr std::string_view kLocalToolProtocolVersion = "runner-local-tools-v2";

// The coding policy's tools (empty runtime_profile): the workspace and Git
// tools, then the two command tools.
inline constexpr auto kReviewedCodingToolSurface = std::to_array<std::string_view>({
    "profile.commands",
    "workspace.read_file",
    "workspace.replace",
    "workspace.write_file",
    "workspace.list_files",
    "workspace.search",
    "git.status",
    "git.diff",
    "git.add",
    "git.commit",
    "git.log",
    "workspace.run_command",
    "test.run",
});

// The sandbox policy's tools (runtime_profile "sandbox-v1").
inline constexpr auto kReviewedSandboxToolSurface = std::to_array<std::string_view>({
    "sandbox.files.list",
    "sandbox.files.read",
    "sandbox.files.write",
    "sandbox.files.search",
    "sandbox.run",
    "sandbox.package",
    "sandbox.status",
});

struct LocalToolPolicy {
  std::string protocol_version;
  std::string runtime_profile;  // "" (coding) or "sandbox-v1"
  bool code_exec_enabled = false;
  bool shell_exec_enabled = false;
  std::vector<std::string> allowed_tools;  // as a set, exactly the reviewed surface
  int64_t max_request_bytes = 0;
  int64_t max_response_bytes = 0;
  int64_t max_file_bytes = 0;
  int64_t max_search_file_bytes = 0;
  int64_t max_search_matches = 0;
  int64_t max_directory_entries = 0;
  int64_t max_git_output_bytes = 0;
  int64_t max_command_output_bytes = 0;

  static constexpr std::string_view kName = "LocalToolPolicy";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("protocol_version", &LocalToolPolicy::protocol_version),
                      base::json::field("runtime_profile", &LocalToolPolicy::runtime_profile, base::json::OmitEmpty),
                      base::json::field("code_exec_enabled", &LocalToolPolicy::code_exec_enabled),
                      base::json::field("shell_exec_enabled", &LocalToolPolicy::shell_exec_enabled),
                      base::json::field("allowed_tools", &LocalToolPolicy::allowed_tools),
                      base::json::field("max_request_bytes", &LocalToolPolicy::max_request_bytes),
                      base::json::field("max_response_bytes", &LocalToolPolicy::max_response_bytes),
                      base::json::field("max_file_bytes", &LocalToolPolicy::max_file_bytes),
                      base::json::field("max_search_file_bytes", &LocalToolPolicy::max_search_file_bytes),
                      base::json::field("max_search_matches", &LocalToolPolicy::max_search_matches),
                      base::json::field("max_directory_entries", &LocalToolPolicy::max_directory_entries),
                      base::json::field("max_git_output_bytes", &LocalToolPolicy::max_git_output_bytes),
                      base::json::field("max_command_output_bytes", &LocalToolPolicy::max_command_output_bytes));

  // The first rule broken, e.g. "allowed_tools is not the reviewed v2
  // surface (missing: [git.log], unexpected: [shell.exec])".
  [[nodiscard]] base::Result<> Validate() const;
};

}  // namespace runnerprotocol
