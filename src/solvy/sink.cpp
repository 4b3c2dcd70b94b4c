/*
 * Sends log records and metric points to an HTTP service as JSON batches from one background
 * thread. Log and Metric fill in missing fields and append to two bounded queues under mu_,
 * without waiting for the network. The run loop moves entries into its own two batches and posts a
 * batch when it is full or when the flush interval has passed. Entries that cannot be queued or
 * encoded are counted as dropped, and a failed request is not retried. Close asks the thread to
 * send what is left and cancels its work once a time bound has passed.
 */
#include "solvy/sink.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/files.h"
#include "base/timefmt.h"

namespace solvy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogsPath = "/api/logs/ingest/batch";
constexpr std::string_view kMetricsPath = "/api/metrics/ingest/batch";

// Answers are never read; this only bounds what the client buffers.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr size_t kMaxKeyFileBytes = 64 << 10;

// Zero and negative numbers take the default too, and run relies on that: it casts BatchSize to an
// unsigned type, and its loop that advances nextTick would never end with an interval of zero.
Config withDefaults(Config c) {
  if (c.Project.empty()) c.Project = "quarnel-sabrel";
  if (c.Environment.empty()) c.Environment = "production";
  if (c.BatchSize <= 0) c.BatchSize = 100;
  if (c.FlushInterval <= base::Duration::zero()) c.FlushInterval = 2s;
  if (c.BufferSize <= 0) c.BufferSize = 4096;
  if (c.Timeout <= base::Duration::zero()) c.Timeout = 10s;
  if (c.CloseGrace <= base::Duration::zero()) c.CloseGrace = 5s;
  return c;
}

// Since redirects are returned and not followed, a 3xx answer reaches post, which counts it as a
// failed flush.
base::http::Options clientOptions(const Config& c) {
  base::http::Options o;
  o.timeout = c.Timeout;
  // The key must never reach another host.
  o.redirects = base::http::Redirects::Return;
  // A final drain may carry a whole queue; its size is bounded by the queue.
  o.maxRequestBody = std::numeric_limits<size_t>::max();
  o.maxResponseBody = kMaxAnswerBytes;
  return o;
}

using base::trimSpace;

// Moves up to room entries from the front of queue to batch.
template <class T>
void take(std::deque<T>& queue, std::vector<T>& batch, size_t room) {
  // Order is kept: with five entries queued and room for three, the first three move and two stay.
  // With no room the loop ends at once.
  while (room-- > 0 && !queue.empty()) {
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }
}

// {"items":[...]} of every entry that encodes; the others are counted in
// unencodable. Returns how many entries the body carries.
template <class T>
size_t encodeBatch(const std::vector<T>& batch, std::string& body, uint64_t& unencodable) {
  size_t carried = 0;
  body = R"({"items":[)";
  for (const T& entry : batch) {
    auto text = base::json::encode(entry);
    if (!text) {
      ++unencodable;
      continue;
    }
    // The comma depends on the entries already written, not on the position in the batch. If the
    // first of three fails to encode, the body holds two items with one comma between them, and 2
    // is returned.
    if (carried++ > 0) body += ',';
    body += *text;
  }
  body += "]}";
  return carried;
}

}  // namespace

std::shared_ptr<Sink> Sink::New(Config config, std::shared_ptr<const base::TimeSource> clock) {
  // Callers get a null pointer when shipping is not configured.
  if (!config.Enabled()) return nullptr;
  std::shared_ptr<Sink> sink(new Sink(withDefaults(std::move(config)), std::move(clock)));
  // The thread starts only after the constructor has finished, so run sees complete members. It
  // holds a plain pointer and does not keep the sink alive; the destructor joins it through Close.
  sink->shipper_ = std::thread([s = sink.get()] { s->run(); });
  return sink;
}

// The client is built from the config_ member because the parameter has been moved from by then.
// config_ must therefore stay declared before client_.
Sink::Sink(Config config, std::shared_ptr<const base::TimeSource> clock)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : base::realTime()),
      client_(clientOptions(config_)),
      abandon_(base::Context::withCancel(base::Context::background())) {}

Sink::~Sink() { Close(); }

