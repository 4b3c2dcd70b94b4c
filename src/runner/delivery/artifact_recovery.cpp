/*
 * Turns the artifact recorded on a delivery attempt back into a head inside a local repository.
 * Recover checks the record, asks the source for the material and passes it to importMaterial,
 * which compares manifest and record before the importer runs, and the imported head with the
 * attempt afterwards. Cleanup stays in Recover, so importMaterial may return early at any check.
 */
#include "runner/delivery/artifact_recovery.h"

#include "base/timefmt.h"
#include "gitartifact/manifest.h"
#include "runner/artifacts/artifact_checks.h"

namespace runner::delivery {

namespace {

constexpr size_t kMaxRecoveredManifestBytes = 32768;

// Dereferences attempt.artifact unchecked: Recover has already refused an attempt without one.
base::Result<std::string> importMaterial(const base::Context& ctx, const gitartifact::Importer& importer,
                                         const std::string& repository,
                                         const runnerprotocol::GitDeliveryAttempt& attempt,
                                         const artifacts::GitArtifactMaterial& material) {
  const runnerprotocol::CodingArtifact& a = *attempt.artifact;
  const gitartifact::Manifest manifest = TRY(gitartifact::ParseManifest(material.ManifestJSON));
  // The digest covers the raw JSON bytes, so a manifest with the same fields but different spacing
  // is refused too.
  if (gitartifact::digestBytes(material.ManifestJSON) != a.manifest_sha256 ||
      manifest.bundle_sha256 != a.artifact_sha256 || manifest.bundle_size_bytes != a.size_bytes ||
      manifest.object_count != a.object_count || manifest.uncompressed_bytes != a.uncompressed_bytes) {
    return base::fail("portable Git artifact metadata does not match storage identity");
  }
  const auto imported =
      TRY(importer.Import(ctx, repository, material.BundlePath, material.ManifestJSON, artifacts::artifactIdentity(a)));
  // Runs after Import, so a failure here withholds the head but does not undo what the import did
  // to the repository.
  if (imported.HeadOID != attempt.requested_head_oid || imported.ManifestSHA256 != a.manifest_sha256) {
    return base::fail("portable Git artifact import returned another identity");
  }
  return imported.HeadOID;
}

}  // namespace

TrustedGitArtifactRecoverer::TrustedGitArtifactRecoverer(std::shared_ptr<artifacts::GitArtifactMaterialSource> source,
                                                         gitartifact::Importer importer)
    : source_(std::move(source)), importer_(std::move(importer)) {}

base::Result<std::string> TrustedGitArtifactRecoverer::Recover(const base::Context& ctx, const std::string& repository,
                                                               const runnerprotocol::GitDeliveryAttempt& attempt) {
  if (!source_ || !attempt.artifact) return base::fail("portable Git artifact recovery is unavailable");
  if (!runnerprotocol::ValidateRecoverableArtifact(*attempt.artifact, attempt, base::now())) {
    return base::fail("portable Git artifact identity is invalid");
  }
  auto material = source_->Materialize(ctx, *attempt.artifact);
  if (!material) return base::fail("portable Git artifact material is unavailable");
  // A manifest of exactly 32768 bytes passes, one of 32769 does not. Material without a Cleanup
  // callable is refused because it could not be released below.
  if (material->BundlePath.empty() || material->ManifestJSON.empty() ||
      material->ManifestJSON.size() > kMaxRecoveredManifestBytes || !material->Cleanup) {
    if (material->Cleanup) (void)material->Cleanup();
    return base::fail("portable Git artifact material is invalid");
  }
  // Held rather than unwrapped with TRY, so that Cleanup also runs when the import failed.
  auto head = importMaterial(ctx, importer_, repository, attempt, *material);
  auto cleaned = material->Cleanup();
  // An import error outranks a cleanup error; a failed cleanup alone still turns a finished import
  // into an error.
  if (head && !cleaned) return base::fail("portable Git artifact material cleanup failed");
  return head;
}

}  // namespace runner::delivery
