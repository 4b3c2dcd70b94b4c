/*
 * Turns the state of the workspace into a stored package, in stages that run under one lock.
 * Package commits first, then picks between retrying a held package, answering "unchanged" and
 * building a new one; build and a retry both end in store, which asks for approval and uploads.
 * The stages share unstored_ and built_, the result and contents of a package that has not been
 * stored, so a failure in store can be taken up by a later call without a rebuild. The package
 * counter limits builds, not retries.
 */
#include "runner/sandbox/packager.h"

#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "sandboxworkspace/error.h"

namespace runner::sandbox {
namespace {

// The ToolError travels as the error's payload and the cause is chained beneath it, so a caller
// can read the code and the retry flag and can still match the original error.
base::Error toolFailure(std::string code, std::string message, bool retryable = false,
                        std::optional<base::Error> cause = std::nullopt) {
  runnertools::ToolError failure = runnertools::toolError(std::move(code), std::move(message), cause);
  failure.Retryable = retryable;
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  // Copied before the return statement, because failure is moved there and the order in which
  // arguments are evaluated is not fixed.
  std::string text = failure.Message;
  return base::Error::withPayload(std::move(text), std::move(causes), std::move(failure));
}

std::vector<sandboxworkspace::CommandRecord> manifestCommands(
    const std::vector<runnertools::SandboxCommandRecord>& commands) {
  std::vector<sandboxworkspace::CommandRecord> out;
  out.reserve(commands.size());
  for (const auto& c : commands) {
    out.push_back({c.Argv, c.WorkingDir, c.ExitCode, c.DurationMS, c.TimedOut, c.Exceeded, c.LogSHA256, c.LogBytes});
  }
  return out;
}

}  // namespace

SandboxExecutionPackager::SandboxExecutionPackager(SandboxExecutionPackagerOptions options)
    : options_(std::move(options)) {
  if (!options_.Time) options_.Time = base::realTime();
}

base::Result<runnertools::SandboxPackageResult> SandboxExecutionPackager::Package(
    const base::Context& ctx, const runnertools::SandboxPackageRequest& request) {
  // Held through the commit, approval and upload. build and store touch the shared members without
  // locking, so they must be called from here.
  std::lock_guard lock(mu_);
  const auto limit = [] {
    return toolFailure("sandbox_package_limit",
                       base::sprintf("this sandbox already produced %d packages", kMaxSandboxPackages));
  };
  // At the limit a call still goes on while a package is held, since storing that one again builds
  // nothing.
  if (packages_ >= kMaxSandboxPackages && !unstored_) return base::fail(limit());
  if (options_.RequiresApproval && !options_.Approver) {
    return base::fail(toolFailure("sandbox_package_needs_approval",
                                  "storing this package needs the requester's approval, which this runner cannot "
                                  "request"));
  }
  auto committed = options_.Git.commitResult(ctx, options_.Workspace, request.Paths);
  if (!committed) {
    if (const auto* refused = sandboxworkspace::findError(committed.error())) {
      return base::fail(toolFailure(refused->Code, refused->Message, false, committed.error()));
    }
    return base::fail(committed.error());
  }
  // An unstored package that lacks a later commit (one made by a call that
  // hit the limit) is never stored in place of that commit.
  const bool current = unstored_ && unstored_->ResultOID == committed->head;
  // A held package that includes the input also serves a request that does not ask for it, but not
  // the reverse: asking for the input when built_ lacks it leads to a new build.
  if (!committed->committed && current && (!request.IncludeInput || built_.Manifest.IncludesInput)) {
    return store(ctx, *unstored_, built_);
  }
  // Asking for the input forces a build even when nothing changed. So does a held package that
  // could not be reused above, as its work would otherwise be reported as unchanged without being
  // stored.
  if (!committed->committed && !unstored_ && !request.IncludeInput) {
    runnertools::SandboxPackageResult unchanged;
    unchanged.Status = "unchanged";
    unchanged.ResultOID = committed->head;
    unchanged.Format = "git_bundle_v3";
    return unchanged;
  }
  // Reached at the limit when the held package does not fit this request. The commit above stays
  // in the Git record although the call is refused.
  if (packages_ >= kMaxSandboxPackages) return base::fail(limit());
  return build(ctx, request, committed->committed);
}

base::Result<runnertools::SandboxPackageResult> SandboxExecutionPackager::build(
    const base::Context& ctx, const runnertools::SandboxPackageRequest& request, bool changed) {
  const int number = ++packages_;  // a failed build keeps its number
  const std::string dir = base::filepath::join({options_.PrivateRoot, "package-" + std::to_string(number)});
  if (auto made = base::makePrivateDir(dir); !made) {
    return base::fail(base::Error::wrap("sandbox package directory could not be created", {made.error()}));
  }
  // Each build starts from a copy of the fixed identity, so commands and times of an earlier
  // package do not carry over.
  sandboxworkspace::Manifest manifest = options_.Identity;
  manifest.Commands = manifestCommands(request.Commands);
  manifest.CreatedAtUnixSecs =
      std::chrono::duration_cast<std::chrono::seconds>(options_.Time->wall().time_since_epoch()).count();
  auto package = TRY(options_.Git.buildPackage(ctx, options_.Workspace, dir, request.IncludeInput, manifest));
  runnertools::SandboxPackageResult result;
  result.Status = "built_not_uploaded";
  result.Changed = changed;
  result.InputOID = package.Manifest.InputOID;
  result.ResultOID = package.Manifest.ResultOID;
  result.Format = package.Manifest.Format;
  result.ArtifactSHA256 = package.Manifest.BundleSHA256;
  result.SizeBytes = package.Manifest.BundleSizeBytes;
  result.ManifestSHA256 = package.ManifestSHA256;
  return store(ctx, std::move(result), package);
}

base::Result<runnertools::SandboxPackageResult> SandboxExecutionPackager::store(
    const base::Context& ctx, runnertools::SandboxPackageResult result, const sandboxworkspace::Package& package) {
  // Recorded before approval and upload, so that a failure in either leaves the package ready for
  // the next call. On a retry, package refers to built_ itself, while result is a separate copy
  // that outlasts the resets below.
  unstored_ = result;
  built_ = package;
  if (options_.RequiresApproval) {
    // A denial drops the package; any other failure keeps it and is marked retryable. A retry
    // after a failed upload passes through approval again.
    if (auto approved = options_.Approver->Approve(ctx, package); !approved) {
      if (base::is(approved.error(), errSandboxPackageDenied())) {
        unstored_.reset();
        return base::fail(toolFailure("sandbox_package_denied", "the requester denied storing this package", false,
                                      approved.error()));
      }
      return base::fail(toolFailure("sandbox_package_awaiting_approval",
                                    "the requester has not approved storing this package yet", true, approved.error()));
    }
  }
  if (!options_.Uploader) {
    // Without an uploader there is nothing to retry, so the package is released and its status
    // stays "built_not_uploaded".
    unstored_.reset();
    return result;
  }
  auto uploaded = options_.Uploader->Upload(ctx, package);
  if (!uploaded) {
    return base::fail(toolFailure("sandbox_package_upload_failed", "the package was built but could not be stored",
                                  true, uploaded.error()));
  }
  unstored_.reset();
  result.Status = "uploaded";
  result.StorageObjectUUID = std::move(*uploaded);
  return result;
}

}  // namespace runner::sandbox
