/*
 * Answers log and metric uploads with a reply the test chooses, and reads the uploaded batches
 * back out of the server's request record. Both paths share one handler, which can be held so that
 * replies wait until the test releases them. The waiting methods poll that same record until
 * enough requests have arrived or time runs out.
 */
#include "fakes/solvy_service.h"

#include <thread>

namespace fakes {

SolvyService::SolvyService() { answer(204); }

// Frees handlers still blocked by hold(), which would otherwise wait forever.
SolvyService::~SolvyService() { release(); }

void SolvyService::answer(Reply reply) {
  // The reply is captured by value, so each handler keeps the one it was made with.
  const HttpServer::Handler handler = [this, reply](const RecordedRequest&) {
    waitWhileHeld();
    return reply;
  };
  server_.on("POST", std::string(kLogsPath), handler);
  server_.on("POST", std::string(kMetricsPath), handler);
}

void SolvyService::answer(int status) {
  Reply reply;
  reply.status = status;
  answer(reply);
}

void SolvyService::hang() {
  Reply reply;
  reply.stall = Stall::BeforeHeaders;
  answer(reply);
}

void SolvyService::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void SolvyService::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Notifies after unlocking, so woken handlers can take the mutex at once.
  released_.notify_all();
}

void SolvyService::waitWhileHeld() {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return !held_; });
}

std::vector<SolvyService::Batch> SolvyService::batches(std::string_view path) const {
  std::vector<Batch> out;
  for (auto& request : server_.requests()) {
    if (request.path != path) continue;
    // items stays null unless the body parses as an object with "items"; the batch is listed
    // either way.
    Batch batch{std::move(request), nullptr};
    if (auto parsed = base::json::parse(batch.request.body);
        parsed && parsed->is_object() && parsed->contains("items")) {
      batch.items = (*parsed)["items"];
    }
    out.push_back(std::move(batch));
  }
  return out;
}

std::vector<SolvyService::Batch> SolvyService::logBatches() const { return batches(kLogsPath); }
std::vector<SolvyService::Batch> SolvyService::metricBatches() const { return batches(kMetricsPath); }

namespace {
std::vector<base::json::Value> allItems(const std::vector<SolvyService::Batch>& batches) {
  std::vector<base::json::Value> out;
  for (const auto& batch : batches) {
    // Batches without an array of items add nothing here, though the batch lists still show them.
    if (!batch.items.is_array()) continue;
    for (const auto& item : batch.items) out.push_back(item);
  }
  return out;
}
}  // namespace

std::vector<base::json::Value> SolvyService::logItems() const { return allItems(logBatches()); }
std::vector<base::json::Value> SolvyService::metricItems() const { return allItems(metricBatches()); }

bool SolvyService::waitFor(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path == path;
    // Checked before the deadline, so even a zero timeout looks once. More than n requests also
    // count as success.
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SolvyService::waitForLogBatches(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(kLogsPath, n, timeout);
}

bool SolvyService::waitForMetricBatches(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(kMetricsPath, n, timeout);
}

}  // namespace fakes
