// The repository profile source file and the proof that a fetched copy is the
// one an environment build was made from (strict decoding, normalisation,
// canonical digest, agreement with the build); also the re-keying of profile
// commands by command id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "runnerprotocol/environment_build.h"
#include "runnerprotocol/environment_specification.h"
#include "runnerprotocol/execution_profile.h"

namespace runnerprotocol {

inline constexpr std::string_view kRepositoryProfileSourceFile = "talvendo.runner.json";
inline constexpr std::string_view kRepositoryProfileSourceSchema = "repository-profile-source-v1";
inline constexpr size_t kMaxRepositoryProfileSourceBytes = 262144;

// A section the source carries without this package reading it; numbers in
// it are read as doubles, as the digest was taken over them.
using FreeFormSection = std::map<std::string, base::json::Value>;

struct RepositoryProfileSourceDependency {
  EnvironmentBuildSpecification specification;
  // At most git-source-read and package-registry-read; sorted.
  std::optional<std::vector<std::string>> required_access_classes;

  static constexpr std::string_view kName = "RepositoryProfileSourceDependency";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("specification", &RepositoryProfileSourceDependency::specification),
      base::json::field("required_access_classes", &RepositoryProfileSourceDependency::required_access_classes));
};

// Sections absent or null (nullopt) are missing; an empty object is present.
struct RepositoryProfileSource {
  std::string schema;
  int64_t profile_version = 0;  // 1 to 1000000
  std::string runtime_family;
  std::string operating_system;
  std::string architecture;
  std::string sandbox_class;  // exactly provider-blind-v1
  std::string environment_id;
  std::map<std::string, std::string> toolchains;
  FreeFormSection commands;
  std::optional<std::vector<std::string>> required_capabilities;
  RepositoryProfileSourceDependency dependency;
  std::optional<FreeFormSection> network_policy;  // "mode" must be "deny"
  std::optional<FreeFormSection> resource_limits;
  std::optional<FreeFormSection> workspace_policy;
  std::optional<FreeFormSection> test_policy;

  static constexpr std::string_view kName = "RepositoryProfileSource";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("schema", &RepositoryProfileSource::schema),
                      base::json::field("profile_version", &RepositoryProfileSource::profile_version),
                      base::json::field("runtime_family", &RepositoryProfileSource::runtime_family),
                      base::json::field("operating_system", &RepositoryProfileSource::operating_system),
                      base::json::field("architecture", &RepositoryProfileSource::architecture),
                      base::json::field("sandbox_class", &RepositoryProfileSource::sandbox_class),
                      base::json::field("environment_id", &RepositoryProfileSource::environment_id),
                      base::json::field("toolchains", &RepositoryProfileSource::toolchains),
                      base::json::field("commands", &RepositoryProfileSource::commands),
                      base::json::field("required_capabilities", &RepositoryProfileSource::required_capabilities),
                      base::json::field("dependency", &RepositoryProfileSource::dependency),
                      base::json::field("network_policy", &RepositoryProfileSource::network_policy),
                      base::json::field("resource_limits", &RepositoryProfileSource::resource_limits),
                      base::json::field("workspace_policy", &RepositoryProfileSource::workspace_policy),
                      base::json::field("test_policy", &RepositoryProfileSource::test_policy));

  // A copy with its contract checked: the schema trimmed; runtime family,
  // operating system, architecture and environment id trimmed and lowered
  // (ASCII); toolchain versions trimmed; capability, access-class and
  // specification lists sorted.
  [[nodiscard]] base::Result<RepositoryProfileSource> normalized() const;
};

// The normalised source of raw when raw is the file the build was made from:
// 1 to 262144 bytes, one strictly decoded JSON value, a valid contract, a
// canonical digest equal to expectedDigest and to the build's, and the same
// environment fields as the build. The first rule broken otherwise, e.g.
// "repository profile source digest does not match the build (observed <hex>)".
[[nodiscard]] base::Result<RepositoryProfileSource> ValidateRepositoryProfileSource(std::string_view raw,
                                                                                    std::string_view expectedDigest,
                                                                                    const EnvironmentBuild& build);

// The SHA-256 (64 lower-case hex digits) of the canonical JSON of a
// normalised source, with every object's keys in byte order and every number
// as the double it reads as.
[[nodiscard]] base::Result<std::string> profileSourceDigest(const RepositoryProfileSource& normalizedSource);

// Commands keyed by command id (the map key when the id is empty); visiting
// keys in byte order, the first command to claim an index key keeps it.
std::map<std::string, ProfileCommand> IndexProfileCommands(const std::map<std::string, ProfileCommand>& commands);

}  // namespace runnerprotocol
