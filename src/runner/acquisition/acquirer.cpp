/*
 * Gives a claimed assignment its registered repository, either one that the registry already knows
 * or a clone made now. Ensure validates the assignment and takes the lock, and acquire then runs
 * lease, credential check, materialisation and registration in that order. A failed step ends the
 * run, so the registry is only told of a clone that the transport has finished.
 */
#include "runner/acquisition/acquirer.h"

#include <cctype>

#include "base/strings.h"
#include "base/secrets.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"

namespace runner::acquisition {
namespace {

namespace rp = runnerprotocol;

// The same lease input is sent to the control plane and later given to the credential's Validate,
// so the answer is checked against what was asked for.
rp::GitRepositoryCredentialLeaseInput leaseFor(const rp::Assignment& a) {
  return {.organization_uuid = a.organization_uuid,
          .runner_execution_uuid = a.runner_execution_uuid,
          .runner_instance_uuid = a.runner_instance_uuid,
          .workspace_lease_uuid = a.workspace_lease_uuid,
          .repository_uuid = a.repository_uuid};
}

}  // namespace

base::Result<std::shared_ptr<RepositoryAcquirer>> RepositoryAcquirer::create(
    std::shared_ptr<controlplane::RepositoryAcquisitionControlPlane> control,
    std::shared_ptr<repositories::Registry> registry, std::string_view root,
    std::shared_ptr<RepositoryAcquisitionTransport> transport, std::shared_ptr<const base::TimeSource> time) {
  if (!control || !registry) return base::fail("repository acquisition control plane and registry are required");
  // The root is made canonical before the comparison, so a symbolic link is judged by the place it
  // leads to.
  auto canonical = repositories::canonicalExistingDir(root);
  if (!canonical || !repositories::insideRoots(*canonical, registry->allowedRoots())) {
    return base::fail("repository acquisition root is unavailable or not allowed");
  }
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<RepositoryAcquirer> acquirer(new RepositoryAcquirer());
  acquirer->control_ = std::move(control);
  acquirer->registry_ = std::move(registry);
  acquirer->root_ = std::move(*canonical);
  acquirer->transport_ = transport ? std::move(transport) : std::make_shared<GitCLIRepositoryAcquisitionTransport>();
  acquirer->time_ = time ? std::move(time) : base::realTime();
  return acquirer;
}

base::Result<state::Repository> RepositoryAcquirer::Ensure(const base::Context& ctx, const rp::Assignment& assignment) {
  if (auto valid = assignment.Validate(); !valid) {
    return base::fail(
        newDiagnostic("repository_acquisition_invalid", "repository acquisition assignment is invalid", valid.error()));
  }
  // The lock is held through the credential request, the fetch and the registration. Calls on one
  // acquirer therefore run one after another, and a slow fetch delays the next assignment.
  const std::lock_guard lock(mu_);
  if (assignment.provisioning_mode == "resume") {
    // A failed lookup is not reported: its error is dropped and a resumed assignment goes on to a
    // full acquisition.
    if (auto registered = registry_->resolve(ctx, assignment.repository_uuid)) return registered;
  }
  return acquire(ctx, assignment);
}

base::Result<state::Repository> RepositoryAcquirer::acquire(const base::Context& ctx,
                                                            const rp::Assignment& assignment) {
  const auto lease = leaseFor(assignment);
  auto leased = control_->IssueRepositoryCredential(ctx, lease);
  if (!leased) {
    return base::fail(newDiagnostic("repository_credential_unavailable",
                                    "read-only repository credential could not be issued", leased.error()));
  }
  rp::GitRepositoryCredential credential = std::move(*leased);
  // The key is copied out first because the credential is moved into the transport below, while
  // registration still needs the key afterwards.
  const std::string bindingKey = credential.broker_binding_key;
  if (auto valid = credential.Validate(lease, time_->wall()); !valid) {
    // On this path the credential never reaches the transport, which otherwise wipes the token, so
    // it is wiped here.
    base::secrets::wipe(credential.token);
    return base::fail(newDiagnostic("repository_credential_contract_mismatch",
                                    "read-only repository credential failed validation", valid.error()));
  }
  auto acquired = transport_->Materialize(ctx, root_, assignment, std::move(credential));
  if (!acquired) return base::fail(acquired.error());
  auto registered =
      registry_->configureDelivery(ctx, assignment.repository_uuid, acquired->Path, bindingKey, acquired->RemoteName);
  if (!registered) {
    return base::fail(newDiagnostic("repository_acquisition_registry_failed",
                                    "acquired repository could not be registered", registered.error()));
  }
  // configureDelivery is not given these two results, so they are set on the returned record after
  // registration.
  registered->WorkHeadOID = acquired->WorkHeadOID;
  registered->HeadContainsBase = acquired->HeadContainsBase;
  return registered;
}

}  // namespace runner::acquisition
