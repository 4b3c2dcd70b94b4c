// The hosted repository acquirer: for each claimed assignment it leases a
// read-only credential for exactly that assignment, has the transport bring
// the private clone under the acquisition root to the assignment's commits,
// and registers the clone with its delivery binding.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time_source.h"
#include "runner/acquisition/transport.h"
#include "runner/controlplane/workers.h"
#include "runner/interfaces/collaborators.h"
#include "runner/repositories/registry.h"

namespace runner::acquisition {

class RepositoryAcquirer final : public runner::interfaces::RepositorySource {
 public:
  // root must be an existing directory inside the registry's allowed roots;
  // it is kept canonical. A null transport is the command-line Git one.
  // The leased credential's expiry is checked against time's wall time.
  // Errors: "repository acquisition control plane and registry are
  // required", "repository acquisition root is unavailable or not allowed".
  [[nodiscard]] static base::Result<std::shared_ptr<RepositoryAcquirer>> create(
      std::shared_ptr<controlplane::RepositoryAcquisitionControlPlane> control,
      std::shared_ptr<repositories::Registry> registry, std::string_view root,
      std::shared_ptr<RepositoryAcquisitionTransport> transport = nullptr,
      std::shared_ptr<const base::TimeSource> time = base::realTime());

  // Validation happens before the lock; everything after it under the lock.
  base::Result<state::Repository> Ensure(const base::Context& ctx,
                                         const runnerprotocol::Assignment& assignment) override;

 private:
  RepositoryAcquirer() = default;
  base::Result<state::Repository> acquire(const base::Context& ctx, const runnerprotocol::Assignment& assignment);

  std::shared_ptr<controlplane::RepositoryAcquisitionControlPlane> control_;
  std::shared_ptr<repositories::Registry> registry_;
  std::string root_;
  std::shared_ptr<RepositoryAcquisitionTransport> transport_;
  std::mutex mu_;
  std::shared_ptr<const base::TimeSource> time_;
};

}  // namespace runner::acquisition
