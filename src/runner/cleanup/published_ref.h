// The published work branch on the provider as the delivery clean-up sees
// it: read back, and deleted only at an exact object id, through the
// repository's delivery remote with a leased credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/repositories/remote_git.h"
#include "runner/state/store.h"

namespace runner::cleanup {

class PublishedRefTransport {
 public:
  virtual ~PublishedRefTransport() = default;
  // The lower-case object id ref holds on the repository's delivery remote,
  // or nullopt when the remote has no such ref.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> ReadRef(
      const base::Context& ctx, const state::Repository& repository, std::string_view ref,
      const repositories::RemoteCredential& credential) = 0;
  // Deletes ref on the delivery remote only while it holds expectedOID (a
  // push with a lease). The caller reads back to learn the outcome.
  [[nodiscard]] virtual base::Result<> DeleteExact(const base::Context& ctx, const state::Repository& repository,
                                                   std::string_view ref, std::string_view expectedOID,
                                                   const repositories::RemoteCredential& credential) = 0;
};

// The transport over the `git` program (runRemoteGit): `ls-remote` and
// `push --porcelain --force-with-lease=<ref>:<oid> <remote> :<ref>`.
class GitCLIPublishedRefTransport final : public PublishedRefTransport {
 public:
  base::Result<std::optional<std::string>> ReadRef(const base::Context& ctx, const state::Repository& repository,
                                                   std::string_view ref,
                                                   const repositories::RemoteCredential& credential) override;
  base::Result<> DeleteExact(const base::Context& ctx, const state::Repository& repository, std::string_view ref,
                             std::string_view expectedOID, const repositories::RemoteCredential& credential) override;
};

}  // namespace runner::cleanup
