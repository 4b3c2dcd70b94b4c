// A repository's immutable execution profile: the verified environment and
// dependencies a coding run uses, its platform, and the command catalog the
// agent may run. Also the command digests, the capability names a runner
// must advertise, and the check that every enforced command passed on
// exactly the final head.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "runnerprotocol/integration_test.h"

namespace runnerprotocol {

inline constexpr std::string_view kExecutionProfileProtocolVersion = "repository-execution-profile-v2";

// One command of the catalog.
struct ProfileCommand {
  std::string command_id;
  std::vector<std::string> argv;  // a bare program name, then its arguments
  std::string command_class;
  std::map<std::string, std::string> environment;  // public values only
  std::string working_directory;                   // relative to the workspace root
  int64_t timeout_seconds = 0;
  int64_t max_output_bytes = 0;
  bool required = false;

  static constexpr std::string_view kName = "ProfileCommand";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("command_id", &ProfileCommand::command_id), base::json::field("argv", &ProfileCommand::argv),
      base::json::field("command_class", &ProfileCommand::command_class),
      base::json::field("environment", &ProfileCommand::environment, base::json::OmitEmpty),
      base::json::field("working_directory", &ProfileCommand::working_directory),
      base::json::field("timeout_seconds", &ProfileCommand::timeout_seconds),
      base::json::field("max_output_bytes", &ProfileCommand::max_output_bytes),
      base::json::field("required", &ProfileCommand::required));

  // The command digest: SHA-256 (64 lower-case hex digits) of the canonical
  // JSON of the command as a sorted map; "environment" only when non-empty.
  [[nodiscard]] base::Result<std::string> Digest() const;
};

// What the local tool server records for one run of a profile command.
struct CommandEvidence {
  std::string profile_digest;
  std::string command_catalog_digest;
  std::string command_id;
  std::string command_digest;
  std::string head_oid;
  int64_t exit_code = 0;
  bool passed = false;  // exit 0 on a clean worktree whose head did not move

  static constexpr std::string_view kName = "CommandEvidence";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("profile_digest", &CommandEvidence::profile_digest),
                      base::json::field("command_catalog_digest", &CommandEvidence::command_catalog_digest),
                      base::json::field("command_id", &CommandEvidence::command_id),
                      base::json::field("command_digest", &CommandEvidence::command_digest),
                      base::json::field("head_oid", &CommandEvidence::head_oid),
                      base::json::field("exit_code", &CommandEvidence::exit_code),
                      base::json::field("passed", &CommandEvidence::passed));
};

struct RepositoryExecutionProfile {
  std::string protocol_version;
  std::string profile_uuid;
  std::string profile_digest;
  std::string runtime_family;
  std::map<std::string, std::string> toolchains;  // name to version
  std::string environment_id;
  std::string environment_digest;
  std::string environment_capability;
  std::string environment_build_uuid;
  std::string environment_build_request_digest;
  std::string environment_runtime_manifest_digest;
  std::string environment_dependency_bundle_digest;
  std::string operating_system;
  std::string operating_system_capability;
  std::string architecture;
  std::string architecture_capability;
  std::string dependency_lock_digest;
  std::string dependency_kind;
  std::vector<std::string> dependency_lock_files;
  std::string dependency_capability;
  std::string dependency_mode;  // "prebuilt-image" or "session-prepared"
  std::string cache_mode;
  bool mutable_cache = false;
  bool runtime_install = false;
  bool network_install = false;
  std::string command_catalog_digest;
  std::vector<ProfileCommand> commands;
  std::optional<std::vector<IntegrationTestSpec>> integration_tests;  // nullopt: absent or null

