// Azure AD tokens for the private package feed: the one-operation source the
// provisioner asks, and the workload identity that is read from the pod only
// when a build first needs a token.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "registrysession/configuration.h"
#include "registrysession/workload_identity.h"

namespace runner::environmentbuild {

class AzureScopedTokenSource {
 public:
  virtual ~AzureScopedTokenSource() = default;
  // An access token for scope.
  [[nodiscard]] virtual base::Result<std::string> ScopedToken(const base::Context& ctx, std::string_view scope) = 0;
};

// Builds its workload identity token source on the first call and keeps it
// for the rest of the process; a failed construction is returned unchanged
// (a configuration error of registrysession) and tried again on the next
// call. Callers are serialised, the token exchange included.
class LazyWorkloadIdentity final : public AzureScopedTokenSource {
 public:
  explicit LazyWorkloadIdentity(registrysession::Platform platform = {}) : platform_(std::move(platform)) {}

  base::Result<std::string> ScopedToken(const base::Context& ctx, std::string_view scope) override;

 private:
  std::mutex mu_;
  registrysession::Platform platform_;
  std::optional<registrysession::WorkloadIdentityTokenSource> source_;
};

}  // namespace runner::environmentbuild
