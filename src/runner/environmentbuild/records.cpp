/*
 * Decides whether the evidence of an environment build can be accepted.
 * EnvironmentMaterialization::validate holds the recorded toolchains and runs against the
 * requested build, and uses describeRunDrift to explain a disagreement between runs.
 * EnvironmentVerification::validate judges the later verification result on its own, without the
 * build. Both only read their fields and return the first failure as a coded diagnostic.
 */
#include "runner/environmentbuild/records.h"

#include "base/pattern.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/config.h"

namespace runner::environmentbuild {

base::Error buildFailed(std::string_view summary, std::optional<base::Error> cause) {
  return newDiagnostic("build_failed", summary, std::move(cause));
}
namespace {

inline constinit const base::Pattern kHexDigestPattern{"^[0-9a-f]{64}$"};

bool runDigestsValid(const EnvironmentBuildRun& run) {
  return isDigestText(run.image_digest) && isDigestText(run.runtime_manifest_digest) &&
         isDigestText(run.dependency_bundle_digest) && isDigestText(run.dependency_lock_digest);
}

}  // namespace

// The equality operator of EnvironmentBuildRun is defaulted and picks up new fields by itself, but
// this table does not. A digest added to the struct alone could make two runs unequal while the
// text says that no field differs.
std::string describeRunDrift(const EnvironmentBuildRun& first, const EnvironmentBuildRun& second) {
  const std::pair<std::string_view, std::string EnvironmentBuildRun::*> fields[] = {
      {"image", &EnvironmentBuildRun::image_digest},
      {"runtime_manifest", &EnvironmentBuildRun::runtime_manifest_digest},
      {"dependency_bundle", &EnvironmentBuildRun::dependency_bundle_digest},
      {"dependency_lock", &EnvironmentBuildRun::dependency_lock_digest}};
  std::string text;
  for (const auto& [name, member] : fields) {
    if (first.*member == second.*member) continue;
    if (!text.empty()) text += "; ";
    text.append(name).append(" ").append(first.*member).append(" != ").append(second.*member);
  }
  return text.empty() ? "no field differs (comparison and report disagree)" : text;
}

base::Result<> EnvironmentMaterialization::validate(const runnerprotocol::EnvironmentBuild& build) const {
  if (schema != kMaterializationSchema || runs.size() != 2) {
    return base::fail(newDiagnostic("build_failed", "environment materialization evidence is invalid"));
  }
  const auto toolchains = build.toolchains.value_or(std::map<std::string, std::string>{});
  if (toolchain_image_digests.size() != toolchains.size()) {
    return base::fail(newDiagnostic("build_failed", "environment materialization evidence is invalid"));
  }
  // Equal sizes plus each recorded name being requested make the two key sets identical, since map
  // keys are unique. If go is requested and node is recorded, the sizes agree at 1 and this lookup
  // rejects it.
  for (const auto& [name, digest] : toolchain_image_digests) {
    if (!toolchains.contains(name) || !isDigestText(digest)) {
      return base::fail(newDiagnostic("build_failed", "environment toolchain evidence is invalid"));
    }
  }
  // Digest text is checked before equality, so a malformed digest in the second run gives
  // build_failed and not reproducibility_mismatch. The first pass compares the front run with
  // itself; the second pass is the real comparison.
  for (const auto& run : runs) {
    if (!runDigestsValid(run)) {
      return base::fail(newDiagnostic("build_failed", "environment build identities are invalid"));
    }
    if (run != runs.front()) {
      return base::fail(newDiagnostic("reproducibility_mismatch", "two environment builds produced different identities",
                                      base::Error("drifted: " + describeRunDrift(runs.front(), run))));
    }
  }
  return {};
}

base::Result<> EnvironmentVerification::validate() const {
  // A default-constructed record fails, because its digest is empty and the flags that must be
  // true start as false.
  if (!kHexDigestPattern.matches(VerificationDigest) || NetworkMode != "deny" || AuthorityMaterialCount != 0 ||
      SourcePresent || GitMetadataPresent || !ImageReadOnly || !ImageRunsAsNonroot || !CapabilitiesDropped ||
      !ProbePassed) {
    return base::fail(newDiagnostic("verification_failed", "environment verification evidence is incomplete"));
  }
  return {};
}

}  // namespace runner::environmentbuild
