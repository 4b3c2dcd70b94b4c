// What the environment build worker drives besides the control plane and the
// source acquirer: the materializer (builds, then verification), its
// optional clean-up, the evidence store and the optional package provisioner.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "runner/environmentbuild/records.h"
#include "runnerprotocol/environment_build.h"
#include "runnerprotocol/repository_profile_source.h"

namespace runner::environmentbuild {

// One build's exact source: a canonical directory with no Git metadata, and
// the repository's normalised execution profile.
struct EnvironmentBuildSource {
  std::string Path;
  runnerprotocol::RepositoryProfileSource Profile;
};

class EnvironmentBuildMaterializer {
 public:
  virtual ~EnvironmentBuildMaterializer() = default;
  // Coded errors: build_failed, builder_unavailable, registry_unavailable,
  // dependency_resolution_failed, reproducibility_mismatch, publication_failed.
  [[nodiscard]] virtual base::Result<EnvironmentMaterialization> MaterializeEnvironment(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuild& build, const EnvironmentBuildSource& source) = 0;
  // Coded verification_failed, or the context's own error.
  [[nodiscard]] virtual base::Result<EnvironmentVerification> VerifyEnvironment(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuild& build,
      const EnvironmentMaterialization& materialization) = 0;
};

// Implemented by materializers that leave working files behind.
class EnvironmentBuildMaterializationCleaner {
 public:
  virtual ~EnvironmentBuildMaterializationCleaner() = default;
  [[nodiscard]] virtual base::Result<> Cleanup(const runnerprotocol::EnvironmentBuild& build) = 0;
};

struct EnvironmentEvidenceUpload {
  std::string StorageObjectUUID;
  std::string SHA256;
  int64_t SizeBytes = 0;
};

class EnvironmentEvidenceTransport {
 public:
  virtual ~EnvironmentEvidenceTransport() = default;
  [[nodiscard]] virtual base::Result<EnvironmentEvidenceUpload> UploadEnvironmentEvidence(
      const base::Context& ctx, const runnerprotocol::EnvironmentBuild& build, const std::string& document) = 0;
};

// Places the private packages that the source's lock file names into the
// source tree; built elsewhere and attached by the command.
class EnvironmentBuildPackageProvisioner {
 public:
  virtual ~EnvironmentBuildPackageProvisioner() = default;
  [[nodiscard]] virtual base::Result<> ProvisionPackages(const base::Context& ctx, const std::string& sourcePath) = 0;
};

}  // namespace runner::environmentbuild
