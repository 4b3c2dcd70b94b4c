// A pod as the registry session sees it: projected token files under a
// temporary root, a cluster authority, the Azure workload identity and
// Kubernetes service variables, and one loopback HTTPS fake answering for
// Azure AD, the registry's token exchange and the Kubernetes API.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/tls_server.h"
#include "registrysession/configuration.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace registrysession::test {

inline constexpr char kClientID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr char kTenantID[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr char kFederatedToken[] = "federated-token-abcdefghijklmnop";
inline constexpr char kServiceAccountToken[] = "service-account-token-0123456789";
inline constexpr char kAccessToken[] = "azure-access-token-0123456789";
inline constexpr char kRefreshToken[] = "acr-refresh-token-0123456789";

inline const std::string kSecretPath = "/api/v1/namespaces/builds/secrets/pull";
inline const std::string kAuthorityPath = std::string("/") + kTenantID + "/oauth2/v2.0/token";
inline const std::string kExchangePath = "/oauth2/exchange";

inline const std::string kManagedSecret =
    R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"pull","namespace":"builds","resourceVersion":"41",)"
    R"("uid":"u-1","annotations":{"note":"kept out"},"labels":{"app.kubernetes.io/name":"talvendo-acr-session",)"
    R"("quarnel.com/managed-by":"environment-builder-acr","team":"infra"}},"type":"kubernetes.io/dockerconfigjson",)"
    R"("data":{".dockerconfigjson":"e30=","old":"b2xk"},"immutable":false})";

struct PodFixture {
  testkit::TempDir tmp;
  testkit::TestAuthority authority;
  // The answers of the fake, by endpoint; tests change them before a call.
  fakes::Reply secretRead = fakes::Reply::json(200, kManagedSecret);
  fakes::Reply secretUpdate = fakes::Reply::json(200, "{}");
  fakes::Reply azure = fakes::Reply::json(
      200, std::string(R"({"token_type":"Bearer","expires_in":3599,"access_token":")") + kAccessToken + "\"}");
  fakes::Reply acr = fakes::Reply::json(200, std::string(R"({"refresh_token":")") + kRefreshToken + "\"}");
  fakes::TlsServer server{authority, [this](const fakes::RecordedRequest& r) { return answer(r); }};
  Platform platform;
  std::string tokenPath = tmp.join("tokens/azure-identity-token");
  // The variables of a healthy pod; tests change them before apply().
  std::map<std::string, std::optional<std::string>> env;

  PodFixture() {
    std::filesystem::create_directories(tmp.join("tokens"));
    std::filesystem::create_directories(tmp.join("sa"));
    testkit::writeFile(tokenPath, std::string(kFederatedToken) + "\n", 0600);
    testkit::writeFile(tmp.join("sa/token"), kServiceAccountToken, 0600);
    platform = Platform{.federatedTokenRoot = tmp.join("tokens"),
                        .serviceAccountTokenPath = tmp.join("sa/token"),
                        .clusterCAPath = authority.caPath(),
                        .authorityOrigin = server.origin(),
                        .registryOrigin = server.origin(),
                        .azureCAFile = authority.caPath()};
    env = {{"AZURE_CLIENT_ID", kClientID},
           {"AZURE_TENANT_ID", kTenantID},
           {"AZURE_FEDERATED_TOKEN_FILE", tokenPath},
           {"AZURE_AUTHORITY_HOST", "https://login.microsoftonline.com/"},
           {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
           {"KUBERNETES_SERVICE_PORT_HTTPS", std::to_string(server.port())},
           {"KUBERNETES_SERVICE_PORT", std::nullopt}};
  }

  testkit::ScopedEnv apply() const { return testkit::ScopedEnv({env.begin(), env.end()}); }

  fakes::Reply answer(const fakes::RecordedRequest& r) const {
    if (r.path == kSecretPath) return r.method == "PUT" ? secretUpdate : secretRead;
    if (r.path == kAuthorityPath) return azure;
    if (r.path == kExchangePath) return acr;
    return fakes::Reply::json(404, "{}");
  }

  // "GET /api/...", "POST /oauth2/exchange", ... in the order received.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

}  // namespace registrysession::test
