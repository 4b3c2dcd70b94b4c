// Stores the worker's evidence document in the platform's object storage
// through the core API: an upload session, one PUT of the document to the
// session's presigned URL (never with the API token), and a confirmation
// whose echo must match what was sent.
#pragma once

#include <memory>
#include <string>

#include "auth/token_source.h"
#include "base/http.h"
#include "runner/environmentbuild/collaborators.h"

namespace runner::environmentbuild {

class CoreAPIEnvironmentEvidenceTransport final : public EnvironmentEvidenceTransport {
 public:
  // Errors, plain, in this order: "environment evidence core API URL is
  // invalid", "environment evidence API token source is required",
  // "environment evidence API token source is unavailable".
  [[nodiscard]] static base::Result<std::shared_ptr<CoreAPIEnvironmentEvidenceTransport>> create(
      const std::string& baseURL, std::shared_ptr<const auth::TokenSource> tokens);

  // Every failure is a plain error; none carries the presigned URL or the
  // token.
  base::Result<EnvironmentEvidenceUpload> UploadEnvironmentEvidence(const base::Context& ctx,
                                                                    const runnerprotocol::EnvironmentBuild& build,
                                                                    const std::string& document) override;

 private:
  CoreAPIEnvironmentEvidenceTransport() = default;
  template <class Answer>
  base::Result<Answer> coreJSON(const base::Context& ctx, const std::string& path, const base::json::Value& request);

  std::string baseURL_;
  std::shared_ptr<const auth::TokenSource> tokens_;
  base::http::Client coreClient_;
  base::http::Client transferClient_;
};

}  // namespace runner::environmentbuild