void Sink::Log(LogRecord record) {
  if (record.project.empty()) record.project = config_.Project;
  if (record.environment.empty()) record.environment = config_.Environment;
  if (record.release.empty()) record.release = config_.Release;
  if (record.received_at.empty()) record.received_at = base::formatRFC3339Nano(clock_->wall());
  if (record.message.size() > kMaxMessageBytes) record.message.resize(kMaxMessageBytes);
  {
    std::lock_guard lock(mu_);
    // drained_ is set under this same lock together with the last emptying of the queues, so an
    // entry accepted here is still picked up by the thread.
    if (!drained_ && logs_.size() < static_cast<size_t>(config_.BufferSize)) {
      logs_.push_back(std::move(record));
      // The shipping thread waits only while both queues are empty.
      if (logs_.size() == 1) arrived_.notify_one();
      return;
    }
  }
  droppedLogs_.fetch_add(1, std::memory_order_relaxed);
}

void Sink::Metric(MetricPoint point) {
  // JSON has no number for NaN or infinity, so such a point is dropped before it takes up room in
  // the queue.
  if (!std::isfinite(point.value)) {
    droppedMetrics_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (point.project.empty()) point.project = config_.Project;
  if (point.timestamp.empty()) point.timestamp = base::formatRFC3339Nano(clock_->wall());
  if (point.metric_type.empty()) point.metric_type = "gauge";
  {
    std::lock_guard lock(mu_);
    if (!drained_ && metrics_.size() < static_cast<size_t>(config_.BufferSize)) {
      metrics_.push_back(std::move(point));
      if (metrics_.size() == 1) arrived_.notify_one();
      return;
    }
  }
  droppedMetrics_.fetch_add(1, std::memory_order_relaxed);
}

void Sink::Close() {
  // A second caller waits here until the first has joined the thread, then finds it no longer
  // joinable and returns. This also makes the destructor harmless after an explicit Close.
  std::lock_guard closing(closeMu_);
  if (!shipper_.joinable()) return;
  std::unique_lock lock(mu_);
  // Set under mu_, so the thread cannot miss it between testing its condition and going to sleep.
  stopping_ = true;
  arrived_.notify_all();
  // With the defaults this is 10 s + 5 s = 15 s: a request already under way may use its full
  // timeout, and the grace is left for the final flushes.
  const auto bound = clock_->now() + config_.Timeout + config_.CloseGrace;
  if (!clock_->waitUntil(finished_, lock, bound, [this] { return done_; })) {
    // Past the bound: the thread must not carry on unobserved, so cut its
    // request short; it counts what it could not send and ends at once.
    abandon_.cancel();
  }
  // After a timeout the thread may still need mu_ to drain the queues and set done_, so joining
  // with the lock held would deadlock.
  lock.unlock();
  shipper_.join();
}

SinkStats Sink::Stats() const {
  // The counters are read one after another, so figures taken while the sink is running may belong
  // to slightly different moments.
  return {shippedLogs_.load(), shippedMetrics_.load(), droppedLogs_.load(), droppedMetrics_.load(),
          failedFlushes_.load()};
}

void Sink::run() {
  const auto batchSize = static_cast<size_t>(config_.BatchSize);
  std::vector<LogRecord> logs;
  std::vector<MetricPoint> metrics;
  logs.reserve(batchSize);
  metrics.reserve(batchSize);
  const std::function<bool()> news = [this] { return stopping_ || !logs_.empty() || !metrics_.empty(); };
  auto nextTick = clock_->now() + config_.FlushInterval;
  for (;;) {
    std::unique_lock lock(mu_);
    clock_->waitUntil(arrived_, lock, nextTick, news);
    // Leaving the loop releases the lock, which drain then takes again.
    if (stopping_) break;
    // The tick is tested before more entries are taken, so a steady stream cannot put off the
    // flush of a partly filled batch. Missed ticks are skipped: with nextTick at 2 s, an interval
    // of 2 s and now at 7 s, the next tick is at 8 s.
    if (const auto now = clock_->now(); now >= nextTick) {
      lock.unlock();
      flushLogs(logs);
      flushMetrics(metrics);
      while (nextTick <= now) nextTick += config_.FlushInterval;
      continue;
    }
    // The subtraction cannot wrap, because a batch that reaches batchSize is flushed and emptied
    // in the same pass. There is room for at least one entry here.
    take(metrics_, metrics, batchSize - metrics.size());
    take(logs_, logs, batchSize - logs.size());
    // Released before any request, so that Log and Metric do not wait for the network.
    lock.unlock();
    if (metrics.size() >= batchSize) flushMetrics(metrics);
    if (logs.size() >= batchSize) flushLogs(logs);
  }
  drain(logs, metrics);
  flushLogs(logs);
  flushMetrics(metrics);
  // done_ is set only after both last flushes, so the wait in Close covers them as well.
  std::lock_guard lock(mu_);
  done_ = true;
  finished_.notify_all();
}

void Sink::drain(std::vector<LogRecord>& logs, std::vector<MetricPoint>& metrics) {
  std::lock_guard lock(mu_);
  // The batch size does not apply here: 40 entries already in the batch and 4096 in the queue
  // leave as one request of 4136.
  take(logs_, logs, logs_.size());
  take(metrics_, metrics, metrics_.size());
  drained_ = true;
}

void Sink::flushLogs(std::vector<LogRecord>& batch) {
  if (batch.empty()) return;
  // Once Close has given up, no further request is started and the whole batch counts as dropped.
  if (abandon_.done()) {
    droppedLogs_.fetch_add(batch.size(), std::memory_order_relaxed);
  } else {
    std::string body;
    uint64_t unencodable = 0;
    const size_t carried = encodeBatch(batch, body, unencodable);
    droppedLogs_.fetch_add(unencodable, std::memory_order_relaxed);
    // If 2 of 100 records do not encode, dropped grows by 2 and, when the request succeeds,
    // shipped by 98.
    if (carried > 0 && post(kLogsPath, std::move(body))) shippedLogs_.fetch_add(carried, std::memory_order_relaxed);
  }
  // Emptied whatever the outcome, which run needs for its room calculation. The reserved storage
  // is kept for the next batch.
  batch.clear();
}

void Sink::flushMetrics(std::vector<MetricPoint>& batch) {
  if (batch.empty()) return;
  if (abandon_.done()) {
    droppedMetrics_.fetch_add(batch.size(), std::memory_order_relaxed);
  } else {
    std::string body;
    uint64_t unencodable = 0;
    const size_t carried = encodeBatch(batch, body, unencodable);
    droppedMetrics_.fetch_add(unencodable, std::memory_order_relaxed);
    if (carried > 0 && post(kMetricsPath, std::move(body))) {
      shippedMetrics_.fetch_add(carried, std::memory_order_relaxed);
    }
  }
  batch.clear();
}

bool Sink::post(std::string_view path, std::string body) {
  base::http::Request request;
  request.method = "POST";
  // The path begins with a slash, so BaseURL should not end in one.
  request.url = config_.BaseURL + std::string(path);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Api-Key", config_.APIKey);
  if (!config_.Producer.empty()) request.headers.add("X-Solvy-Producer", config_.Producer);
  request.body = std::move(body);
  // Derived from abandon_, so the request ends at its own timeout or as soon as Close cancels,
  // whichever comes first.
  const auto ctx = clock_->withTimeout(abandon_, config_.Timeout);
  auto response = client_.send(ctx, request);
  if (!response || response->status >= 300) {
    // Counts requests, not entries: a failed batch of 100 adds one here.
    failedFlushes_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

std::shared_ptr<Sink> FromSettings(const Settings& settings) {
  std::string key(trimSpace(settings.APIKey));
  // A key given directly wins over the file. If the file cannot be read the key stays empty, and
  // the check below then returns no sink.
  if (key.empty() && !settings.APIKeyFile.empty()) {
    // Opened without blocking: a FIFO at the path must not hang the start.
    if (auto content = base::readRegularFile(settings.APIKeyFile, kMaxKeyFileBytes)) key = trimSpace(*content);
  }
  std::string_view url = trimSpace(settings.BaseURL);
  if (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty() || key.empty()) return nullptr;
  // A setting made up only of white space counts as empty and takes the fallback.
  auto orDefault = [](std::string_view s, std::string_view fallback) {
    s = trimSpace(s);
    return std::string(s.empty() ? fallback : s);
  };
  Config config;
  config.BaseURL = url;
  config.APIKey = std::move(key);
  config.Producer = orDefault(settings.Producer, "sabrel-runner");
  config.Project = orDefault(settings.Project, "quarnel-sabrel");
  config.Environment = orDefault(settings.Environment, "production");
  config.Release = settings.Release;
  return Sink::New(std::move(config));
}

}  // namespace solvy
