// Turns an assignment's committed work into a portable coding artifact:
// reserve it at the control plane, export base..head as a bundle with its
// canonical manifest, upload it and mark it available. A call for the same
// assignment continues the same artifact wherever an earlier one stopped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gitartifact/bundle.h"
#include "runner/artifacts/transport.h"
#include "runner/controlplane/workers.h"
#include "runner/interfaces/collaborators.h"

namespace runner::artifacts {

// The payload of every Capture failure: the step that failed, the broker's
// own record of it. The error's text is "<stage>: <cause>" and its cause is
// the step's error.
using runner::interfaces::CaptureStage;

// "coding-artifact-" and the hex SHA-256 of the organization, execution,
// workspace lease and Git work UUIDs joined by single zero bytes.
std::string codingArtifactIdempotencyKey(const runnerprotocol::Assignment& assignment);

// "portable coding result could not be captured: <stage>: <cause>", the
// cause redacted and cut to at most 200 bytes of whole characters; the stage
// is "unknown" for an error that names none.
std::string codingArtifactCaptureSummary(const base::Error& err);

class CodingArtifactManager final : public runner::interfaces::CodingArtifactCapturer {
 public:
  // Errors: "coding artifact control plane and transfer are required", then
  // the private root's ("... is required", "... is invalid", "... could not
  // be created", "... permissions could not be set", "... could not be
  // resolved"). The root is made with its parents at mode 0700.
  [[nodiscard]] static base::Result<std::shared_ptr<CodingArtifactManager>> create(
      std::shared_ptr<controlplane::CodingArtifactControlPlane> control,
      std::shared_ptr<CodingArtifactTransfer> transfer, gitartifact::Exporter exporter, const std::string& root);

  // Stages, in order: unavailable, dirty_or_unchanged_head, object_format,
  // reserve (the control plane's error unchanged as cause), org_mismatch,
  // tempdir, bundle_export, prepare, manifest_validation, upload_start,
  // upload, mark_available, cleanup.
  //
  // The export and its manifest are kept in a private directory of the
  // artifact between calls once the manifest was frozen at the control plane
  // (a re-export after a repack would not give the same bundle bytes), and
  // reused by the next call; the directory goes when the artifact is
  // available. Concurrent calls for one assignment are not made.
  base::Result<runnerprotocol::CodingArtifact> Capture(const base::Context& ctx,
                                                       const runnerprotocol::Assignment& assignment,
                                                       const runner::interfaces::WorktreeSnapshot& snapshot) override;

 private:
  CodingArtifactManager(std::shared_ptr<controlplane::CodingArtifactControlPlane> control,
                        std::shared_ptr<CodingArtifactTransfer> transfer, gitartifact::Exporter exporter,
                        std::string root);

  struct Export;
  [[nodiscard]] base::Result<Export> exportOrReuse(const base::Context& ctx, const std::string& workspace,
                                                   const runner::interfaces::WorktreeSnapshot& snapshot,
                                                   const runnerprotocol::CodingArtifact& reserved) const;
  [[nodiscard]] base::Result<runnerprotocol::CodingArtifact> finish(
      const base::Context& ctx, const std::string& workspace, const runner::interfaces::WorktreeSnapshot& snapshot,
      runnerprotocol::CodingArtifact record) const;

  std::shared_ptr<controlplane::CodingArtifactControlPlane> control_;
  std::shared_ptr<CodingArtifactTransfer> transfer_;
  gitartifact::Exporter exporter_;
  std::string root_;
};

}  // namespace runner::artifacts
