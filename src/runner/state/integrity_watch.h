// The state database's integrity check, run beside a serve instead of
// before it: on a large file it reads for seconds, and no claim waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "runner/state/store.h"

namespace runner::state {

struct IntegrityWatchOptions {
  // Of one core: the check pauses between slices of its reads to stay under
  // it (bench/integrity_check_bench measures what a gigabyte costs).
  double cpuShare = 0.05;
  // A file that passed is checked again this long after.
  std::chrono::nanoseconds recheckAfter = std::chrono::hours(24);
  // A pass holds one snapshot of the file, past which no checkpoint goes:
  // once the write-ahead log grew by walBound beside it, it gives way, so
  // the log can be checkpointed and begun again, and starts over after
  // retryAfter.
  int64_t walBound = int64_t{64} << 20;
  std::chrono::nanoseconds retryAfter = std::chrono::minutes(1);
};

// Thread-safe.
class IntegrityWatch {
 public:
  // Starts the check of store on a thread of its own; ctx's end stops it.
  // A check that fails for another reason than damage is logged at WARN
  // and tried again after recheckAfter, as a pass is. Each pass, a pass
  // that gave way to the write-ahead log, and a stop midway, is logged at
  // DEBUG (a failed start's few lines stay as they were) with what it read
  // and its CPU time.
  static std::shared_ptr<IntegrityWatch> start(const base::Context& ctx, std::shared_ptr<const Store> store,
                                               IntegrityWatchOptions options = {});

  IntegrityWatch(const IntegrityWatch&) = delete;
  IntegrityWatch& operator=(const IntegrityWatch&) = delete;
  // Stops the check, within one slice of its reads, and waits for it.
  ~IntegrityWatch();

  // The damage found (Store::findDamage), once found.
  std::optional<base::Error> damage() const;
  // Calls f once with the damage: at once when found already, otherwise on
  // the checking thread when found. A later call replaces f; nullptr
  // removes it and returns only after a call of f under way has ended.
  // f runs under the watch's lock, so it must not call the watch.
  void onDamage(std::function<void(const base::Error&)> f);

 private:
  IntegrityWatch(const base::Context& ctx, IntegrityWatchOptions options);
  void run(const std::shared_ptr<const Store>& store);
  // One pass; how long until the next, none when the watch ends.
  std::optional<std::chrono::nanoseconds> check(const Store& store);

  base::Context ctx_;
  IntegrityWatchOptions options_;
  mutable std::mutex mu_;
  std::optional<base::Error> damage_;
  std::function<void(const base::Error&)> onDamage_;
  std::thread thread_;
};

}  // namespace runner::state
