// Ships log records and metric points to the Solvy ingestion service. A Sink
// accepts them from any thread without ever waiting, keeps them in two
// bounded queues, and one shipping thread posts them in batches: when a
// batch is full, on every tick, and once more when the sink closes. Losses
// are counted, never retried.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/http.h"
#include "base/time_source.h"
#include "solvy/records.h"

namespace solvy {

// The sink's settings; New applies the defaults of the zero values.
struct Config {
  std::string BaseURL;  // empty disables shipping
  std::string APIKey;   // empty disables shipping
  std::string Producer;
  std::string Project;      // "quarnel-sabrel" when empty
  std::string Environment;  // "production" when empty
  std::string Release;
  int BatchSize = 0;                // 100 when not positive
  base::Duration FlushInterval{0};  // 2s when not positive
  int BufferSize = 0;               // 4096 when not positive: each queue's capacity
  base::Duration Timeout{0};        // 10s when not positive: bounds one request
  base::Duration CloseGrace{0};     // 5s when not positive: Close waits Timeout plus this

  bool Enabled() const { return !BaseURL.empty() && !APIKey.empty(); }
};

// Where FromSettings reads its texts: the solvy_ configuration keys and the
// release version.
struct Settings {
  std::string BaseURL;
  std::string APIKey;
  std::string APIKeyFile;  // read only when APIKey is blank
  std::string Producer;
  std::string Project;
  std::string Environment;
  std::string Release;
};

struct SinkStats {
  uint64_t ShippedLogs = 0;
  uint64_t ShippedMetrics = 0;
  uint64_t DroppedLogs = 0;
  uint64_t DroppedMetrics = 0;
  uint64_t FailedFlushes = 0;
};

// Log and Metric are safe from any number of threads; Close from any thread,
// any number of times. The shipping thread never outlives the sink: Close
// (and the destructor) join it.
class Sink {
 public:
  // A running sink, or nullptr when BaseURL or APIKey is empty. Its ticks,
  // Close bound and request timeouts count time on clock (the real one
  // when null), and the times it fills in are clock's wall time.
  static std::shared_ptr<Sink> New(Config config, std::shared_ptr<const base::TimeSource> clock = base::realTime());

  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Fills an empty project, environment, release and received_at, cuts the
  // message to kMaxMessageBytes and queues the record. A full queue, or a
  // sink whose final batches are already taken, drops it and counts it.
  void Log(LogRecord record);
  // Fills an empty project, timestamp and metric_type ("gauge") and queues
  // the point, counting it as dropped when it cannot be queued or its value
  // is not a finite number (JSON cannot carry it).
  void Metric(MetricPoint point);

  // Stops the sink: what is queued goes out in one final request per
  // endpoint. Waits at most Timeout plus CloseGrace for that; past the bound
  // the request in flight is cancelled, nothing more is sent (what was left
  // counts as dropped), and the thread is joined.
  void Close();

  SinkStats Stats() const;

  // The settings with defaults applied.
  const Config& config() const { return config_; }

 private:
  Sink(Config config, std::shared_ptr<const base::TimeSource> clock);
  void run();
  void drain(std::vector<LogRecord>& logs, std::vector<MetricPoint>& metrics);
  void flushLogs(std::vector<LogRecord>& batch);
  void flushMetrics(std::vector<MetricPoint>& batch);
  bool post(std::string_view path, std::string body);

  const Config config_;
  const std::shared_ptr<const base::TimeSource> clock_;
  const base::http::Client client_;
  // Cancelled when Close gives up waiting: ends the request in flight.
  const base::Context abandon_;

  mutable std::mutex mu_;
  std::condition_variable arrived_;   // a queue became non-empty, or stop
  std::condition_variable finished_;  // done_ was set
  std::deque<LogRecord> logs_;
  std::deque<MetricPoint> metrics_;
  bool stopping_ = false;
  bool drained_ = false;  // the final batches are taken: later entries are dropped
  bool done_ = false;

  std::atomic<uint64_t> shippedLogs_{0}, shippedMetrics_{0};
  std::atomic<uint64_t> droppedLogs_{0}, droppedMetrics_{0}, failedFlushes_{0};

  std::mutex closeMu_;
  std::thread shipper_;
};

// A sink from the configured texts, or nullptr when shipping is off. The
// key is trimmed; when it is blank and a key file is named, the file's
// trimmed content is the key (an unreadable file turns shipping off
// silently). One trailing "/" of the trimmed base URL is removed; a blank
// producer, project or environment becomes "sabrel-runner", "quarnel-sabrel"
// or "production"; the numeric settings take their defaults.
std::shared_ptr<Sink> FromSettings(const Settings& settings);

}  // namespace solvy
