// The packager the sandbox.package tool calls: it commits the agent's
// results in the sandbox's private Git record, builds a verified package
// when something new is to be stored, gets it approved when the requester
// asked for that, and stores it. A package that was built but not stored
// (approval pending, upload failed) is stored again by the next call over
// an unchanged workspace instead of being built anew.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time_source.h"
#include "base/timefmt.h"
#include "runner/sandbox/transport.h"
#include "runnertools/executor.h"
#include "sandboxworkspace/git.h"

namespace runner::sandbox {

inline constexpr int kMaxSandboxPackages = 10;

struct SandboxExecutionPackagerOptions {
  sandboxworkspace::Git Git;
  std::string Workspace;
  std::string PrivateRoot;                            // package directories "package-<n>" go here
  sandboxworkspace::Manifest Identity;                // sandbox, source, image and network fields
  std::shared_ptr<SandboxArtifactUploader> Uploader;  // none: packages stay "built_not_uploaded"
  bool RequiresApproval = false;
  std::shared_ptr<SandboxPackageApprover> Approver;  // set only when approval is required
  std::shared_ptr<const base::TimeSource> Time = base::realTime();  // "created_at" from its wall time; real when null
};

// Thread-safe: one Package call runs at a time, approval waits and uploads
// included.
class SandboxExecutionPackager final : public runnertools::SandboxPackager {
 public:
  explicit SandboxExecutionPackager(SandboxExecutionPackagerOptions options);

  // Statuses: "unchanged", "built_not_uploaded", "uploaded". Tool errors
  // (found with base::find<runnertools::ToolError>):
  //   sandbox_package_limit             "this sandbox already produced 10 packages"
  //   sandbox_package_needs_approval    approval required without an approver
  //   sandbox_package_denied            the requester said no; the package is dropped
  //   sandbox_package_awaiting_approval retryable; the package stays unstored
  //   sandbox_package_upload_failed     retryable; the package stays unstored
  //   the code and message of a workspace refusal while committing.
  // Other errors: "sandbox package directory could not be created", and
  // the Git record's errors unchanged.
  [[nodiscard]] base::Result<runnertools::SandboxPackageResult> Package(
      const base::Context& ctx, const runnertools::SandboxPackageRequest& request) override;

 private:
  [[nodiscard]] base::Result<runnertools::SandboxPackageResult> build(const base::Context& ctx,
                                                                      const runnertools::SandboxPackageRequest& request,
                                                                      bool changed);
  [[nodiscard]] base::Result<runnertools::SandboxPackageResult> store(const base::Context& ctx,
                                                                      runnertools::SandboxPackageResult result,
                                                                      const sandboxworkspace::Package& package);

  SandboxExecutionPackagerOptions options_;
  mutable std::mutex mu_;
  int packages_ = 0;
  std::optional<runnertools::SandboxPackageResult> unstored_;
  sandboxworkspace::Package built_;
};

}  // namespace runner::sandbox
