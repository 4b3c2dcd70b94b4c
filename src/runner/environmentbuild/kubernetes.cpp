/*
 * Turns calls on Pods and NetworkPolicies into HTTPS requests against one namespace of the API
 * server. The factories check the endpoint, the namespace, the CA file and the token before they
 * hand out a client. After that each operation gets its path from resourcePath, which rejects bad
 * names and kinds, and sends it through request, which attaches the bearer token. Each operation
 * then judges the HTTP status itself, and failures come back as fixed texts without the server's
 * answer.
 */
#include "runner/environmentbuild/kubernetes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/certificates.h"
#include "base/files.h"
#include "base/pattern.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace runner::environmentbuild {
namespace {

// Allows at most 253 characters (1 + 251 + 1), and a single one passes because the tail is
// optional. An IPv6 literal fails on its colons and is let in by a separate test in the in-cluster
// factory.
inline constinit const base::Pattern kHostPattern{"^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"};
inline constinit const base::Pattern kLabelPattern{"^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"};
inline constinit const base::Pattern kTokenPattern{"^[A-Za-z0-9._-]+$"};
// The match ends after the optional port, so even a trailing slash is refused and request can
// append a path that starts with '/' directly.
inline constinit const base::Pattern kBaseURLPattern{R"(^https://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$)"};

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr off_t kMaxTokenBytes = 16384;
constexpr std::string_view kFieldManager = "talvendo-environment-builder";

// The length and digit tests come first because std::stoi throws on text that is not a number or
// does not fit an int. "0" and "65536" pass them and are refused by the range.
bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

// A regular file (links followed) of 1 to max bytes.
bool regularSized(const std::string& path, off_t max) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= max;
}

class InClusterEnvironmentKubernetesAPI final : public EnvironmentKubernetesAPI {
 public:
  InClusterEnvironmentKubernetesAPI(std::string baseURL, std::string ns, std::string tokenPath,
                                    base::http::Client client)
      : baseURL_(std::move(baseURL)),
        namespace_(std::move(ns)),
        tokenPath_(std::move(tokenPath)),
        client_(std::move(client)) {}

  // Caches nothing, so a token replaced on disk is used by the next request. Surrounding white
  // space, such as a final newline, is trimmed before the alphabet check, because a line break
  // must not get into the request header.
  base::Result<std::string> token() const {
    if (!regularSized(tokenPath_, kMaxTokenBytes)) {
      return base::fail("environment verifier Kubernetes token is unavailable");
    }
    auto raw = base::readFileBounded(tokenPath_, kMaxTokenBytes);
    if (!raw) return base::fail("environment verifier Kubernetes token could not be read");
    const std::string token(base::trimSpace(*raw));
    if (token.size() < 20 || !kTokenPattern.matches(token)) {
      return base::fail("environment verifier Kubernetes token is invalid");
    }
    return token;
  }

  base::Result<> Apply(const base::Context& ctx, KubernetesResource resource, const std::string& name,
                       const std::string& body) override {
    const std::string path = TRY(resourcePath(resource, name));
    if (body.empty() || body.size() > kMaxBodyBytes) {
      return base::fail("environment verifier Kubernetes object is invalid");
    }
    // With force=true this field manager takes over fields that another manager owns; without it
    // the server answers such a conflict with 409, which would fail below.
    const std::string query = "?fieldManager=" + base::url::queryEscape(kFieldManager) + "&force=true";
    const auto [answer, status] = TRY(request(ctx, "PATCH", path + query, "application/apply-patch+yaml", body));
    if (status != 200 && status != 201) return base::fail("environment verifier Kubernetes apply failed");
    return {};
  }

  base::Result<> Delete(const base::Context& ctx, KubernetesResource resource, const std::string& name) override {
    const std::string path = TRY(resourcePath(resource, name));
    const auto [answer, status] = TRY(request(ctx, "DELETE", path, "", ""));
    // 202 means that the deletion was accepted but may still be running, so success does not prove
    // that the object is gone.
    if (status != 200 && status != 202 && status != 404) {
      return base::fail("environment verifier Kubernetes delete failed");
    }
    return {};
  }

  base::Result<std::string> Get(const base::Context& ctx, KubernetesResource resource,
                                const std::string& name) override {
    const std::string path = TRY(resourcePath(resource, name));
    auto [answer, status] = TRY(request(ctx, "GET", path, "", ""));
    if (status != 200) return base::fail("environment verifier Kubernetes read failed");
    // A structured binding is not moved implicitly on return, so without std::move the body would
    // be copied.
    return std::move(answer);
  }

