/*
 * Runs one refresh as a straight chain in which the first failure ends the run. The settings are
 * checked and gathered into a Refresher, the Secret is read and shown to be managed, the tokens
 * are traded, and the Secret is written back. Refresher holds two HTTP clients because the Azure
 * services and the cluster's API are verified against different trust anchors. The object read by
 * the GET is the one sent by the PUT, with only its data replaced, so its resourceVersion and
 * labels travel through the whole chain.
 */
#include "registrysession/azure.h"


#include <map>
#include <memory>

#include "base/base64.h"
#include "base/certificates.h"
#include "base/files.h"
#include "base/pattern.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "registrysession/exchange.h"

namespace registrysession {
namespace {

// The name before the domain has no dot, so "myregistry.azurecr.io" matches and
// "a.myregistry.azurecr.io" does not. The match also keeps "/", ":" and "@" out of the origin that
// newRefresher builds from this text without escaping.
inline constinit const base::Pattern kRegistryPattern{"^[a-z0-9]{5,50}\\.azurecr\\.io$"};
// One to 63 characters: the first, up to 61 in the middle and the last. The optional group lets a
// single character pass, while "-a" and "a-" fail.
inline constinit const base::Pattern kDNSLabelPattern{"^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"};
// Up to 253 characters (1 + 251 + 1). A colon is not accepted, so IPv6 addresses pass only through
// the isIPLiteral test beside it.
inline constinit const base::Pattern kServiceHostPattern{"^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"};

constexpr size_t kClusterCAMaxBytes = 1048576;
// Written twice by updateSecret, as username and inside auth; the two must agree.
constexpr std::string_view kAnonymousUser = "00000000-0000-0000-0000-000000000000";

struct AcrTokenResponse {
  std::string refresh_token;
  static constexpr auto kFields = std::make_tuple(base::json::field("refresh_token", &AcrTokenResponse::refresh_token));
};

// Decoded from the GET and encoded again for the PUT, so a member needs its entry in kFields to be
// sent back.
struct KubernetesSecretMetadata {
  std::string name;
  std::string namespace_;
  // Sent back unchanged: the API server refuses an update whose version is no longer current, so a
  // change made between the GET and the PUT is not overwritten.
  std::string resourceVersion;
  std::map<std::string, std::string> labels;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("name", &KubernetesSecretMetadata::name),
                      base::json::field("namespace", &KubernetesSecretMetadata::namespace_),
                      base::json::field("resourceVersion", &KubernetesSecretMetadata::resourceVersion),
                      base::json::field("labels", &KubernetesSecretMetadata::labels));
};

struct KubernetesSecret {
  std::string apiVersion;
  std::string kind;
  KubernetesSecretMetadata metadata;
  std::string type;
  // The values are base64 text, as the Kubernetes API carries them.
  std::map<std::string, std::string> data;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("apiVersion", &KubernetesSecret::apiVersion),
      base::json::field("kind", &KubernetesSecret::kind), base::json::field("metadata", &KubernetesSecret::metadata),
      base::json::field("type", &KubernetesSecret::type), base::json::field("data", &KubernetesSecret::data));
};

struct DockerCredentials {
  std::string username;
  std::string password;
  std::string auth;
  static constexpr auto kFields = std::make_tuple(base::json::field("username", &DockerCredentials::username),
                                                  base::json::field("password", &DockerCredentials::password),
                                                  base::json::field("auth", &DockerCredentials::auth));
};

// The shape of Docker's config.json, with credentials keyed by registry host.
struct DockerConfig {
  std::map<std::string, DockerCredentials> auths;
  static constexpr auto kFields = std::make_tuple(base::json::field("auths", &DockerConfig::auths));
};

// Complete before the first request: newRefresher checks the settings and builds the URLs, and the
// later steps only read it.
struct Refresher {
  std::string registry;
  std::string namespace_;
  std::string secretName;
  std::string clientID;
  std::string federatedTokenPath;
  std::string serviceAccountTokenPath;
  std::string authorityTokenURL;
  std::string registryExchangeURL;
  std::string secretURL;
  base::http::Client azureClient;
  base::http::Client kubernetesClient;
};

// Keeps the token with the Secret it fetched, so that the PUT is made under the same identity as
// the GET.
struct LoadedSecret {
  std::string serviceAccountToken;
  KubernetesSecret secret;
};

