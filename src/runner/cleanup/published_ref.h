// The published work branch on the provider as the delivery clean-up sees
// it: read back, and deleted only at an exact object id, with a leased
// credential for the provider's repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/repositories/remote_git.h"

namespace runner::cleanup {

// Where and as whom: the provider's repository (owner/name) and what Git
// answers its prompts with.
struct PushCredential {
  std::string provider;
  std::string repository;
  repositories::RemoteCredential remote;
};

class PublishedRefTransport {
 public:
  virtual ~PublishedRefTransport() = default;
  // The lower-case object id ref holds at the provider's repository, or
  // nullopt when it has no such ref. dir is the registered repository.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> ReadRef(const base::Context& ctx, std::string_view dir,
                                                                         std::string_view ref,
                                                                         const PushCredential& credential) = 0;
  // Deletes ref at the provider only while it holds expectedOID (a push with
  // a lease). The caller reads back to learn the outcome.
  [[nodiscard]] virtual base::Result<> DeleteExact(const base::Context& ctx, std::string_view dir, std::string_view ref,
                                                   std::string_view expectedOID, const PushCredential& credential) = 0;
};

// The trusted delivery transport's ReadRef and DeleteExact: the commands
// run in a private repository of the runner's own (dir lends only its
// objects, never its configuration), the token is answered only for the
// provider's host, redirects are off, the readback must be exactly one
// line and the deletion passes the branch-ref check first. Errors: those of
// delivery::GitCLIDeliveryTransport.
class GitCLIPublishedRefTransport final : public PublishedRefTransport {
 public:
  // Unset: repositories::providerRepositoryRemote.
  repositories::RemoteResolver remoteResolver;

  base::Result<std::optional<std::string>> ReadRef(const base::Context& ctx, std::string_view dir, std::string_view ref,
                                                   const PushCredential& credential) override;
  base::Result<> DeleteExact(const base::Context& ctx, std::string_view dir, std::string_view ref,
                             std::string_view expectedOID, const PushCredential& credential) override;
};

}  // namespace runner::cleanup
