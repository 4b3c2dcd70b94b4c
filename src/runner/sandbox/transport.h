// The runner's client for the core API's sandbox execution endpoints and the
// presigned object-storage transfers they hand out: the frozen source
// archive comes down checked against its size and digest, result packages
// go up through an upload session (bundle, then manifest) and a
// confirmation, and packages that need it wait for the requester's
// approval. Every answer is checked against what the runner already knows
// before anything in it is used; transfers are https only and never carry
// the API token; presigned URLs never appear in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth/token_source.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_source.h"
#include "base/timefmt.h"
#include "runnerprotocol/assignment.h"
#include "sandboxworkspace/package.h"

namespace runner::sandbox {

struct SandboxExecutionRef {
  std::string RunnerExecutionUUID;
  std::string RunnerInstanceUUID;
  std::string WorktreeUUID;
  // All three are safe opaque identifiers.
  bool valid() const;
};

// An API answer refused by its HTTP status: "sandbox API rejected the
// request with status <status>".
struct SandboxStatusError {
  int Status = 0;
};

// Recognised through base::is, also when wrapped.
const base::Error& errSandboxApprovalNeeded();  // "sandbox package needs the requester's approval"
const base::Error& errSandboxPackageDenied();   // "the requester denied storing this sandbox package"

class SandboxArtifactUploader {
 public:
  virtual ~SandboxArtifactUploader() = default;
  // Stores the package and returns the storage object id of its bundle.
  [[nodiscard]] virtual base::Result<std::string> Upload(const base::Context& ctx,
                                                         const sandboxworkspace::Package& package) = 0;
};

class SandboxPackageApprover {
 public:
  virtual ~SandboxPackageApprover() = default;
  // Succeeds once the requester approved storing exactly this bundle.
  [[nodiscard]] virtual base::Result<> Approve(const base::Context& ctx, const sandboxworkspace::Package& package) = 0;
};

struct SandboxTransportOptions {
  std::shared_ptr<const base::TimeSource> Time = base::realTime();  // its wall time for expiry checks; real when null
  std::chrono::nanoseconds ApprovalPoll = std::chrono::seconds(2);  // first wait between status reads
};

class CoreAPISandboxTransport;

// The packaging client of one execution: its upload sequence (1 to 10) and
// the approvals it is waiting for. Safe to use from several threads.
class SandboxExecutionClient final : public SandboxArtifactUploader, public SandboxPackageApprover {
 public:
  SandboxExecutionClient(std::shared_ptr<const CoreAPISandboxTransport> transport, SandboxExecutionRef ref);

  // Errors, besides those of every API call (see CoreAPISandboxTransport):
  // "sandbox package upload contract is invalid", "sandbox package bundle
  // does not match its manifest", "sandbox package sequence is exhausted",
  // "sandbox package upload session is invalid", "sandbox package bundle is
  // unavailable", "sandbox package upload request is invalid", "sandbox
  // package upload is unavailable", "sandbox package upload was rejected
  // with status <n>", "sandbox package confirmation is invalid".
  [[nodiscard]] base::Result<std::string> Upload(const base::Context& ctx,
                                                 const sandboxworkspace::Package& package) override;

  // Waits at most 240 seconds (less when ctx ends sooner than 60 seconds
  // after that). Errors: "sandbox package approval contract is invalid",
  // errSandboxPackageDenied(), "sandbox package approval response is
  // invalid", "sandbox package approval is expired|consumed", "sandbox
  // package approval status is invalid", "sandbox package approval is still
  // pending: <context error>". A pending approval is remembered for the
  // bundle's digest, so a later call polls it again without a new request.
  [[nodiscard]] base::Result<> Approve(const base::Context& ctx, const sandboxworkspace::Package& package) override;

 private:
  base::Result<std::string> approvalStatus(const base::Context& ctx, const std::string& approvalID);
  void remember(const std::string& digest, const std::string& approvalID);

