// The build's exact source: a read-only repository credential leased from
// the control plane, exactly one commit fetched and checked out detached in a
// private directory, the repository profile checked against the build, and
// no Git metadata left behind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "runner/controlplane/workers.h"
#include "runner/environmentbuild/collaborators.h"
#include "runnerprotocol/repository_credential.h"

namespace runner::environmentbuild {

// What Git's askpass answers for a command that reaches a remote.
struct GitRemoteCredential {
  std::string username;
  std::string token;
  std::string host;  // the remote's host; prompts about any other get no token
};

// Runs one Git command in dir the way every remote-reaching command runs:
// a sealed environment, no prompts, hooks and configuration off, bounded
// output, and the credential only through the askpass hook. Returns the
// trimmed output. The trusted delivery transport provides the production
// one; hardenedGit() is this folder's own.
using DeliveryGitRunner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
    const std::optional<GitRemoteCredential>& credential)>;
DeliveryGitRunner hardenedGit();

// (provider, repository) to a remote URL.
using RemoteResolver = std::function<base::Result<std::string>(const std::string& provider,
                                                               const std::string& repository)>;
// "github" and owner/name give "https://github.com/owner/name.git".
base::Result<std::string> providerRepositoryRemote(const std::string& provider, const std::string& repository);

class EnvironmentBuildSourceTransport {
 public:
  virtual ~EnvironmentBuildSourceTransport() = default;
  // The credential has been validated; the transport clears its copy of the
  // token after the fetch.
  [[nodiscard]] virtual base::Result<EnvironmentBuildSource> MaterializeEnvironmentSource(
      const base::Context& ctx, const std::string& root, const runnerprotocol::EnvironmentBuild& build,
      runnerprotocol::EnvironmentBuildRepositoryCredential credential) = 0;
};

class GitCLIEnvironmentBuildSourceTransport final : public EnvironmentBuildSourceTransport {
 public:
  // Empty arguments take providerRepositoryRemote and hardenedGit().
  explicit GitCLIEnvironmentBuildSourceTransport(RemoteResolver resolver = {}, DeliveryGitRunner git = {});
  base::Result<EnvironmentBuildSource> MaterializeEnvironmentSource(
      const base::Context& ctx, const std::string& root, const runnerprotocol::EnvironmentBuild& build,
      runnerprotocol::EnvironmentBuildRepositoryCredential credential) override;

 private:
  RemoteResolver resolver_;
  DeliveryGitRunner git_;
};

class EnvironmentBuildSourceAcquirer {
 public:
  // Errors, plain: "environment source control and private root are
  // required", "environment source private root is invalid", "... could not
  // be created", "... could not be secured", "... is unavailable".
  [[nodiscard]] static base::Result<std::shared_ptr<EnvironmentBuildSourceAcquirer>> create(
      std::shared_ptr<controlplane::EnvironmentRepositoryCredentialControl> control, const std::string& root,
      std::shared_ptr<EnvironmentBuildSourceTransport> transport = nullptr);

  // Coded git_source_unavailable (credential, Git, paths) or build_failed
  // (the profile file).
  [[nodiscard]] base::Result<EnvironmentBuildSource> Acquire(const base::Context& ctx,
                                                             const runnerprotocol::EnvironmentBuild& build);
  // Removes <root>/<build uuid>; plain "environment source cleanup target is
  // invalid" for a target outside the root or the root itself.
  [[nodiscard]] base::Result<> Cleanup(const runnerprotocol::EnvironmentBuild& build);

  const std::string& root() const { return root_; }

 private:
  EnvironmentBuildSourceAcquirer() = default;
  std::shared_ptr<controlplane::EnvironmentRepositoryCredentialControl> control_;
  std::string root_;
  std::shared_ptr<EnvironmentBuildSourceTransport> transport_;
};

}  // namespace runner::environmentbuild
