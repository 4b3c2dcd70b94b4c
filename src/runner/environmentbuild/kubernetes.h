// A minimal client of the in-cluster Kubernetes API for the verification
// Pod: server-side apply, read, log read and delete of Pods and
// NetworkPolicies in one namespace, with the Pod's service-account token
// (read anew for every request) and only the cluster's certificate authority.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace runner::environmentbuild {

// A DNS label as Kubernetes names namespaces, objects and containers: 1 to
// 63 lower-case letters, digits and inner '-'.
bool isKubernetesLabel(std::string_view name);

// "pod" or "networkpolicy".
using KubernetesResource = std::string_view;
inline constexpr KubernetesResource kPodResource = "pod";
inline constexpr KubernetesResource kNetworkPolicyResource = "networkpolicy";

class EnvironmentKubernetesAPI {
 public:
  virtual ~EnvironmentKubernetesAPI() = default;
  // Forced server-side apply; 200 or 201.
  [[nodiscard]] virtual base::Result<> Apply(const base::Context& ctx, KubernetesResource resource,
                                             const std::string& name, const std::string& body) = 0;
  // 200, 202 or 404 (already gone) succeed.
  [[nodiscard]] virtual base::Result<> Delete(const base::Context& ctx, KubernetesResource resource,
                                              const std::string& name) = 0;
  [[nodiscard]] virtual base::Result<std::string> Get(const base::Context& ctx, KubernetesResource resource,
                                                      const std::string& name) = 0;
  [[nodiscard]] virtual base::Result<std::string> Logs(const base::Context& ctx, const std::string& pod,
                                                       const std::string& container) = 0;
};

inline constexpr std::string_view kServiceAccountTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr std::string_view kServiceAccountCAPath = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

// The API at KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT_HTTPS (or
// KUBERNETES_SERVICE_PORT) with the service account's files. Errors: "environment
// verifier Kubernetes service is unavailable" and those of the next.
[[nodiscard]] base::Result<std::shared_ptr<EnvironmentKubernetesAPI>> newInClusterEnvironmentKubernetesAPI(
    std::string_view ns);

// baseURL is "https://host:port" alone. Errors, plain: "environment verifier
// Kubernetes endpoint is invalid", "... CA is unavailable", "... CA could not
// be read", "... CA is invalid", and the token's errors (read once here).
[[nodiscard]] base::Result<std::shared_ptr<EnvironmentKubernetesAPI>> newEnvironmentKubernetesAPI(
    std::string_view baseURL, std::string_view ns, std::string tokenPath, const std::string& caPath);

}  // namespace runner::environmentbuild
