// The builder's private wheels: every wheel that the source's `uv.lock`
// names from the local registry "wheels" is fetched from the platform's blob
// feed (project/file below the feed's base URL, a bearer token for Azure
// Storage) into the source's `wheels` directory, where the Python build
// template copies it from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "runner/environmentbuild/collaborators.h"
#include "runner/environmentbuild/feed_identity.h"

namespace runner::environmentbuild {

// The Azure Storage resource's scope, asked once per provisioning.
inline constexpr std::string_view kStorageTokenScope = "https://storage.azure.com/.default";
inline constexpr std::string_view kStorageServiceVersion = "2021-08-06";
inline constexpr int64_t kMaxWheelBytes = 268435456;
inline constexpr size_t kMaxLockBytes = 8388608;

class AzureFeedPackageProvisioner final : public EnvironmentBuildPackageProvisioner {
 public:
  // Places every local-registry wheel of sourcePath/uv.lock, under the
  // lock's file name and with mode 0400, in sourcePath/wheels (created with
  // mode 0700 whenever the lock exists). Without a lock nothing happens; a
  // lock without such wheels asks for no token. Wheels are fetched one after
  // another with one token; the first failure ends the call and earlier
  // wheels stay. A wheel reaches its name only whole (through a temporary
  // ".wheel-" file that never stays behind) and, where the lock pins a
  // SHA-256, only with those bytes. Neither the lock, the directory nor a
  // wheel is ever reached through a link in the source tree.
  //
  // Every error is coded "package_authority_unavailable" with one summary:
  // "repository lock file could not be read" (also a lock over 8 MiB or a
  // link), "repository lock file declares an unusable private wheel" (the
  // errors of parseLocalRegistryWheels), "private wheel directory could not
  // be created" (also a `wheels` that is a link or no directory), "private
  // package feed authority could not be obtained", "private package feed is
  // unreachable", "private wheel could not be read from the feed" (cause
  // "feed answered <status> for <file>"), "private wheel could not be
  // written", "private wheel could not be stored", "private wheel exceeds
  // the permitted size" (cause "<file> exceeded 268435456 bytes"), "private
  // wheel does not match the lock" (cause "<file> has sha256 <got>, the lock
  // pins <want>").
  base::Result<> ProvisionPackages(const base::Context& ctx, const std::string& sourcePath) override;

  // The configured URL, trimmed, less one trailing "/".
  const std::string& feedBaseURL() const { return feedBaseURL_; }

 private:
  friend base::Result<std::shared_ptr<AzureFeedPackageProvisioner>> NewAzureFeedPackageProvisioner(
      std::string_view, std::shared_ptr<AzureScopedTokenSource>, std::optional<base::http::Client>);
  AzureFeedPackageProvisioner(std::string feedBaseURL, std::shared_ptr<AzureScopedTokenSource> tokens,
                              base::http::Client client);

  std::string feedBaseURL_;
  std::shared_ptr<AzureScopedTokenSource> tokens_;
  base::http::Client client_;
};

// Errors (plain): "package feed URL and token source are required" (a blank
// URL or no source), "package feed URL must be an absolute https URL". The
// client's options are kept with the answer bound raised to one wheel;
// without a client: no time limit (the caller's context bounds each call),
// no redirects followed.
[[nodiscard]] base::Result<std::shared_ptr<AzureFeedPackageProvisioner>> NewAzureFeedPackageProvisioner(
    std::string_view feedURL, std::shared_ptr<AzureScopedTokenSource> tokens,
    std::optional<base::http::Client> client = std::nullopt);

}  // namespace runner::environmentbuild