  std::shared_ptr<const CoreAPISandboxTransport> transport_;
  SandboxExecutionRef ref_;
  std::mutex mu_;
  int sequence_ = 0;
  std::map<std::string, std::string> approvals_;
};

// The packaging clients of one execution.
struct SandboxPackaging {
  std::shared_ptr<SandboxArtifactUploader> Uploader;
  std::shared_ptr<SandboxPackageApprover> Approver;
};

// What a sandbox execution needs of the transport; the core API transport
// is the one of a running system.
class SandboxBrokerTransport {
 public:
  virtual ~SandboxBrokerTransport() = default;
  [[nodiscard]] virtual base::Result<> DownloadSource(const base::Context& ctx, const SandboxExecutionRef& ref,
                                                      const runnerprotocol::SandboxSource& source,
                                                      const std::string& destination) const = 0;
  virtual SandboxPackaging Packaging(const SandboxExecutionRef& ref) const = 0;
};

class CoreAPISandboxTransport : public SandboxBrokerTransport,
                                public std::enable_shared_from_this<CoreAPISandboxTransport> {
 public:
  // Errors: "sandbox core API URL is invalid", "sandbox API token source is
  // required".
  [[nodiscard]] static base::Result<std::shared_ptr<CoreAPISandboxTransport>> create(
      std::string_view coreAPIURL, std::shared_ptr<const auth::TokenSource> tokenSource,
      SandboxTransportOptions options = {});

  // Writes the execution's frozen source archive to destination, which must
  // not exist; a failure never leaves a partial file there. Errors: "sandbox
  // source download contract is invalid", "... session is invalid",
  // "sandbox source destination is unavailable", "sandbox source download
  // request is invalid", "... is unavailable", "... failed with status <n>",
  // "... size does not match the frozen size", "... was interrupted",
  // "... does not match the frozen digest", "... could not be persisted".
  [[nodiscard]] base::Result<> DownloadSource(const base::Context& ctx, const SandboxExecutionRef& ref,
                                              const runnerprotocol::SandboxSource& source,
                                              const std::string& destination) const override;

  // A fresh packaging client for the execution.
  std::shared_ptr<SandboxExecutionClient> ForExecution(const SandboxExecutionRef& ref) const;
  // One fresh client as both uploader and approver.
  SandboxPackaging Packaging(const SandboxExecutionRef& ref) const override;

  // One API request. Errors: "sandbox API request is invalid", "sandbox API
  // token source is unavailable", the context's error, "sandbox API is
  // unavailable", "sandbox API response is not marked no-store", "...
  // response is invalid", "... response has trailing data",
  // errSandboxApprovalNeeded(), "the platform refused the sandbox package:
  // digest mismatch", and a SandboxStatusError for any other status.
  // decode reads the answer's first JSON value into the caller's record,
  // refusing undeclared keys.
  using Decode = std::function<base::Result<>(const base::json::Value&)>;
  [[nodiscard]] base::Result<> call(const base::Context& ctx, const std::string& method, const std::string& suffix,
                                    base::json::Value entries, const SandboxExecutionRef& ref,
                                    const Decode& decode) const;

  // 0 < t - now <= 360 s.
  bool liveExpiry(base::SystemTime t) const;

  const base::http::Client& transferClient() const { return transferClient_; }
  std::chrono::nanoseconds approvalPoll() const { return options_.ApprovalPoll; }

 private:
  CoreAPISandboxTransport(std::string baseURL, std::shared_ptr<const auth::TokenSource> tokenSource,
                          SandboxTransportOptions options);

  std::string baseURL_;
  std::shared_ptr<const auth::TokenSource> tokenSource_;
  base::http::Client coreClient_;
  base::http::Client transferClient_;
  SandboxTransportOptions options_;
};

// The headers a presigned package upload sends: the session's required
// headers under their canonical names (Content-Type or a storage prefix
// only, at most 8, values non-empty without CR/LF), Content-Type defaulting
// to "application/octet-stream"; none required gives that plus
// X-Ms-Blob-Type "BlockBlob". Error: "sandbox upload headers are invalid".
[[nodiscard]] base::Result<std::map<std::string, std::string>> sandboxUploadHeaders(
    const std::map<std::string, std::string>& required);

}  // namespace runner::sandbox
