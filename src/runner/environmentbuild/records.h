// The environment builder's own records: one build run's identity, the two
// runs of a materialization, what verification established, and their checks
// against the claimed build.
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

namespace runner::environmentbuild {

// The "build_failed" diagnostic: the build cannot succeed as asked.
base::Error buildFailed(std::string_view summary, std::optional<base::Error> cause = std::nullopt);

inline constexpr std::string_view kMaterializationSchema = "runner-environment-materialization-v1";

struct EnvironmentBuildRun {
  std::string image_digest;
  std::string runtime_manifest_digest;
  std::string dependency_bundle_digest;
  std::string dependency_lock_digest;

  static constexpr std::string_view kName = "EnvironmentBuildRun";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("image_digest", &EnvironmentBuildRun::image_digest),
                      base::json::field("runtime_manifest_digest", &EnvironmentBuildRun::runtime_manifest_digest),
                      base::json::field("dependency_bundle_digest", &EnvironmentBuildRun::dependency_bundle_digest),
                      base::json::field("dependency_lock_digest", &EnvironmentBuildRun::dependency_lock_digest));
  bool operator==(const EnvironmentBuildRun&) const = default;
};

struct EnvironmentMaterialization {
  std::string schema;
  std::map<std::string, std::string> toolchain_image_digests;
  std::vector<EnvironmentBuildRun> runs;

  // Against the build: the schema, exactly two identical runs of digest
  // text, one toolchain digest per requested toolchain. Coded errors
  // (build_failed, reproducibility_mismatch).
  [[nodiscard]] base::Result<> validate(const runnerprotocol::EnvironmentBuild& build) const;
};

struct EnvironmentVerification {
  std::string VerificationDigest;
  std::string NetworkMode;
  int64_t AuthorityMaterialCount = 0;
  bool SourcePresent = false;
  bool GitMetadataPresent = false;
  bool ImageReadOnly = false;
  bool ImageRunsAsNonroot = false;
  bool CapabilitiesDropped = false;
  bool ProbePassed = false;

  // Every fact of a provider-blind image, else verification_failed.
  [[nodiscard]] base::Result<> validate() const;
};

// "image <a> != <b>; dependency_lock <c> != <d>" over the fields that differ,
// or "no field differs (comparison and report disagree)".
std::string describeRunDrift(const EnvironmentBuildRun& first, const EnvironmentBuildRun& second);

}  // namespace runner::environmentbuild
