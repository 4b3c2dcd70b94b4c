// The configuration record: config.json in the program's per-user directory
// (or $QUARNEL_CONFIG), then the QUARNEL_ environment overrides. Loaded once
// per command; written only by `configure`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace config {

// The default endpoints of the platform, settings of the build.
inline constexpr std::string_view kDefaultCoreAPIURL = QS_DEFAULT_CORE_API_URL;
inline constexpr std::string_view kDefaultWorkflowAPIURL = QS_DEFAULT_WORKFLOW_API_URL;

// The largest config.json read, far above any real one; it bounds what a
// mistaken path (a link to a device, say) can make Load read.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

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
  bool runner_sandbox_without_namespaces = false;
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

  // Where api_key and api_key_file came from, for the message that tells
  // which to remove; never part of the file. Both empty for a value that
  // code set.
  struct Origin {
    std::string variable;  // the QUARNEL_ variable that set it
    std::string file;      // else the configuration file that held it
  };
  Origin apiKeyOrigin, apiKeyFileOrigin;

  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("api_base_url", &Config::api_base_url),
      base::json::field("api_key", &Config::api_key),
      base::json::field("api_key_file", &Config::api_key_file, base::json::OmitEmpty),
      base::json::field("redirect_uuid", &Config::redirect_uuid),
      base::json::field("local_target", &Config::local_target),
      base::json::field("workflow_api_base_url", &Config::workflow_api_base_url),
      base::json::field("runner_allowed_roots", &Config::runner_allowed_roots, base::json::OmitEmpty),
      base::json::field("runner_state_db", &Config::runner_state_db, base::json::OmitEmpty),
      base::json::field("runner_worktree_root", &Config::runner_worktree_root, base::json::OmitEmpty),
      base::json::field("runner_max_concurrency", &Config::runner_max_concurrency, base::json::OmitEmpty),
      base::json::field("runner_claim_interval_seconds", &Config::runner_claim_interval_seconds,
                        base::json::OmitEmpty),
      base::json::field("runner_claim_interval_max_seconds", &Config::runner_claim_interval_max_seconds,
                        base::json::OmitEmpty),
      base::json::field("runner_runtime_command", &Config::runner_runtime_command, base::json::OmitEmpty),
      base::json::field("runner_runtime_timeout_seconds", &Config::runner_runtime_timeout_seconds,
                        base::json::OmitEmpty),
      base::json::field("runner_runtime_sandbox_required", &Config::runner_runtime_sandbox_required,
                        base::json::OmitEmpty),
      base::json::field("runner_runtime_sandbox_backend", &Config::runner_runtime_sandbox_backend,
                        base::json::OmitEmpty),
      base::json::field("runner_sandbox_without_namespaces", &Config::runner_sandbox_without_namespaces,
                        base::json::OmitEmpty),
      base::json::field("runner_coding_artifacts_enabled", &Config::runner_coding_artifacts_enabled,
                        base::json::OmitEmpty),
      base::json::field("runner_repository_acquisition_enabled", &Config::runner_repository_acquisition_enabled,
                        base::json::OmitEmpty),
      base::json::field("runner_integration_tests_enabled", &Config::runner_integration_tests_enabled,
                        base::json::OmitEmpty),
      base::json::field("runner_environment_digest", &Config::runner_environment_digest, base::json::OmitEmpty),
      base::json::field("runner_dependency_lock_digest", &Config::runner_dependency_lock_digest,
                        base::json::OmitEmpty),
      base::json::field("runner_dependency_lock_digests", &Config::runner_dependency_lock_digests,
                        base::json::OmitEmpty),
      base::json::field("runner_environment_manifest", &Config::runner_environment_manifest, base::json::OmitEmpty),
      base::json::field("runner_dependency_bundle_root", &Config::runner_dependency_bundle_root,
                        base::json::OmitEmpty),
      base::json::field("runner_agent_runner_image_digest", &Config::runner_agent_runner_image_digest,
                        base::json::OmitEmpty),
      base::json::field("solvy_base_url", &Config::solvy_base_url, base::json::OmitEmpty),
      base::json::field("solvy_api_key", &Config::solvy_api_key, base::json::OmitEmpty),
      base::json::field("solvy_api_key_file", &Config::solvy_api_key_file, base::json::OmitEmpty),
      base::json::field("solvy_producer", &Config::solvy_producer, base::json::OmitEmpty),
      base::json::field("solvy_project", &Config::solvy_project, base::json::OmitEmpty),
      base::json::field("solvy_environment", &Config::solvy_environment, base::json::OmitEmpty));

  // runner_state_db made absolute, else ConfigDirPath()/runner.db; without
  // a configuration folder "runner state database (runner_state_db or
  // --state-db): <ConfigDirPath's error>".
  [[nodiscard]] base::Result<std::string> RunnerStateDBPath() const;
  // runner_worktree_root made absolute, else ConfigDirPath()/worktrees (its
  // error worded as RunnerStateDBPath's).
  [[nodiscard]] base::Result<std::string> RunnerWorktreeRootPath() const;
  // api_base_url as stored, else the default core API.
  std::string CoreAPIURL() const;
  // workflow_api_base_url as stored, else the workflow endpoint that goes
  // with api_base_url.
  std::string WorkflowAPIURL() const;
  // Compact JSON with every key that can reveal a secret or a local path
  // masked and every URL without user information; safe to print and log.
  std::string String() const;
  // Writes the record to the file configFilePath names ($QUARNEL_CONFIG, else
  // <user config dir>/quarnel-sabrel/config.json), making its missing
  // directories with mode 0700 and replacing it atomically with mode 0600.
  // When config.json is a symbolic link, the file it leads to is replaced
  // (beside that file) and the link is kept.
  [[nodiscard]] base::Result<> Save() const;
};

// Reads the file and applies the overrides; the first failing check ends it.
// A missing file is no error. The file must be a regular file (links
// followed) of at most kMaxConfigFileBytes, opened without blocking: errors
// "open <path>: not a regular file", "read <path>: file larger than 1048576
// bytes", the other open and read errors as "open|read <path>: <reason>",
// and "decode <path>: <reason>" for a file that is no configuration record.
[[nodiscard]] base::Result<Config> Load();

// The file alone, as Load reads it, without the overrides: what `configure`
// edits and saves, so that no QUARNEL_ variable (an API key least of all)
// ends up in the file.
[[nodiscard]] base::Result<Config> LoadFile();

// The file Load reads: $QUARNEL_CONFIG when set, else the per-user file.
std::string configFilePath();

// The redacted rendering of an absent record.
std::string String(const Config* cfg);

// The operating system's per-user configuration directory:
// $XDG_CONFIG_HOME, else $HOME/.config.
[[nodiscard]] base::Result<std::string> UserConfigDir();

// UserConfigDir()/quarnel-sabrel. Fails with "no configuration folder:
// neither $XDG_CONFIG_HOME nor $HOME are defined; set one of them".
[[nodiscard]] base::Result<std::string> ConfigDirPath();

// ConfigDirPath(), or "." when there is none. Never fails.
std::string ConfigDir();

// "****" for one to four bytes, else the first four bytes and "…(redacted)".
std::string maskSecret(const std::string& secret);

}  // namespace config