// "host:port" of the in-cluster API, IPv6 literals in brackets.
base::Result<std::string> kubernetesAPIAddress() {
  const std::string host = base::trimmedEnvironment("KUBERNETES_SERVICE_HOST");
  std::string portText = base::trimmedEnvironment("KUBERNETES_SERVICE_PORT_HTTPS");
  // The port named for HTTPS wins; the general one is read only when that is empty.
  if (portText.empty()) portText = base::trimmedEnvironment("KUBERNETES_SERVICE_PORT");
  const auto port = base::parseInt(portText);
  if ((!kServiceHostPattern.matches(host) && !base::url::isIPLiteral(host)) || !port || *port < 1 || *port > 65535) {
    return base::fail(configurationError("Kubernetes service is unavailable"));
  }
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return hostPart + ":" + std::to_string(*port);
}

// The bytes read here serve only the checks; the client gets the path. A file with no certificate
// is thus reported as a configuration error instead of surfacing later as a failed connection.
base::Result<base::http::Client> kubernetesClient(const std::string& caPath) {
  auto pem = base::readRegularFile(caPath, kClusterCAMaxBytes);
  if (!pem || pem->empty()) return base::fail(configurationError("Kubernetes CA is unavailable"));
  if (base::countPEMCertificates(*pem) == 0) return base::fail(configurationError("Kubernetes CA is invalid"));
  // The client loads the file again once it changed; the kubelet replaces
  // a projected file whole, never in place.
  return hardenedClient(caPath);
}

// Sends nothing. The order of the checks decides which error a caller sees when several settings
// are wrong, so moving one changes the documented behaviour.
base::Result<Refresher> newRefresher(std::string_view registryArg, std::string_view namespaceArg,
                                     std::string_view secretArg, const Platform& platform) {
  // Lower-cased before the match, which takes lower case only: " MyReg.azurecr.io " becomes
  // "myreg.azurecr.io". This form is also the key in the Docker config and the service named in
  // the exchange.
  const std::string registry = base::toLowerUnicode(base::trimSpace(registryArg));
  const std::string namespace_(base::trimSpace(namespaceArg));
  const std::string secretName(base::trimSpace(secretArg));
  const AzureIdentity identity = readAzureIdentity();
  TRY(checkAuthorityHost(identity));
  if (!kRegistryPattern.matches(registry)) {
    return base::fail(configurationError("registry must be one ACR login server"));
  }
  // Neither name was lower-cased, so "Prod" is refused. A dotted Secret name is refused too,
  // though Kubernetes itself would allow it.
  if (!kDNSLabelPattern.matches(namespace_) || !kDNSLabelPattern.matches(secretName)) {
    return base::fail(configurationError("Kubernetes target is invalid"));
  }
  TRY(checkIdentifiers(identity));
  TRY(validateProjectedTokenPath(platform.federatedTokenRoot, identity.federatedTokenPath));
  const std::string apiAddress = TRY(kubernetesAPIAddress());
  base::http::Client azureClient = hardenedClient(platform.azureCAFile);
  base::http::Client clusterClient = TRY(kubernetesClient(platform.clusterCAPath));
  const std::string authorityOrigin =
      platform.authorityOrigin.empty() ? "https://" + std::string(kPublicAuthorityHost) : platform.authorityOrigin;
  // An override changes only where the exchange is sent; the service it names is still the
  // registry.
  const std::string registryOrigin = platform.registryOrigin.empty() ? "https://" + registry : platform.registryOrigin;
  return Refresher{
      .registry = registry,
      .namespace_ = namespace_,
      .secretName = secretName,
      .clientID = identity.clientID,
      .federatedTokenPath = identity.federatedTokenPath,
      .serviceAccountTokenPath = platform.serviceAccountTokenPath,
      .authorityTokenURL = authorityTokenURL(authorityOrigin, identity.tenantID),
      .registryExchangeURL = registryOrigin + "/oauth2/exchange",
      .secretURL = "https://" + apiAddress + "/api/v1/namespaces/" + base::url::pathEscape(namespace_) + "/secrets/" +
                   base::url::pathEscape(secretName),
      .azureClient = std::move(azureClient),
      .kubernetesClient = std::move(clusterClient),
  };
}

// A missing label is a mismatch, whatever value is asked for.
bool hasLabel(const KubernetesSecret& secret, std::string_view key, std::string_view value) {
  const auto it = secret.metadata.labels.find(std::string(key));
  return it != secret.metadata.labels.end() && it->second == value;
}

// Guards the PUT, which replaces the object. Name and namespace must match the request, both
// labels must mark the Secret as ours, and the type must be the one that holds the
// ".dockerconfigjson" key written later. An empty resourceVersion is refused because the update
// would then lose its protection against concurrent changes.
bool isManaged(const Refresher& r, const KubernetesSecret& secret) {
  return secret.apiVersion == "v1" && secret.kind == "Secret" && secret.metadata.name == r.secretName &&
         secret.metadata.namespace_ == r.namespace_ && !secret.metadata.resourceVersion.empty() &&
         hasLabel(secret, kManagedByLabel, kManagedByValue) && hasLabel(secret, kNameLabel, kNameValue) &&
         secret.type == "kubernetes.io/dockerconfigjson";
}

