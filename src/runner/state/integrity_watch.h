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
  // After this many passes in a row gave way, the check is stalled: it is
  // logged at WARN and noted for `runner status` until a pass ends.
  int stalledAfter = 3;
};

// A check that keeps giving way to the write-ahead log, as noted beside the
// database (Store::integrityStallPath) for `runner status`.
struct IntegrityStall {
  int64_t gaveWayInARow = 0;
  base::SystemTime since = kZeroTime;  // the first of them

  static constexpr auto kFields =
      std::make_tuple(base::json::field("gave_way_in_a_row", &IntegrityStall::gaveWayInARow),
                      base::json::field("since", &IntegrityStall::since));
};

// The stall noted beside store's database; nullopt when none is. Fails with
// "read integrity check stall <path>: <cause>".
[[nodiscard]] base::Result<std::optional<IntegrityStall>> integrityStall(const Store& store);

// Thread-safe.
class IntegrityWatch {
 public:
  // Starts the check of store on a thread of its own; ctx's end stops it.
  // A check that fails for another reason than damage is logged at WARN
  // and tried again after recheckAfter, as a pass is. Each pass, a pass
  // that gave way to the write-ahead log, and a stop midway, is logged at
  // DEBUG (a failed start's few lines stay as they were) with what it read
  // and its CPU time; passes that gave way stalledAfter times in a row are
  // logged at WARN and noted (integrityStall) until a pass ends.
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
  void noteGaveWay(const Store& store, const IntegrityCheckCost& cost);
  void noteEnded(const Store& store);

  base::Context ctx_;
  IntegrityWatchOptions options_;
  mutable std::mutex mu_;
  std::optional<base::Error> damage_;
  std::function<void(const base::Error&)> onDamage_;
  int64_t gaveWayInARow_ = 0;  // the checking thread's
  base::SystemTime gaveWaySince_ = kZeroTime;
  std::thread thread_;
};

}  // namespace runner::state
