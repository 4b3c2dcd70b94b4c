// The state database's integrity check, run beside a serve instead of
// before it: on a large file it reads for seconds, and no claim waits for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "runner/state/store.h"

namespace runner::state {

// Thread-safe.
class IntegrityWatch {
 public:
  // Starts the check of store on a thread of its own; ctx's end stops it.
  // A check that fails for another reason than damage is logged at WARN.
  static std::shared_ptr<IntegrityWatch> start(const base::Context& ctx, std::shared_ptr<const Store> store);

  IntegrityWatch(const IntegrityWatch&) = delete;
  IntegrityWatch& operator=(const IntegrityWatch&) = delete;
  // Stops the check and waits for it.
  ~IntegrityWatch();

  // The damage found (Store::findDamage), once found.
  std::optional<base::Error> damage() const;
  // Calls f once with the damage: at once when found already, otherwise on
  // the checking thread when found. A later call replaces f; nullptr
  // removes it and returns only after a call of f under way has ended.
  // f runs under the watch's lock, so it must not call the watch.
  void onDamage(std::function<void(const base::Error&)> f);

 private:
  explicit IntegrityWatch(const base::Context& ctx);
  void run(const std::shared_ptr<const Store>& store);

  base::Context ctx_;
  mutable std::mutex mu_;
  std::optional<base::Error> damage_;
  std::function<void(const base::Error&)> onDamage_;
  std::thread thread_;
};

}  // namespace runner::state
