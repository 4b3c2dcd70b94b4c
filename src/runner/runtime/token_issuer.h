// Mints the agent runtime's token for one execution: one POST to the core
// API's runtime-token endpoint, authenticated with the runner's API token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/token_source.h"
#include "base/http.h"
#include "runner/interfaces/collaborators.h"

namespace runner::runtime {

inline constexpr size_t kMaxTokenResponseBytes = 65536;
inline constexpr std::chrono::seconds kTokenRequestTimeout{30};
inline constexpr std::string_view kTokenUserAgent = "quarnel-sabrel/runtime-broker-v1";

class CoreAPIRuntimeTokenIssuer final : public runner::interfaces::RuntimeTokenIssuer {
 public:
  // Plain errors: normalizeCoreAPIBaseURL's, "runtime token issuer requires
  // an authenticated token source", "runtime token issuer cannot resolve
  // its authenticated token: <cause>", and "runtime token issuer requires
  // an https core API URL or a loopback http one" (the bearer token never
  // crosses a network in the clear).
  [[nodiscard]] static base::Result<std::shared_ptr<CoreAPIRuntimeTokenIssuer>> create(
      std::string_view coreAPIURL, std::shared_ptr<const auth::TokenSource> source);

  // POST <base>/api/app/agents/sessions/<session>/runtime-token. Only 200
  // with {"token_type":"Agent","token":"<non-blank>"} succeeds; the token
  // is returned as received. Redirects are not followed: a 3xx is a
  // rejection, so the credential never reaches another host. Coded errors:
  //   runtime_token_request_invalid  "runtime token request contains an
  //     invalid opaque identifier", "... could not be encoded",
  //     "... could not be constructed"
  //   runtime_token_unavailable  "runtime token issuer could not resolve its
  //     authenticated credential", "runtime token endpoint is unavailable"
  //   runtime_token_rejected  "runtime token endpoint rejected the owned
  //     assignment with status <n>"
  //   runtime_token_response_invalid  "runtime token response could not be
  //     read", "... exceeded its bound" (over 65536 bytes), "... could not
  //     be decoded", "... is incomplete"
  [[nodiscard]] base::Result<std::string> Issue(const base::Context& ctx,
                                                const runner::interfaces::RuntimeTokenRequest& request) override;

 private:
  CoreAPIRuntimeTokenIssuer(std::string baseURL, std::shared_ptr<const auth::TokenSource> source);

  std::string baseURL_;
  std::shared_ptr<const auth::TokenSource> source_;
  base::http::Client client_;
};

}  // namespace runner::runtime
