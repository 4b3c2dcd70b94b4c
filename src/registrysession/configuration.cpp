/*
 * Reads the Azure identity from the environment and checks it and the token files. Reading only
 * normalises and cannot fail; each check is a separate call, so a caller can put its own checks
 * between them. A token file is handled in two steps: validateProjectedTokenPath judges where the
 * path leads, and readToken later judges the content.
 */
#include "registrysession/configuration.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "base/files.h"
#include "base/path.h"
#include "base/pattern.h"
#include "base/strings.h"

namespace registrysession {
namespace {

// Lower case only, which relies on readAzureIdentity having lowered the identifiers.
inline constinit const base::Pattern kIdentifierPattern{
    "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};

// Every symbolic link of path resolved; nullopt when that fails.
std::optional<std::string> resolve(const std::string& path) {
  // Given no buffer, realpath allocates the result with malloc, so it must be released with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Purely textual, so both paths must already be resolved. From "/a", "/a/b" gives "b" and is
// inside, "/c" gives "../c" and escapes, and the root itself gives "." and counts as escaping. The
// slash in "../" matters: a name such as "..data" is inside.
bool escapes(const std::string& root, const std::string& target) {
  auto relative = base::filepath::rel(root, target);
  if (!relative) return true;
  return *relative == "." || *relative == ".." || relative->starts_with("../");
}

}  // namespace

const base::Error& configurationInvalid() {
  // Built on first use, so it does not depend on the order in which globals are initialised.
  static const base::Error sentinel("registry session configuration invalid");
  return sentinel;
}

base::Error configurationError(std::string_view message) {
  return base::Error::wrap(configurationInvalid().text() + ": " + std::string(message), {configurationInvalid()});
}

AzureIdentity readAzureIdentity() {
  AzureIdentity identity{
      .clientID = base::toLowerUnicode(base::trimmedEnvironment("AZURE_CLIENT_ID")),
      .tenantID = base::toLowerUnicode(base::trimmedEnvironment("AZURE_TENANT_ID")),
      .federatedTokenPath = base::trimmedEnvironment("AZURE_FEDERATED_TOKEN_FILE"),
      .authorityHost = base::trimmedEnvironment("AZURE_AUTHORITY_HOST"),
  };
  while (identity.authorityHost.ends_with('/')) identity.authorityHost.pop_back();
  return identity;
}

base::Result<> checkAuthorityHost(const AzureIdentity& identity) {
  // The whole text is compared, case included, so an added port or path is refused.
  if (identity.authorityHost.empty() || identity.authorityHost == "https://" + std::string(kPublicAuthorityHost)) {
    return {};
  }
  return base::fail(configurationError("Azure authority host is not trusted"));
}

base::Result<> checkIdentifiers(const AzureIdentity& identity) {
  if (kIdentifierPattern.matches(identity.clientID) && kIdentifierPattern.matches(identity.tenantID)) return {};
  return base::fail(configurationError("Azure workload identity is invalid"));
}

base::Result<> validateProjectedTokenPath(const std::string& root, const std::string& path) {
  // Checked on the text before the file system is touched. The added "/" stops "/tokens-old/x"
  // from passing for the root "/tokens"; a root must therefore be given without a trailing slash.
  if (path.empty() || path != base::filepath::clean(path) || !base::filepath::isAbs(path) ||
      !path.starts_with(root + "/")) {
    return base::fail(configurationError("Azure federated token path is invalid"));
  }
  // The root is resolved as well: where "/var/run" is a link to "/run", a resolved path would
  // otherwise never lie under it.
  const auto resolvedRoot = resolve(root);
  if (!resolvedRoot) return base::fail(configurationError("Azure federated token root is unavailable"));
  const auto resolvedPath = resolve(path);
  if (!resolvedPath) return base::fail(configurationError("Azure federated token is unavailable"));
  if (escapes(*resolvedRoot, *resolvedPath)) {
    return base::fail(configurationError("Azure federated token path escapes its projection"));
  }
  struct stat st {};
  // The test for less than 1 comes before the cast, so no negative size is converted to size_t.
  if (::stat(resolvedPath->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<size_t>(st.st_size) > kFederatedTokenMaxBytes) {
    return base::fail(configurationError("Azure federated token is unavailable"));
  }
  return {};
}

base::Result<std::string> readToken(const std::string& path, std::string_view label, size_t maxBytes) {
  // The limit applies to the raw file, so white space trimmed afterwards counts towards it.
  auto content = base::readRegularFile(path, maxBytes);
  if (!content || content->empty()) return base::fail(configurationError(std::string(label) + " is unavailable"));
  // A view into content, so the return must copy it.
  const std::string_view token = base::trimSpace(*content);
  if (!isValidToken(token)) return base::fail(configurationError(std::string(label) + " is invalid"));
  return std::string(token);
}

bool isValidToken(std::string_view token) {
  if (token.size() < 20 || token.size() > kFederatedTokenMaxBytes) return false;
  for (const char c : token) {
    // Bytes above 127 fail whether char is signed or not: they are either negative or greater than
    // "~". Spaces and line breaks fail too, so a token cannot break up a header line.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace registrysession
