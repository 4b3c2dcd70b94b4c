// What the registry session services read from the pod: the Azure workload
// identity variables, the projected federated token and the service-account
// files, each checked before use. Every failure here is a configuration
// error: it wraps configurationInvalid(), so callers tell a bad setting from
// a failed exchange by is(err, configurationInvalid()).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace registrysession {

// The sentinel, text "registry session configuration invalid".
const base::Error& configurationInvalid();

// "registry session configuration invalid: <message>", wrapping the sentinel.
base::Error configurationError(std::string_view message);

// The public Azure AD authority: the only one tokens are requested from.
inline constexpr std::string_view kPublicAuthorityHost = "login.microsoftonline.com";

// Where the pod's files and the Azure services are. Production uses the
// defaults; tests point them at temporary files and loopback fakes. The
// origins only choose where a request is sent: the authority check always
// compares AZURE_AUTHORITY_HOST with the public authority.
struct Platform {
  std::string federatedTokenRoot = "/var/run/secrets/azure/tokens";
  std::string serviceAccountTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string clusterCAPath = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
  std::string authorityOrigin;  // empty: "https://" and kPublicAuthorityHost
  std::string registryOrigin;   // empty: "https://" and the registry login server
  std::string azureCAFile;      // trust anchors of the Azure client; empty: the system's roots
};

// The Azure workload identity variables, trimmed; the identifiers lower-cased.
struct AzureIdentity {
  std::string clientID;
  std::string tenantID;
  std::string federatedTokenPath;
  std::string authorityHost;  // every trailing "/" removed
};

AzureIdentity readAzureIdentity();

// Errors (configuration): "Azure authority host is not trusted" unless the
// host is empty or exactly "https://login.microsoftonline.com".
[[nodiscard]] base::Result<> checkAuthorityHost(const AzureIdentity& identity);

// Errors (configuration): "Azure workload identity is invalid" unless both
// identifiers are lower-case version 1 to 5 UUIDs.
[[nodiscard]] base::Result<> checkIdentifiers(const AzureIdentity& identity);

// The federated token path must lie strictly inside root once every link is
// resolved, and name a regular file of 1 to 262,144 bytes. Errors
// (configuration): "Azure federated token path is invalid", "Azure federated
// token root is unavailable", "Azure federated token is unavailable",
// "Azure federated token path escapes its projection".
[[nodiscard]] base::Result<> validateProjectedTokenPath(const std::string& root, const std::string& path);

// The token in the regular file at path (links followed) of 1 to maxBytes
// bytes, white space trimmed. Errors (configuration): "<label> is
// unavailable" for the file, "<label> is invalid" for a token that breaks
// isValidToken.
[[nodiscard]] base::Result<std::string> readToken(const std::string& path, std::string_view label, size_t maxBytes);

// 20 to 262,144 bytes, each from "!" to "~".
bool isValidToken(std::string_view token);

inline constexpr size_t kFederatedTokenMaxBytes = 262144;
inline constexpr size_t kServiceAccountTokenMaxBytes = 16384;

}  // namespace registrysession
