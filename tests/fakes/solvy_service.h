// A loopback fake of the Solvy ingestion service: it records every batch
// posted to its log and metric endpoints and answers with a scripted reply
// (204 by default), after a delay, when the test releases it, or never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/http_server.h"

namespace fakes {

class SolvyService {
 public:
  static constexpr std::string_view kLogsPath = "/api/logs/ingest/batch";
  static constexpr std::string_view kMetricsPath = "/api/metrics/ingest/batch";

  SolvyService();
  ~SolvyService();  // releases held answers

  // The base URL a sink is configured with.
  std::string url() const { return server_.url(); }

  // The standing reply of both endpoints.
  void answer(Reply reply);
  void answer(int status);
  // Every later batch waits for the server to stop (the client's timeout
  // or cancellation ends it first).
  void hang();
  // Batches are recorded at once but get the standing reply only after
  // release(), so a test knows a request is in flight for as long as it
  // needs.
  void hold();
  void release();

  struct Batch {
    RecordedRequest request;
    base::json::Value items;  // the parsed "items" array; null when unparsable
  };
  std::vector<Batch> logBatches() const;
  std::vector<Batch> metricBatches() const;
  // Every item of every log (metric) batch, in order.
  std::vector<base::json::Value> logItems() const;
  std::vector<base::json::Value> metricItems() const;

  // Wait until at least n batches reached the endpoint; false on timeout.
  bool waitForLogBatches(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForMetricBatches(std::size_t n, std::chrono::milliseconds timeout) const;

  HttpServer& server() { return server_; }

 private:
  std::vector<Batch> batches(std::string_view path) const;
  bool waitFor(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  void waitWhileHeld();

  // Before the server: its threads may still wait on them while it stops.
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  HttpServer server_;
};

}  // namespace fakes
