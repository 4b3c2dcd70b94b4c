// Moves coding artifact bundles between the runner and object storage. The
// core API answers small JSON sessions with presigned HTTPS URLs; the bytes
// go straight to storage: whole or in 8 MiB parts up, in resumable 8 MiB
// ranges down. Every answer is checked against the frozen record before
// anything is sent or kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/token_source.h"
#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "runnerprotocol/coding_artifact.h"

namespace runner::artifacts {

inline constexpr int64_t kArtifactPartBytes = 8388608;  // single-PUT bound, part size and range
inline constexpr std::string_view kArtifactUserAgent = "quarnel-sabrel/artifact-broker-v1";

// A downloaded, verified bundle. The holder calls Cleanup when done; it
// removes the whole private download directory.
struct GitArtifactMaterial {
  std::string BundlePath;
  std::string ManifestJSON;
  std::function<base::Result<>()> Cleanup;
};

struct CodingArtifactPurgeResult {
  int64_t DeletedObjectCount = 0;
  int64_t DeletedBytes = 0;
};

class CodingArtifactTransfer {
 public:
  virtual ~CodingArtifactTransfer() = default;
  // Stores the bundle of an artifact in state "uploading"; returns the
  // storage object UUID of the final confirmation.
  [[nodiscard]] virtual base::Result<std::string> Upload(const base::Context& ctx,
                                                         const runnerprotocol::CodingArtifact& artifact,
                                                         const std::string& bundlePath,
                                                         std::string_view manifestJSON) = 0;
};

class GitArtifactMaterialSource {
 public:
  virtual ~GitArtifactMaterialSource() = default;
  // Fetches the stored bundle of an "available", "verifying" or "verified"
  // artifact and its manifest.
  [[nodiscard]] virtual base::Result<GitArtifactMaterial> Materialize(
      const base::Context& ctx, const runnerprotocol::CodingArtifact& artifact) = 0;
};

class CodingArtifactPurger {
 public:
  virtual ~CodingArtifactPurger() = default;
  // Has storage delete an artifact in "deletion_pending" whose deletion
  // lease this worker holds and whose retention has run out.
  [[nodiscard]] virtual base::Result<CodingArtifactPurgeResult> Purge(const base::Context& ctx,
                                                                      const runnerprotocol::CodingArtifact& artifact,
                                                                      std::string_view workerUUID,
                                                                      std::string_view leaseUUID) = 0;
};

// One instance serves capture, recovery and the retention janitor; no lock
// and no mutable state after construction apart from its download
// directories (two Materialize calls of one artifact at once are not made).
// Every error is a plain text without a code, returned at once (nothing is
// retried inside):
//   record checks      those of artifact_checks.h
//   every core call    "coding artifact API is unavailable" (no answer; no
//                      cause kept), "... rejected the request with status
//                      N" (redirects included), "... response is not
//                      marked no-store", "... response is invalid" (over
//                      1 MiB, or "(METHOD path): <decode error>"), "...
//                      response has trailing data"
//   Upload             "coding artifact bundle is unavailable", "... bundle
//                      does not match frozen size", "... upload session
//                      identity is invalid", "... part could not be
//                      hashed", "... part session identity is invalid",
//                      the transfer_url.h errors, "... upload failed",
//                      "... upload was rejected with status N", "... upload
//                      confirmation identity is invalid", "... part
//                      confirmation identity is invalid", "... final
//                      composition identity is invalid"
//   Materialize        "coding artifact download session identity is
//                      invalid", "... private download path is invalid"
//                      (and its other directory errors), "... completed
//                      download identity conflicts", "... partial download
//                      identity conflicts", "... ranged download failed",
//                      "... ranged download was rejected", "... ranged
//                      download was interrupted", "... downloaded bytes do
//                      not match" (the directory is removed then)
//   Purge              "coding artifact purge response is invalid"
// Memory stays bounded by one 8 MiB part or range whatever the bundle size.
class CoreAPIArtifactTransport final : public CodingArtifactTransfer,
                                       public GitArtifactMaterialSource,
                                       public CodingArtifactPurger {
 public:
  // Asks source for the token before every core-API request. Errors, in
  // order: "coding artifact core API token source is required", "coding
  // artifact core API token source is unavailable", "coding artifact core
  // API URL is invalid" (also a plain-http URL that is not loopback: the
  // token never crosses a network in the clear), "coding artifact private
  // root is required", "... is invalid", "... could not be created", "...
  // permissions could not be set", "... could not be resolved". The root is
  // made with its parents at mode 0700.
  [[nodiscard]] static base::Result<std::shared_ptr<CoreAPIArtifactTransport>> createWithTokenSource(
      std::string_view coreAPIURL, std::shared_ptr<const auth::TokenSource> source, const std::string& root);

  base::Result<std::string> Upload(const base::Context& ctx, const runnerprotocol::CodingArtifact& artifact,
                                   const std::string& bundlePath, std::string_view manifestJSON) override;
  base::Result<GitArtifactMaterial> Materialize(const base::Context& ctx,
                                                const runnerprotocol::CodingArtifact& artifact) override;
  base::Result<CodingArtifactPurgeResult> Purge(const base::Context& ctx,
                                                const runnerprotocol::CodingArtifact& artifact,
                                                std::string_view workerUUID, std::string_view leaseUUID) override;

  // The download directory of an artifact's content below root:
  // ".coding-artifact-download-" and the first 16 bytes, in hex, of
  // SHA-256(artifact uuid ":" artifact sha256).
  std::string downloadDirectory(const runnerprotocol::CodingArtifact& artifact) const;

 private:
  CoreAPIArtifactTransport(std::string baseURL, std::shared_ptr<const auth::TokenSource> source, std::string root);

  struct Session;
  [[nodiscard]] base::Result<base::json::Value> coreJSON(const base::Context& ctx, std::string_view method,
                                                         const std::string& path,
                                                         const std::optional<std::string>& body) const;
  template <class T>
  [[nodiscard]] base::Result<T> core(const base::Context& ctx, std::string_view method,
                                     const runnerprotocol::CodingArtifact& artifact, std::string_view suffix,
                                     const std::optional<std::string>& body = std::nullopt) const;
  [[nodiscard]] base::Result<std::string> uploadWhole(const base::Context& ctx,
                                                      const runnerprotocol::CodingArtifact& artifact, int fd) const;
  [[nodiscard]] base::Result<std::string> uploadParts(const base::Context& ctx,
                                                      const runnerprotocol::CodingArtifact& artifact, int fd) const;
  [[nodiscard]] base::Result<> putArtifact(const base::Context& ctx, const std::string& url,
                                           const base::http::Headers& headers, std::string body) const;
  [[nodiscard]] base::Result<std::string> downloadArtifact(const base::Context& ctx,
                                                           const runnerprotocol::CodingArtifact& artifact,
                                                           const std::string& url) const;

  std::string baseURL_;
  std::shared_ptr<const auth::TokenSource> source_;
  std::string root_;
  base::http::Client coreClient_;
  base::http::Client uploadClient_;
  base::http::Client downloadClient_;
};

// The WARN text of a storage rejection: white space runs folded to one
// space, "no response body" when empty, cut to 300 code points plus "...".
std::string uploadRejectionExcerpt(std::string_view body);

}  // namespace runner::artifacts
