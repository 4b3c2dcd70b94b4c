/*
 * Runs a store's damage check over and over on one background thread: run calls check, which
 * returns the wait before the next pass, or nothing to end the loop. Found damage ends it for good
 * and is handed over under mu_, to a callback set earlier or later. The count of passes that gave
 * way is touched by the checking thread alone, so it takes no lock. Past a limit that count goes
 * into a file beside the database, which integrityStall reads back without needing a watch.
 */
#include "runner/state/integrity_watch.h"

#include <unistd.h>

#include <cerrno>

#include "base/duration.h"
#include "base/files.h"
#include "base/oserror.h"
#include "logging/logger.h"

namespace runner::state {

namespace {

// The cast comes before the division to keep the fraction: 1572864 bytes give 1.5.
double mebibytes(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::shared_ptr<IntegrityWatch> IntegrityWatch::start(const base::Context& ctx, std::shared_ptr<const Store> store,
                                                      IntegrityWatchOptions options) {
  std::shared_ptr<IntegrityWatch> watch(new IntegrityWatch(ctx, options));
  // The thread holds a plain pointer: a shared one would keep the watch alive from its own loop,
  // and the destructor that stops the loop would not run.
  watch->thread_ = std::thread([raw = watch.get(), store = std::move(store)] { raw->run(store); });
  return watch;
}

IntegrityWatch::IntegrityWatch(const base::Context& ctx, IntegrityWatchOptions options)
    : ctx_(base::Context::withCancel(ctx)), options_(options) {}

IntegrityWatch::~IntegrityWatch() {
  // Cancelled before the join, which would otherwise wait out a sleep of up to recheckAfter. The
  // last reference must not be dropped on the checking thread, which would then join itself.
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

void IntegrityWatch::run(const std::shared_ptr<const Store>& store) {
  while (const auto next = check(*store)) {
    if (!ctx_.sleep(*next)) return;
  }
}

std::optional<std::chrono::nanoseconds> IntegrityWatch::check(const Store& store) {
  const auto started = std::chrono::steady_clock::now();
  IntegrityCheckCost cost;
  auto found = store.findDamage(ctx_, {.cpuShare = options_.cpuShare, .walBound = options_.walBound}, &cost);
  const double elapsed = seconds(std::chrono::steady_clock::now() - started);
  if (!found) {
    // Asked before the error is looked at, so a shutdown is not logged as a failed check.
    if (ctx_.done()) {
      logging::logf(logging::Level::Debug,
                    "runner state database check stopped after reading %.1f MiB in %.1f s with %.2f s of CPU",
                    mebibytes(cost.bytesRead), elapsed, seconds(cost.cpu));
      return std::nullopt;
    }
    if (base::is(found.error(), checkGaveWay())) {
      logging::logf(logging::Level::Debug,
                    "runner state database check gave way once the write-ahead log grew by %.1f MiB beside it, "
                    "after reading %.1f MiB in %.1f s with %.2f s of CPU; it starts again in %s",
                    mebibytes(cost.walGrowth), mebibytes(cost.bytesRead), elapsed, seconds(cost.cpu),
                    base::formatDuration(options_.retryAfter));
      noteGaveWay(store, cost);
      return options_.retryAfter;
    }
    // A failure leaves the stall count as it was: two passes that gave way, a failure and a third
    // that gave way still reach 3.
    logging::logf(logging::Level::Warn, "runner state database check failed: %s", found.error().text());
    return options_.recheckAfter;
  }
  if (!*found) {
    noteEnded(store);
    logging::logf(logging::Level::Debug,
                  "runner state database check passed: read %.1f MiB in %.1f s with %.2f s of CPU "
                  "(paced to %.0f%% of one core); next check in %.0f h",
                  mebibytes(cost.bytesRead), elapsed, seconds(cost.cpu), options_.cpuShare * 100,
                  seconds(options_.recheckAfter) / 3600);
    return options_.recheckAfter;
  }
  noteEnded(store);
  // Held across both the store and the call: an onDamage on another thread comes wholly before,
  // and f is called here, or wholly after, and calls f itself.
  std::lock_guard lock(mu_);
  damage_ = **found;
  if (onDamage_) onDamage_(*damage_);
  return std::nullopt;
}

// A steady writer can keep every pass from ending: said once at WARN, and
// noted where `runner status` reads it, rather than only at DEBUG.
void IntegrityWatch::noteGaveWay(const Store& store, const IntegrityCheckCost& cost) {
  if (gaveWayInARow_++ == 0) {
    gaveWaySince_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // With stalledAfter at 3, two passes return here, the third writes the note and warns, and later
  // ones only refresh the note's count.
  if (gaveWayInARow_ < options_.stalledAfter) return;
  // Noted before it is said, so that whoever reads the line finds the note.
  const auto written = [&]() -> base::Result<> {
    const std::string json = TRY(base::json::encode(IntegrityStall{gaveWayInARow_, gaveWaySince_}));
    return base::atomicPrivateWrite(store.integrityStallPath(), json);
  }();
  if (!written) {
    logging::logf(logging::Level::Warn, "runner cannot note the stalled state database check: %s",
                  written.error().text());
  }
  if (gaveWayInARow_ == options_.stalledAfter) {
    logging::logf(logging::Level::Warn,
                  "runner state database check has given way to the write-ahead log %d times in a row (the last "
                  "once it grew by %.1f MiB); it keeps starting again every %s but does not end while writes go on",
                  gaveWayInARow_, mebibytes(cost.walGrowth), base::formatDuration(options_.retryAfter));
  }
}

// A note left by an earlier serve goes too.
void IntegrityWatch::noteEnded(const Store& store) {
  gaveWayInARow_ = 0;
  // A missing note is the usual case, not a failure.
  if (::unlink(store.integrityStallPath().c_str()) != 0 && errno != ENOENT) {
    logging::logf(logging::Level::Warn, "runner cannot remove the note of a stalled state database check: %s",
                  base::pathError("remove", store.integrityStallPath(), errno).text());
  }
}

base::Result<std::optional<IntegrityStall>> integrityStall(const Store& store) {
  const std::string path = store.integrityStallPath();
  return base::wrap("read integrity check stall " + path, [&]() -> base::Result<std::optional<IntegrityStall>> {
    auto bytes = base::readRegularFile(path, 4096);
    // No file means no stall, kept apart from a note that cannot be read.
    if (!bytes && base::isNotExist(bytes.error())) return std::optional<IntegrityStall>();
    if (!bytes) return base::fail(bytes.error());
    return std::optional<IntegrityStall>(TRY(base::json::decodeLenient<IntegrityStall>(*bytes)));
  });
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
