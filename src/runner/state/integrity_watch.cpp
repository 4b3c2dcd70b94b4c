#include "runner/state/integrity_watch.h"

#include "logging/logger.h"

namespace runner::state {

std::shared_ptr<IntegrityWatch> IntegrityWatch::start(const base::Context& ctx, std::shared_ptr<const Store> store) {
  std::shared_ptr<IntegrityWatch> watch(new IntegrityWatch(ctx));
  watch->thread_ = std::thread([raw = watch.get(), store = std::move(store)] { raw->run(store); });
  return watch;
}

IntegrityWatch::IntegrityWatch(const base::Context& ctx) : ctx_(base::Context::withCancel(ctx)) {}

IntegrityWatch::~IntegrityWatch() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

void IntegrityWatch::run(const std::shared_ptr<const Store>& store) {
  auto found = store->findDamage(ctx_);
  if (!found) {
    if (!ctx_.done()) {
      logging::logf(logging::Level::Warn, "runner state database check failed: %s", found.error().text());
    }
    return;
  }
  if (!*found) return;
  std::lock_guard lock(mu_);
  damage_ = **found;
  if (onDamage_) onDamage_(*damage_);
}

std::optional<base::Error> IntegrityWatch::damage() const {
  std::lock_guard lock(mu_);
  return damage_;
}

void IntegrityWatch::onDamage(std::function<void(const base::Error&)> f) {
  std::lock_guard lock(mu_);
  onDamage_ = std::move(f);
  if (onDamage_ && damage_) onDamage_(*damage_);
}

}  // namespace runner::state
