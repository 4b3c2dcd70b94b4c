// The Git operations of trusted delivery: resolve a local commit, read one
// remote ref back, fetch one object, push one object and delete one ref
// under a compare-and-swap lease, over the one remote-Git transport
// (repositories/remote_git).
//
// With a credential the target is the provider's clone URL and the command
// runs in a private bare repository of the runner's own that borrows the
// repository's objects: nothing of the repository's configuration (URL
// rewrites, proxies, extra headers, TLS settings) applies, and the token is
// answered only for the provider's host.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "runner/repositories/remote_git.h"
#include "runnerprotocol/git_delivery.h"

namespace runner::delivery {

// What a read-back found: the ref's object id in lower case when it exists.
struct RemoteRef {
  std::string oid;
  bool exists = false;
};

class GitDeliveryTransport {
 public:
  virtual ~GitDeliveryTransport() = default;
  using Credential = runnerprotocol::GitDeliveryCredential;

  // Deletes ref at remote when it still names expected. ref must pass the
  // local branch-ref check and expected be an object id, else "trusted Git
  // deletion identity is invalid" before any remote contact.
  [[nodiscard]] virtual base::Result<> DeleteExact(const base::Context& ctx, const std::string& repository,
                                                   const std::string& remote, const std::string& ref,
                                                   const std::string& expected, const Credential* credential) = 0;
  // Fetches one object id or refspec into repository.
  [[nodiscard]] virtual base::Result<> FetchExact(const base::Context& ctx, const std::string& repository,
                                                  const std::string& remote, const std::string& object,
                                                  const Credential* credential) = 0;
  // Pushes source to ref; with a non-empty expected only while the remote
  // ref still names it, else under Git's fast-forward rule.
  [[nodiscard]] virtual base::Result<> PushExact(const base::Context& ctx, const std::string& repository,
                                                 const std::string& remote, const std::string& source,
                                                 const std::string& ref, const std::string& expected,
                                                 const Credential* credential) = 0;
  // The remote's ref, or {"" , false} when it has none. Errors: "git
  // readback returned more than one exact ref", "git readback returned an
  // invalid ref", and those of repositories::runDeliveryGit.
  [[nodiscard]] virtual base::Result<RemoteRef> ReadRef(const base::Context& ctx, const std::string& repository,
                                                        const std::string& remote, const std::string& ref,
                                                        const Credential* credential) = 0;
  // The trimmed output of `rev-parse --verify <ref>^{commit}`, unchanged.
  [[nodiscard]] virtual base::Result<std::string> ResolveLocal(const base::Context& ctx, const std::string& repository,
                                                               const std::string& ref) = 0;
};

// The Git command-line transport. providerBaseURL is where the provider's
// repositories live ("https://github.com"); tests point it at a fake, or
// give a resolver of their own.
class GitCLIDeliveryTransport : public GitDeliveryTransport {
 public:
  explicit GitCLIDeliveryTransport(std::string providerBaseURL = "https://github.com");
  explicit GitCLIDeliveryTransport(repositories::RemoteResolver resolver) : resolver_(std::move(resolver)) {}

  base::Result<> DeleteExact(const base::Context& ctx, const std::string& repository, const std::string& remote,
                             const std::string& ref, const std::string& expected,
                             const Credential* credential) override;
  base::Result<> FetchExact(const base::Context& ctx, const std::string& repository, const std::string& remote,
                            const std::string& object, const Credential* credential) override;
  base::Result<> PushExact(const base::Context& ctx, const std::string& repository, const std::string& remote,
                           const std::string& source, const std::string& ref, const std::string& expected,
                           const Credential* credential) override;
  base::Result<RemoteRef> ReadRef(const base::Context& ctx, const std::string& repository, const std::string& remote,
                                  const std::string& ref, const Credential* credential) override;
  base::Result<std::string> ResolveLocal(const base::Context& ctx, const std::string& repository,
                                         const std::string& ref) override;

 private:
  repositories::RemoteResolver resolver_;
};

}  // namespace runner::delivery
