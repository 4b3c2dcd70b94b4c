/*
 * Holds one mutex across both the lazy construction and the token request, so concurrent first
 * callers cannot build two sources.
 */
#include "runner/environmentbuild/feed_identity.h"

namespace runner::environmentbuild {

base::Result<std::string> LazyWorkloadIdentity::ScopedToken(const base::Context& ctx, std::string_view scope) {
  std::lock_guard lock(mu_);
  if (!source_) source_ = TRY(registrysession::WorkloadIdentityTokenSource::create(platform_));
  return source_->scopedToken(ctx, scope);
}

}  // namespace runner::environmentbuild
