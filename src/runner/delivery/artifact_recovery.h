// Rebuilds a publication attempt's requested head from its portable coding
// artifact: download the stored bundle, check it against the artifact
// record, and import it through the checked bundle import.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "gitartifact/bundle.h"
#include "runner/artifacts/transport.h"
#include "runnerprotocol/git_delivery.h"

namespace runner::delivery {

class GitArtifactRecoverer {
 public:
  virtual ~GitArtifactRecoverer() = default;
  // Imports the attempt's artifact into repository and returns the head it
  // produced.
  [[nodiscard]] virtual base::Result<std::string> Recover(const base::Context& ctx, const std::string& repository,
                                                          const runnerprotocol::GitDeliveryAttempt& attempt) = 0;
};

class TrustedGitArtifactRecoverer final : public GitArtifactRecoverer {
 public:
  TrustedGitArtifactRecoverer(std::shared_ptr<artifacts::GitArtifactMaterialSource> source,
                              gitartifact::Importer importer = {});

  // Flat errors: "portable Git artifact recovery is unavailable", "...
  // identity is invalid", "... material is unavailable", "... material is
  // invalid", ParseManifest's, "portable Git artifact metadata does not match
  // storage identity", the importer's, "portable Git artifact import
  // returned another identity", "portable Git artifact material cleanup
  // failed" (only when nothing failed before). The material is always
  // cleaned up.
  base::Result<std::string> Recover(const base::Context& ctx, const std::string& repository,
                                    const runnerprotocol::GitDeliveryAttempt& attempt) override;

 private:
  std::shared_ptr<artifacts::GitArtifactMaterialSource> source_;
  gitartifact::Importer importer_;
};

}  // namespace runner::delivery