  base::Result<std::string> Logs(const base::Context& ctx, const std::string& pod,
                                 const std::string& container) override {
    // Testing the pod here, ahead of resourcePath, gives a bad pod name the logs error instead of
    // the object name error.
    if (!kLabelPattern.matches(pod) || !kLabelPattern.matches(container)) {
      return base::fail("environment verifier Kubernetes logs target is invalid");
    }
    const std::string path =
        TRY(resourcePath(kPodResource, pod)) + "/log?container=" + base::url::queryEscape(container);
    auto [answer, status] = TRY(request(ctx, "GET", path, "", ""));
    if (status != 200) return base::fail("environment verifier Kubernetes logs failed");
    return std::move(answer);
  }

 private:
  // Pods belong to the core group under /api/v1 and network policies to a named group under /apis,
  // hence the two prefixes. Any other kind is an error.
  base::Result<std::string> resourcePath(KubernetesResource resource, const std::string& name) const {
    if (!kLabelPattern.matches(name)) return base::fail("environment verifier Kubernetes object name is invalid");
    const std::string ns = base::url::pathEscape(namespace_);
    const std::string escaped = base::url::pathEscape(name);
    if (resource == kPodResource) return "/api/v1/namespaces/" + ns + "/pods/" + escaped;
    if (resource == kNetworkPolicyResource) {
      return "/apis/networking.k8s.io/v1/namespaces/" + ns + "/networkpolicies/" + escaped;
    }
    return base::fail("environment verifier Kubernetes resource is invalid");
  }

  // Passes the status through unjudged, so each caller must check it. The token is read before
  // anything is sent, and a token error is returned unchanged. The client's own errors are reduced
  // to two texts, one for an answer over the size limit and one for the rest.
  base::Result<std::pair<std::string, int>> request(const base::Context& ctx, std::string method,
                                                    const std::string& path, std::string_view contentType,
                                                    std::string body) const {
    base::http::Request req;
    req.method = std::move(method);
    req.url = baseURL_ + path;
    req.bearerToken = TRY(token());
    req.body = std::move(body);
    req.headers.add("Accept", "application/json");
    if (!contentType.empty()) req.headers.add("Content-Type", std::string(contentType));
    auto response = client_.send(ctx, req);
    if (!response) {
      if (base::is(response.error(), base::http::responseTooLarge())) {
        return base::fail("environment verifier Kubernetes response is invalid");
      }
      return base::fail("environment verifier Kubernetes request failed");
    }
    return std::pair{std::move(response->body), response->status};
  }

  std::string baseURL_;
  std::string namespace_;
  std::string tokenPath_;
  base::http::Client client_;
};

base::http::Client verifierClient(const std::string& caPath) {
  base::http::Options options;
  options.timeout = std::chrono::seconds(30);
  options.maxResponseBody = kMaxBodyBytes;
  options.maxRequestBody = kMaxBodyBytes;
  options.caFile = caPath;
  options.proxy = base::http::Proxy::None;
  return base::http::Client(options);
}

}  // namespace

bool isKubernetesLabel(std::string_view name) { return kLabelPattern.matches(name); }

base::Result<std::shared_ptr<EnvironmentKubernetesAPI>> newInClusterEnvironmentKubernetesAPI(std::string_view ns) {
  const std::string host = base::trimmedEnvironment("KUBERNETES_SERVICE_HOST");
  std::string port = base::trimmedEnvironment("KUBERNETES_SERVICE_PORT_HTTPS");
  if (port.empty()) port = base::trimmedEnvironment("KUBERNETES_SERVICE_PORT");
  if ((!kHostPattern.matches(host) && !base::url::isIPLiteral(host)) || !validPort(port)) {
    return base::fail("environment verifier Kubernetes service is unavailable");
  }
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return newEnvironmentKubernetesAPI("https://" + hostPart + ":" + port, ns, std::string(kServiceAccountTokenPath),
                                     std::string(kServiceAccountCAPath));
}

base::Result<std::shared_ptr<EnvironmentKubernetesAPI>> newEnvironmentKubernetesAPI(std::string_view baseURL,
                                                                                    std::string_view ns,
                                                                                    std::string tokenPath,
                                                                                    const std::string& caPath) {
  if (!kBaseURLPattern.matches(baseURL) || !kLabelPattern.matches(ns)) {
    return base::fail("environment verifier Kubernetes endpoint is invalid");
  }
  if (!regularSized(caPath, kMaxBodyBytes)) return base::fail("environment verifier Kubernetes CA is unavailable");
  // The bytes read here serve only the certificate count; verifierClient is given the path, not
  // this content.
  auto pem = base::readFileBounded(caPath, kMaxBodyBytes);
  if (!pem) return base::fail("environment verifier Kubernetes CA could not be read");
  if (base::countPEMCertificates(*pem) == 0) return base::fail("environment verifier Kubernetes CA is invalid");
  auto api = std::make_shared<InClusterEnvironmentKubernetesAPI>(std::string(baseURL), std::string(ns),
                                                                 std::move(tokenPath), verifierClient(caPath));
  TRY(api->token());
  return api;
}

}  // namespace runner::environmentbuild
