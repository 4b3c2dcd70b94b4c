// The configuration record: config.json in the program's per-user directory
// (or $QUARNEL_CONFIG), then the QUARNEL_ environment overrides. Loaded once
// per command; written only by `configure`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace config {

// The default endpoints of the platform, settings of the build.
inline constexpr std::string_view kDefaultCoreAPIURL = QS_DEFAULT_CORE_API_URL;
inline constexpr std::string_view kDefaultWorkflowAPIURL = QS_DEFAULT_WORKFLOW_API_URL;

struct Config {
  std::string api_base_url;
  std::string api_key;
  std::string api_key_file;
  std::string redirect_uuid;
  std::string local_target;
  std::string workflow_api_base_url;
  std::vector<std::string> runner_allowed_roots;
  std::string runner_state_db;
  std::string runner_worktree_root;
  int64_t runner_max_concurrency = 0;
  int64_t runner_claim_interval_seconds = 0;
  int64_t runner_claim_interval_max_seconds = 0;
  std::string runner_runtime_command;
  int64_t runner_runtime_timeout_seconds = 0;
  bool runner_runtime_sandbox_required = false;
  std::string runner_runtime_sandbox_backend;
  bool runner_coding_artifacts_enabled = false;
  bool runner_repository_acquisition_enabled = false;
  bool runner_integration_tests_enabled = false;
  std::string runner_environment_digest;
  std::string runner_dependency_lock_digest;
  std::vector<std::string> runner_dependency_lock_digests;
  std::string runner_environment_manifest;
  std::string runner_dependency_bundle_root;
  std::string runner_agent_runner_image_digest;
  std::string solvy_base_url;
  std::string solvy_api_key;
  std::string solvy_api_key_file;
  std::string solvy_producer;
  std::string solvy_project;
  std::string solvy_environment;

  // runner_state_db made absolute, else ConfigDir()/runner.db.
  [[nodiscard]] base::Result<std::string> RunnerStateDBPath() const;
  // runner_worktree_root made absolute, else ConfigDir()/worktrees.
  [[nodiscard]] base::Result<std::string> RunnerWorktreeRootPath() const;
  // workflow_api_base_url as stored, else the workflow endpoint that goes
  // with api_base_url.
  std::string WorkflowAPIURL() const;
  // Compact JSON with every key that can reveal a secret or a local path
  // masked; safe to print and log.
  std::string String() const;
  // Writes the record to <user config dir>/quarnel-sabrel/config.json
  // (never to $QUARNEL_CONFIG), replacing it atomically with mode 0600.
  [[nodiscard]] base::Result<> Save() const;
};

// Reads the file and applies the overrides; the first failing check ends it.
// A missing file is no error.
[[nodiscard]] base::Result<Config> Load();

// The operating system's per-user configuration directory:
// $XDG_CONFIG_HOME, else $HOME/.config.
[[nodiscard]] base::Result<std::string> UserConfigDir();

// UserConfigDir()/quarnel-sabrel, or "." when there is none. Never fails.
std::string ConfigDir();

// "****" for one to four bytes, else the first four bytes and "…(redacted)".
std::string maskSecret(const std::string& secret);

// The String() of an absent record.
inline constexpr std::string_view kNilRendering = "<nil>";

}  // namespace config