  static constexpr std::string_view kName = "RepositoryExecutionProfile";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("protocol_version", &RepositoryExecutionProfile::protocol_version),
      base::json::field("profile_uuid", &RepositoryExecutionProfile::profile_uuid),
      base::json::field("profile_digest", &RepositoryExecutionProfile::profile_digest),
      base::json::field("runtime_family", &RepositoryExecutionProfile::runtime_family),
      base::json::field("toolchains", &RepositoryExecutionProfile::toolchains),
      base::json::field("environment_id", &RepositoryExecutionProfile::environment_id),
      base::json::field("environment_digest", &RepositoryExecutionProfile::environment_digest),
      base::json::field("environment_capability", &RepositoryExecutionProfile::environment_capability),
      base::json::field("environment_build_uuid", &RepositoryExecutionProfile::environment_build_uuid,
                        base::json::OmitEmpty),
      base::json::field("environment_build_request_digest",
                        &RepositoryExecutionProfile::environment_build_request_digest, base::json::OmitEmpty),
      base::json::field("environment_runtime_manifest_digest",
                        &RepositoryExecutionProfile::environment_runtime_manifest_digest, base::json::OmitEmpty),
      base::json::field("environment_dependency_bundle_digest",
                        &RepositoryExecutionProfile::environment_dependency_bundle_digest, base::json::OmitEmpty),
      base::json::field("operating_system", &RepositoryExecutionProfile::operating_system),
      base::json::field("operating_system_capability", &RepositoryExecutionProfile::operating_system_capability),
      base::json::field("architecture", &RepositoryExecutionProfile::architecture),
      base::json::field("architecture_capability", &RepositoryExecutionProfile::architecture_capability),
      base::json::field("dependency_lock_digest", &RepositoryExecutionProfile::dependency_lock_digest),
      base::json::field("dependency_kind", &RepositoryExecutionProfile::dependency_kind, base::json::OmitEmpty),
      base::json::field("dependency_lock_files", &RepositoryExecutionProfile::dependency_lock_files,
                        base::json::OmitEmpty),
      base::json::field("dependency_capability", &RepositoryExecutionProfile::dependency_capability),
      base::json::field("dependency_mode", &RepositoryExecutionProfile::dependency_mode),
      base::json::field("cache_mode", &RepositoryExecutionProfile::cache_mode),
      base::json::field("mutable_cache", &RepositoryExecutionProfile::mutable_cache),
      base::json::field("runtime_install", &RepositoryExecutionProfile::runtime_install),
      base::json::field("network_install", &RepositoryExecutionProfile::network_install),
      base::json::field("command_catalog_digest", &RepositoryExecutionProfile::command_catalog_digest),
      base::json::field("commands", &RepositoryExecutionProfile::commands),
      base::json::field("integration_tests", &RepositoryExecutionProfile::integration_tests));

  // The first rule broken, checked for the architecture of this program.
  [[nodiscard]] base::Result<> Validate() const;
  // The same on a runner of the given architecture ("amd64", "arm64").
  [[nodiscard]] base::Result<> ValidateOn(std::string_view runnerArchitecture) const;

  // The ids whose passing evidence a run must show: the explicit ids (an
  // assignment's required_commands) when given, else the catalog's required
  // commands; de-duplicated and sorted.
  std::vector<std::string> EnforcedCommandIDs(const std::vector<std::string>& explicitIDs) const;

  // Checks that every enforced command passed on exactly finalHead. Validates
  // the profile first ("execution profile: %w").
  [[nodiscard]] base::Result<> ValidateCommandEvidence(std::string_view finalHead,
                                                       const std::vector<CommandEvidence>& evidence,
                                                       const std::vector<std::string>& enforcedIDs) const;

  // One line per enforced command without passing evidence on finalHead
  // ("lint not run", "test exit 2"); explains a failed check, decides nothing.
  std::vector<std::string> CommandEvidenceGaps(std::string_view finalHead, const std::vector<CommandEvidence>& evidence,
                                               const std::vector<std::string>& enforcedIDs) const;
};

// SHA-256 of {"commands":[<each command's digest object>]} in list order.
[[nodiscard]] base::Result<std::string> ProfileCommandCatalogDigest(const std::vector<ProfileCommand>& commands);

// "env-" and the 64 digits of a "sha256:" digest; fails on any other form.
[[nodiscard]] base::Result<std::string> EnvironmentCapability(std::string_view environmentDigest);
// "deps-" and the 64 digits of a "sha256:" lock digest.
[[nodiscard]] base::Result<std::string> DependencyCapability(std::string_view lockDigest);

// First occurrence of each id kept, sorted by byte value.
std::vector<std::string> normalizedCommandIDs(const std::vector<std::string>& ids);

// The first 12 digits of a Git object id in lower case, or "an unknown head".
std::string shortOID(std::string_view oid);

// The architecture this program runs on, as profiles name it ("amd64").
std::string_view runnerArchitecture();

// A name is sensitive when one "_"-separated part, or two neighbouring parts,
// is a sensitive fragment: DB_PASSWORD, MY_API_KEY, SESSION_ID.
bool profileCommandEnvironmentNameIsSensitive(std::string_view name);

// PEM private-key armour anywhere, or a whole value shaped like a vendor token.
bool profileCommandEnvironmentValueIsSecretShaped(std::string_view value);

}  // namespace runnerprotocol
