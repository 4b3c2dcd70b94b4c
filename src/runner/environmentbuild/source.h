// The build's exact source: a read-only repository credential leased from
// the control plane, exactly one commit fetched and checked out detached in a
// private directory, the repository profile checked against the build, and
// no Git metadata left behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "runner/controlplane/workers.h"
#include "runner/environmentbuild/collaborators.h"
#include "runner/repositories/remote_git.h"
#include "runnerprotocol/repository_credential.h"

namespace runner::environmentbuild {

// The process variables the source fetch passes to Git beyond the remote-Git
// allow-list: Git's own trust settings and the catch-all proxy, which the
// builder's deployment sets for its Git alone.
inline const std::vector<std::string> kSourceGitVariables = {"GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "ALL_PROXY",
                                                             "all_proxy"};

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
  // Every Git command runs through repositories::runDeliveryGit; an empty
  // resolver means repositories::providerRepositoryRemote.
  explicit GitCLIEnvironmentBuildSourceTransport(repositories::RemoteResolver resolver = {});
  base::Result<EnvironmentBuildSource> MaterializeEnvironmentSource(
      const base::Context& ctx, const std::string& root, const runnerprotocol::EnvironmentBuild& build,
      runnerprotocol::EnvironmentBuildRepositoryCredential credential) override;

 private:
  repositories::RemoteResolver resolver_;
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

 private:
  EnvironmentBuildSourceAcquirer() = default;
  std::shared_ptr<controlplane::EnvironmentRepositoryCredentialControl> control_;
  std::string root_;
  std::shared_ptr<EnvironmentBuildSourceTransport> transport_;
};

}  // namespace runner::environmentbuild
