// The environment build specification (lock files, required paths, workspace
// links, network and output policy) that profile sources and builds carry,
// its normalised order, and the safe repository-relative path rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace runnerprotocol {

inline constexpr std::string_view kEnvironmentSpecificationSchema = "repository-environment-specification-v1";

struct EnvironmentBuildWorkspaceLink {
  std::string path;    // safe repository-relative
  std::string target;  // safe repository-relative
  std::string mode;    // link_children or symlink

  static constexpr std::string_view kName = "EnvironmentBuildWorkspaceLink";
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &EnvironmentBuildWorkspaceLink::path),
                                                  base::json::field("target", &EnvironmentBuildWorkspaceLink::target),
                                                  base::json::field("mode", &EnvironmentBuildWorkspaceLink::mode));

  bool operator==(const EnvironmentBuildWorkspaceLink&) const = default;
};

// Lists and policies keep absent (null) apart from empty: two builds whose
// lists differ only so are different requests.
struct EnvironmentBuildSpecification {
  std::string schema;
  std::string dependency_kind;  // npm, pnpm, mixed, go-mod, python-uv, python-pip
  std::optional<std::vector<std::string>> lock_files;
  std::optional<std::vector<std::string>> required_paths;
  std::optional<std::vector<EnvironmentBuildWorkspaceLink>> workspace_links;
  int64_t reproducibility_runs = 0;  // exactly 2
  // preparation: trusted-only, verification: deny; other keys kept.
  std::optional<std::map<std::string, std::string>> network_policy;
  // mode: immutable-oci-digest, evidence: customer-storage-workflow.
  std::optional<std::map<std::string, std::string>> output_policy;

  static constexpr std::string_view kName = "EnvironmentBuildSpecification";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("schema", &EnvironmentBuildSpecification::schema),
                      base::json::field("dependency_kind", &EnvironmentBuildSpecification::dependency_kind),
                      base::json::field("lock_files", &EnvironmentBuildSpecification::lock_files),
                      base::json::field("required_paths", &EnvironmentBuildSpecification::required_paths),
                      base::json::field("workspace_links", &EnvironmentBuildSpecification::workspace_links),
                      base::json::field("reproducibility_runs", &EnvironmentBuildSpecification::reproducibility_runs),
                      base::json::field("network_policy", &EnvironmentBuildSpecification::network_policy),
                      base::json::field("output_policy", &EnvironmentBuildSpecification::output_policy));

  bool operator==(const EnvironmentBuildSpecification&) const = default;

  // A copy with its contract checked and its lock files, required paths
  // (ascending) and workspace links (by path) sorted; nothing is trimmed.
  [[nodiscard]] base::Result<EnvironmentBuildSpecification> normalized() const;
};

// A path that stays inside the repository whatever joins it: 1 to 512 bytes,
// relative, already clean (no empty, "." or ".." element, no trailing "/"),
// no backslash or NUL, and no "../" anywhere (so "a../b" is refused too).
bool safeRepositoryRelativePath(std::string_view path);

// True when both canonical JSON forms exist and are byte-equal; lists
// compare in order, so only normalised specifications match.
bool sameEnvironmentSpecification(const EnvironmentBuildSpecification& a, const EnvironmentBuildSpecification& b);

}  // namespace runnerprotocol