base::Result<LoadedSecret> loadSecret(const base::Context& ctx, const Refresher& r) {
  auto token =
      TRY(readToken(r.serviceAccountTokenPath, "Kubernetes service account token", kServiceAccountTokenMaxBytes));
  base::http::Request request{.method = "GET", .url = r.secretURL, .bearerToken = token};
  request.headers.set("Accept", "application/json");
  const auto body = TRY(boundedRequest(ctx, r.kubernetesClient, request, "Kubernetes Secret read"));
  auto secret = base::json::decodeLenient<KubernetesSecret>(body);
  // An answer that does not decode gets the same error as a Secret that is not ours.
  if (!secret || !isManaged(r, *secret)) {
    return base::fail(base::Error("kubernetes registry Secret is not managed by Talvendo"));
  }
  return LoadedSecret{std::move(token), std::move(*secret)};
}

base::Result<std::string> exchangeACRToken(const base::Context& ctx, const Refresher& r,
                                           const std::string& accessToken) {
  const auto body = TRY(postForm(
      ctx, r.azureClient, r.registryExchangeURL,
      {{"access_token", accessToken}, {"grant_type", "access_token"}, {"service", r.registry}}, "ACR token exchange"));
  auto answer = base::json::decodeLenient<AcrTokenResponse>(body);
  // The token must pass the same length and character rule as the tokens read from files, so an
  // empty one never reaches the Secret.
  if (!answer || !isValidToken(answer->refresh_token)) return base::fail(base::Error("ACR token response is invalid"));
  return std::move(answer->refresh_token);
}

// Takes the loaded Secret by value because it rewrites the data in place before encoding it.
base::Result<> updateSecret(const base::Context& ctx, const Refresher& r, LoadedSecret loaded,
                            const std::string& refreshToken) {
  DockerConfig config;
  // The auth text splits at its first colon; the user name has none, so a colon in the token does
  // no harm.
  config.auths[r.registry] = {.username = std::string(kAnonymousUser),
                              .password = refreshToken,
                              .auth = base::encodeBase64(std::string(kAnonymousUser) + ":" + refreshToken)};
  auto configJSON = base::json::encode(config);
  if (!configJSON) return base::fail(base::Error("registry session could not be encoded"));
  // A second layer of base64, around the whole config, which already holds the encoded auth.
  // Assigning the map drops any other key the Secret had, and the new config names this registry
  // alone.
  loaded.secret.data = {{".dockerconfigjson", base::encodeBase64(*configJSON)}};
  auto secretJSON = base::json::encode(loaded.secret);
  if (!secretJSON) return base::fail(base::Error("kubernetes registry Secret could not be encoded"));
  base::http::Request request{
      .method = "PUT", .url = r.secretURL, .body = std::move(*secretJSON), .bearerToken = loaded.serviceAccountToken};
  request.headers.set("Accept", "application/json");
  request.headers.set("Content-Type", "application/json");
  // The answer's body is not used; only success or failure counts.
  TRY(boundedRequest(ctx, r.kubernetesClient, request, "Kubernetes Secret update"));
  return {};
}

}  // namespace

base::Result<AzureRefreshResult> refreshAzure(const base::Context& ctx, std::string_view registry,
                                              std::string_view namespace_, std::string_view secret,
                                              const Platform& platform) {
  const Refresher r = TRY(newRefresher(registry, namespace_, secret, platform));
  auto loaded = TRY(loadSecret(ctx, r));
  // The first look at the token's content: newRefresher checked only the file's place, type and
  // size.
  const auto federatedToken = TRY(readToken(r.federatedTokenPath, "Azure federated token", kFederatedTokenMaxBytes));
  const auto accessToken = TRY(exchangeAzureToken(ctx, r.azureClient, r.authorityTokenURL, r.clientID,
                                                  std::string(kRegistryScope), federatedToken));
  const auto refreshToken = TRY(exchangeACRToken(ctx, r, accessToken));
  TRY(updateSecret(ctx, r, std::move(loaded), refreshToken));
  // Reached only once the PUT has succeeded, hence the fixed outcome.
  return AzureRefreshResult{
      .registry = r.registry, .namespace_ = r.namespace_, .secret = r.secretName, .outcome = "updated"};
}

}  // namespace registrysession
