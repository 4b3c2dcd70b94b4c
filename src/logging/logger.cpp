/*
 * Keeps the one logger state of the process and sends records through its current handler. A
 * record passes the quick test of mayLog, then the handler's own. Attaching a sink puts a fanout
 * over the base handler and a shipping one; flushing puts the base back. Those changes run under a
 * mutex, which logging threads never take because they read atomics.
 */
#include "logging/logger.h"

#include <atomic>
#include <mutex>

#include "logging/fanout_handler.h"
#include "logging/solvy_handler.h"
#include "solvy/sink.h"

namespace logging {
namespace {

struct Process {
  std::mutex mu;  // serialises Init, AttachSolvy and FlushSolvy
  bool initialized = false;
  std::shared_ptr<const Handler> base;
  // Looked up at every record, so a replacement takes effect at once.
  std::atomic<std::shared_ptr<const Handler>> current;
  std::atomic<std::shared_ptr<solvy::Sink>> sink;
  std::atomic<bool> shipping{false};

  // Members are initialised in the order of their declaration, so base is ready when current
  // copies it.
  Process() : base(std::make_shared<TextHandler>(standardErrorOutput())), current(base) {}
};

Process& process() {
  // Never destroyed: threads may log while the process exits.
  static Process* p = new Process;
  return *p;
}

void emit(Level level, std::string message, std::vector<Attr> attrs) {
  // This copy of the pointer keeps the handler alive until the record is handled, even if another
  // thread replaces current meanwhile.
  const auto handler = process().current.load();
  if (!handler->enabled(level)) return;
  handler->handle(Record{base::now(), level, std::move(message), std::move(attrs)});
}

}  // namespace

namespace detail {

// While shipping, INFO must pass even when the process level is higher: at ERROR an INFO record
// gets through for the sink, and the text handler turns it down.
bool mayLog(Level l) {
  return enabled(l) ||
         (process().shipping.load(std::memory_order_relaxed) && static_cast<int>(l) >= static_cast<int>(Level::Info));
}

void logMessage(Level level, std::string message) { emit(level, std::move(message), {}); }

}  // namespace detail

void Init(Output output) {
  Process& p = process();
  std::lock_guard lock(p.mu);
  setLevel(Level::Info);
  p.base = std::make_shared<TextHandler>(std::move(output));
  p.current.store(p.base);
  p.shipping.store(false);
  p.sink.store(nullptr);
  p.initialized = true;
}

void log(Level level, std::string message, std::vector<Attr> attrs) {
  if (!detail::mayLog(level)) return;
  emit(level, std::move(message), std::move(attrs));
}

void plainWrite(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  log(Level::Info, std::string(text));
}

void AttachSolvy(std::shared_ptr<solvy::Sink> sink) {
  Process& p = process();
  std::lock_guard lock(p.mu);
  if (!sink || !p.initialized) return;
  p.sink.store(sink);
  std::vector<std::shared_ptr<const Handler>> children{p.base, std::make_shared<SolvyHandler>(std::move(sink))};
  p.current.store(std::make_shared<FanoutHandler>(std::move(children)));
  p.shipping.store(true);
}

void FlushSolvy() {
  Process& p = process();
  std::shared_ptr<solvy::Sink> sink;
  {
    // The lock covers only the detaching, so a slow Close holds up no other caller, and a second
    // FlushSolvy finds no sink and returns.
    std::lock_guard lock(p.mu);
    sink = p.sink.load();
    if (!sink) return;
    p.current.store(p.base);
    p.shipping.store(false);
    p.sink.store(nullptr);
  }
  sink->Close();
  // Read after Close, so that losses in the final batches count. The warning below then goes
  // through the base handler alone, as the sink is already detached.
  const solvy::SinkStats s = sink->Stats();
  if (s.DroppedLogs == 0 && s.DroppedMetrics == 0 && s.FailedFlushes == 0) return;
  log(Level::Warn, "solvy shipping incomplete",
      {{"shipped_logs", s.ShippedLogs},
       {"shipped_metrics", s.ShippedMetrics},
       {"dropped_logs", s.DroppedLogs},
       {"dropped_metrics", s.DroppedMetrics},
       {"failed_flushes", s.FailedFlushes}});
}

std::shared_ptr<solvy::Sink> attachedSink() {
  Process& p = process();
  if (!p.shipping.load(std::memory_order_relaxed)) return nullptr;
  // Can still be null when a detach falls between the two loads, so callers test the result.
  return p.sink.load();
}

}  // namespace logging
