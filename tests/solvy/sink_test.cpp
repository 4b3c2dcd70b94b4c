/*
 * Runs a Sink against a fake HTTP service and checks both what arrives there and what Stats
 * counts. Records pass through Log and Metric into a queue, from which a background thread sends
 * them: a full batch at once, a partial one on the tick, the rest during Close. Tests about time
 * share a ManualClock with the sink; they wait until its threads are idle before advancing it, so
 * a deadline can be checked to the nanosecond. Tests that use configFor unchanged never reach a
 * tick and rely on a full batch or on Close. Shipped counts are read after Close, once the answers
 * have settled.
 */
#include "solvy/sink.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/solvy_service.h"
#include "testkit/manual_clock.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using fakes::SolvyService;
using solvy::Config;
using solvy::LogRecord;
using solvy::MetricPoint;
using solvy::Sink;
using testkit::ManualClock;

// Ticks far apart unless a test wants them; Close drains what is left.
Config configFor(const SolvyService& service) {
  Config c;
  c.BaseURL = service.url();
  c.APIKey = "key-123";
  c.Producer = "sabrel-runner";
  c.Release = "1.2.3";
  c.FlushInterval = 1h;
  c.Timeout = 2s;
  return c;
}

// Leaves project, environment, release and received_at unset, so what the service sees in them was
// filled in by the sink.
LogRecord record(std::string message) {
  LogRecord r;
  r.source = "runner";
  r.service = "quarnel-sabrel";
  r.level = "INFO";
  r.message = std::move(message);
  return r;
}

// For a sink on a manual clock. The client also bounds a request by Timeout
// in real time, which must never be what ends one, so it is far away.
Config clockedConfigFor(const SolvyService& service) {
  Config c = configFor(service);
  c.Timeout = 1h;
  return c;
}

// Logs one whole batch (100 records) and waits until it reached the service.
void sendFirstBatch(Sink& sink, const SolvyService& service) {
  for (int i = 0; i < 100; ++i) sink.Log(record("m" + std::to_string(i)));
  // Arrival only: the answer may still be outstanding, so Stats need not show the batch yet. A
  // failed ASSERT leaves just this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(service.waitForLogBatches(1, 5s));
}

// Close on a thread of its own, so the test can move the clock meanwhile.
std::future<void> closeInBackground(Sink& sink) {
  // The future from std::async blocks in its destructor. Callers declare it after the sink, so a
  // test that leaves early still waits for Close to end before the sink is destroyed.
  return std::async(std::launch::async, [&sink] { sink.Close(); });
}

// A zero wait only looks and never blocks. The answer is meaningful because the task was started
// with launch::async; a deferred one would never report ready.
bool returned(const std::future<void>& closing) {
  return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The tick is an hour away, so only the batch being full can explain a request within five
// seconds.
TEST(SolvySink, FullBatchLeavesAtOnceWithKeyAndKeysInOrder) {
  SolvyService service;
  auto sink = Sink::New(configFor(service));
  ASSERT_NE(sink, nullptr);
  for (int i = 0; i < 100; ++i) {
    LogRecord r = record("m" + std::to_string(i));
    r.context = {{"b", "x<y"}, {"a", 1}};
    r.received_at = "2025-12-14T11:00:00.5Z";
    r.operation = i == 0 ? "stdout" : "";
    sink->Log(std::move(r));
  }
  ASSERT_TRUE(service.waitForLogBatches(1, 5s));
  const auto batches = service.logBatches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& request = batches[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Api-Key"), "key-123");
  EXPECT_EQ(request.header("X-Solvy-Producer"), "sabrel-runner");
  // Compared as raw text, because parsing the JSON would hide the order of the keys and the
  // escaping.
  EXPECT_TRUE(request.body.starts_with(
      R"({"items":[{"project":"quarnel-sabrel","source":"runner","level":"INFO","message":"m0",)"
      R"("context":{"a":1,"b":"x\u003cy"},"environment":"production","release":"1.2.3",)"
      R"("received_at":"2025-12-14T11:00:00.5Z","service":"quarnel-sabrel","operation":"stdout"},)"
      R"({"project":"quarnel-sabrel","source":"runner","level":"INFO","message":"m1",)"))
      << request.body.substr(0, 600);
  ASSERT_EQ(batches[0].items.size(), 100u);
  EXPECT_EQ(batches[0].items[99]["message"], "m99");
  sink->Close();
  EXPECT_EQ(sink->Stats().ShippedLogs, 100u);
  EXPECT_EQ(service.logBatches().size(), 1u);
}

// 99 records are one short of a full batch, so only the tick can send them.
TEST(SolvySink, PartialBatchLeavesOnTheNextTick) {
  SolvyService service;
  Config c = clockedConfigFor(service);
  c.FlushInterval = 300ms;
  auto clock = std::make_shared<ManualClock>();
  auto sink = Sink::New(c, clock);
  for (int i = 0; i < 99; ++i) sink->Log(record("m" + std::to_string(i)));
  // Taken from the queue, held until the tick.
  ASSERT_TRUE(clock->waitForIdle(1));
  // Stops one nanosecond before the 300ms tick. The idle check that follows proves the sink's
  // thread has looked at this time and chosen to go on waiting, so finding no batch is a result
  // and not a race.
  clock->advance(c.FlushInterval - 1ns);
  ASSERT_TRUE(clock->waitForIdle(1));
  EXPECT_EQ(service.logBatches().size(), 0u);
  clock->advance(1ns);
  ASSERT_TRUE(service.waitForLogBatches(1, 5s));
  const auto batches = service.logBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].items.size(), 99u);
  sink->Close();  // the count settles once the answer is read
  EXPECT_EQ(sink->Stats().ShippedLogs, 99u);
  EXPECT_EQ(service.logBatches().size(), 1u);
}

// Each case sends a single record and expects exactly one request, so a failed send is not
// retried. 204 and 299 count as shipped; 400, 500 and an unfollowed 307 count as failed.
TEST(SolvySink, FinalStatusDecidesAndRedirectsAreNotFollowed) {
  SolvyService elsewhere;
  struct Case {
    const char* name;
    fakes::Reply reply;
    uint64_t shipped, failed;
  };
  const Case cases[] = {
      {"204", fakes::Reply{.status = 204}, 1, 0},
      {"299", fakes::Reply{.status = 299}, 1, 0},
      {"400", fakes::Reply{.status = 400}, 0, 1},
      {"500", fakes::Reply{.status = 500}, 0, 1},
      {"307 elsewhere", fakes::Reply::redirect(307, elsewhere.server().url(SolvyService::kLogsPath)), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SolvyService service;
    service.answer(c.reply);
    auto sink = Sink::New(configFor(service));
    sink->Log(record("one"));
    sink->Close();
    const auto stats = sink->Stats();
    EXPECT_EQ(stats.ShippedLogs, c.shipped);
    EXPECT_EQ(stats.FailedFlushes, c.failed);
    // Records lost in a failed request show up in FailedFlushes, not in DroppedLogs, which stays
    // at zero here.
    EXPECT_EQ(stats.DroppedLogs, 0u);
    EXPECT_EQ(service.logBatches().size(), 1u);
  }
  // The key never reaches the other host.
  EXPECT_EQ(elsewhere.server().requestCount(), 0u);
}

TEST(SolvySink, FailedBatchIsGoneAndTheNextOneIsTried) {
  SolvyService service;
  // Only the first POST is answered with 500; the one after it gets the service's normal answer.
  service.server().once("POST", std::string(SolvyService::kLogsPath), fakes::Reply{.status = 500});
  auto sink = Sink::New(configFor(service));
  // Waiting for the first batch to arrive fixes the split at 100 and 50. Otherwise Close could
  // come while all 150 were still queued.
  ASSERT_NO_FATAL_FAILURE(sendFirstBatch(*sink, service));
  for (int i = 100; i < 150; ++i) sink->Log(record("m" + std::to_string(i)));
  sink->Close();
  const auto batches = service.logBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].items.size(), 100u);
  EXPECT_EQ(batches[1].items.size(), 50u);
  EXPECT_EQ(batches[1].items[0]["message"], "m100");
  const auto stats = sink->Stats();
  EXPECT_EQ(stats.ShippedLogs, 50u);
  EXPECT_EQ(stats.FailedFlushes, 1u);
}

// Three records, three rules: messages are cut at 16384 bytes, empty fields take the sink's
// defaults, and fields the caller has set are kept.
TEST(SolvySink, LogFillsDefaultsAndCutsLongMessages) {
  SolvyService service;
  Config c = configFor(service);
  c.Project = "";
  c.Release = "";
  auto sink = Sink::New(c);
  ASSERT_EQ(sink->config().Project, "quarnel-sabrel");
  sink->Log(record(std::string(20000, 'x')));
  // Cut inside a two-byte character: the service sees U+FFFD.
  sink->Log(record(std::string(16383, 'a') + "\xc3\xa9"));
  LogRecord own = record("own");
  own.project = "p";
  own.environment = "staging";
  own.release = "9";
  own.received_at = "2025-01-01T00:00:00Z";
  sink->Log(own);
  sink->Close();
  const auto items = service.logItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["message"].get<std::string>(), std::string(16384, 'x'));
  EXPECT_EQ(items[1]["message"].get<std::string>(), std::string(16383, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(items[0]["project"], "quarnel-sabrel");
  EXPECT_EQ(items[0]["environment"], "production");
  // With no release in the record or the config, the key is left out instead of being sent empty.
  EXPECT_FALSE(items[0].contains("release"));
  const std::string received = items[0]["received_at"];
  // The default time is not known in advance, so only its shape is checked: 2025-01-01T00:00:00Z
  // has 20 characters with the T at index 10, and a fraction of a second may make it longer.
  EXPECT_TRUE(received.size() >= 20 && received.ends_with("Z") && received[10] == 'T') << received;
  EXPECT_EQ(items[2]["project"], "p");
  EXPECT_EQ(items[2]["environment"], "staging");
  EXPECT_EQ(items[2]["release"], "9");
  EXPECT_EQ(items[2]["received_at"], "2025-01-01T00:00:00Z");
}

TEST(SolvySink, MetricPointsFillDefaultsAndNonFiniteValuesAreDropped) {
  SolvyService service;
  auto sink = Sink::New(configFor(service));
  MetricPoint gauge;
  gauge.metric_name = "sabrel.runner.runtime_duration_seconds";
  gauge.service_name = "quarnel-sabrel";
  gauge.timestamp = "2025-12-14T11:00:00Z";
  gauge.value = 1.5;
  gauge.attrs = {{"phase", "running"}};
  sink->Metric(gauge);
  // JSON has no way to write NaN, so this point is dropped and counted while its neighbours still
  // ship: three points in, two shipped, one dropped.
  sink->Metric(MetricPoint{.metric_name = "bad", .value = std::nan("")});
  sink->Metric(MetricPoint{.metric_name = "runner.outbox.retired", .value = 1, .metric_type = "counter"});
  sink->Close();
  const auto batches = service.metricBatches();
  ASSERT_EQ(batches.size(), 1u);
  // The text stops inside the second point's timestamp, which the sink fills in with a value the
  // test can't predict; the check after it picks up again from the closing quote. In between, the
  // second point shows no service_name, since its empty value is left out.
  EXPECT_TRUE(batches[0].request.body.starts_with(
      R"({"items":[{"metric_name":"sabrel.runner.runtime_duration_seconds","project":"quarnel-sabrel",)"
      R"("service_name":"quarnel-sabrel","timestamp":"2025-12-14T11:00:00Z","value":1.5,"metric_type":"gauge",)"
      R"("attrs":{"phase":"running"}},{"metric_name":"runner.outbox.retired","project":"quarnel-sabrel","timestamp":")"))
      << batches[0].request.body;
  EXPECT_TRUE(batches[0].request.body.ends_with(R"(","value":1,"metric_type":"counter"}]})"))
      << batches[0].request.body;
  const auto stats = sink->Stats();
  EXPECT_EQ(stats.ShippedMetrics, 2u);
  EXPECT_EQ(stats.DroppedMetrics, 1u);
  EXPECT_EQ(stats.FailedFlushes, 0u);
}

// The final drain ignores the batch size: 100 records are in flight, and the other 150 leave
// together in a single request.
TEST(SolvySink, CloseSendsEverythingQueuedInOneFinalRequest) {
  SolvyService service;
  service.hold();
  auto clock = std::make_shared<ManualClock>();
  auto sink = Sink::New(clockedConfigFor(service), clock);
  ASSERT_NO_FATAL_FAILURE(sendFirstBatch(*sink, service));
  // Queued while the first batch is in flight, and Close called before it
  // comes back.
  for (int i = 100; i < 250; ++i) sink->Log(record("m" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) sink->Metric(MetricPoint{.metric_name = "g", .value = double(i)});
  auto closing = closeInBackground(*sink);
  // The sink's thread is busy with the held request, so the one idle waiter is Close. Releasing
  // the service before this point could let the thread send another ordinary batch of 100 and
  // change the split.
  ASSERT_TRUE(clock->waitForIdle(1));
  service.release();
  closing.get();
  const auto batches = service.logBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].items.size(), 100u);
  EXPECT_EQ(batches[1].items.size(), 150u);
  EXPECT_EQ(service.metricItems().size(), 3u);
  const auto stats = sink->Stats();
  EXPECT_EQ(stats.ShippedLogs, 250u);
  EXPECT_EQ(stats.ShippedMetrics, 3u);
  // Accepted after the final drain: never sent, so counted.
  sink->Log(record("late"));
  sink->Metric(MetricPoint{.metric_name = "late", .value = 1});
  EXPECT_EQ(sink->Stats().DroppedLogs, 1u);
  EXPECT_EQ(sink->Stats().DroppedMetrics, 1u);
  sink->Close();  // again: nothing happens
}

// While the only sending thread is stuck in a request, the queue takes 4096 of the 5000 records
// and Log drops the other 904 without blocking the caller.
TEST(SolvySink, HangingServiceFillsTheQueueThenDrops) {
  SolvyService service;
  service.hang();
  Config c = clockedConfigFor(service);
  c.CloseGrace = 200ms;
  auto clock = std::make_shared<ManualClock>();
  auto sink = Sink::New(c, clock);
  ASSERT_NO_FATAL_FAILURE(sendFirstBatch(*sink, service));
  for (int i = 0; i < 5000; ++i) sink->Log(record("q" + std::to_string(i)));
  EXPECT_EQ(sink->Stats().DroppedLogs, 5000u - 4096u);
  // Close waits Timeout plus CloseGrace, and no longer, though the service
  // still hangs.
  auto closing = closeInBackground(*sink);
  // Close must have taken its starting time before the clock moves, or its bound would be counted
  // from a later moment and the steps below would miss it.
  ASSERT_TRUE(clock->waitForIdle(1));
  clock->advance(c.Timeout + c.CloseGrace - 1ns);
  ASSERT_TRUE(clock->waitForIdle(1));
  EXPECT_FALSE(returned(closing));
  clock->advance(1ns);
  closing.get();
  const auto stats = sink->Stats();
  EXPECT_EQ(stats.ShippedLogs, 0u);
  // Lower bounds, because the first request is cancelled when the clock passes Timeout, and how
  // far the thread then gets with the queue before Close gives up is not fixed. The 904 records
  // refused earlier are certain.
  EXPECT_GE(stats.FailedFlushes, 1u);
  EXPECT_GE(stats.DroppedLogs, 904u);
}

// Unlike the test above, this one steps the clock so that each request ends at a known point,
// which makes exact counts possible.
TEST(SolvySink, CloseGivesUpAtItsBoundAndCountsWhatWasLeft) {
  SolvyService service;
  service.hang();
  Config c = clockedConfigFor(service);
  c.CloseGrace = 200ms;
  auto clock = std::make_shared<ManualClock>();
  auto sink = Sink::New(c, clock);
  ASSERT_NO_FATAL_FAILURE(sendFirstBatch(*sink, service));
  sink->Log(record("queued"));
  sink->Metric(MetricPoint{.metric_name = "queued", .value = 1});
  // Close starts half a second into the first request, which times out at
  // Timeout; the final log batch then hangs until Close gives up at 0.5s +
  // Timeout + CloseGrace and cuts it short; the metric batch is never sent.
  clock->advance(500ms);
  auto closing = closeInBackground(*sink);
  ASSERT_TRUE(clock->waitForIdle(1));
  // Brings the clock to exactly 1h, the end of the first request but not of Close, whose bound is
  // 0.5s + 1h + 0.2s. Waiting for the second batch shows that the thread has moved on to the final
  // drain.
  clock->advance(c.Timeout - 500ms);
  ASSERT_TRUE(service.waitForLogBatches(2, 5s));
  ASSERT_TRUE(clock->waitForIdle(1));
  EXPECT_FALSE(returned(closing));
  // From 1h to one nanosecond short of 1h 0.7s, the last moment at which Close must still be
  // waiting.
  clock->advance(500ms + c.CloseGrace - 1ns);
  ASSERT_TRUE(clock->waitForIdle(1));
  EXPECT_FALSE(returned(closing));
  clock->advance(1ns);
  closing.get();
  const auto stats = sink->Stats();
  // One failure for the request that timed out and one for the final log batch that Close cut
  // short. The queued log was part of that batch, while the metric never got into a request and so
  // counts as dropped.
  EXPECT_EQ(stats.FailedFlushes, 2u);
  EXPECT_EQ(stats.DroppedMetrics, 1u);
  EXPECT_EQ(stats.ShippedLogs + stats.ShippedMetrics, 0u);
  EXPECT_EQ(service.logBatches().size(), 2u);
  EXPECT_EQ(service.metricBatches().size(), 0u);
  sink.reset();  // the thread is gone: nothing is left to touch the sink
}

TEST(SolvySink, ConcurrentWritersLoseNothingWithinCapacity) {
  SolvyService service;
  Config c = configFor(service);
  // Room for far more than the 4000 logs and 4000 metrics written, so a drop could not be put down
  // to a full queue.
  c.BufferSize = 100000;
  auto sink = Sink::New(c);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        sink->Log(record(std::to_string(t) + "-" + std::to_string(i)));
        sink->Metric(MetricPoint{.metric_name = "n", .value = double(i)});
      }
    });
  }
  // All writers finish before Close, since anything logged after the final drain is counted as
  // dropped.
  for (auto& w : writers) w.join();
  sink->Close();
  const auto stats = sink->Stats();
  EXPECT_EQ(stats.ShippedLogs, 4000u);
  EXPECT_EQ(stats.ShippedMetrics, 4000u);
  EXPECT_EQ(stats.DroppedLogs + stats.DroppedMetrics + stats.FailedFlushes, 0u);
  EXPECT_EQ(service.logItems().size(), 4000u);
}

// Missing configuration is reported by a null pointer, not an exception, so callers have to check
// the result.
TEST(SolvySink, NewNeedsAnEndpointAndAKey) {
  EXPECT_EQ(Sink::New(Config{.APIKey = "k"}), nullptr);
  EXPECT_EQ(Sink::New(Config{.BaseURL = "http://127.0.0.1:1"}), nullptr);
}

// Covers both results of FromSettings: a sink whose URL and key have been trimmed, or null when
// either is empty after trimming. A key given directly wins over the key file.
TEST(SolvySink, FromSettingsTrimsAndPicksTheKey) {
  testkit::TempDir dir;
  const std::string keyFile = dir.join("solvy.key");
  testkit::writeFile(keyFile, "  file-key\n", 0600);
  SolvyService service;
  struct Case {
    const char* name;
    solvy::Settings settings;
    const char* key;  // nullptr: shipping is off
  };
  const Case cases[] = {
      {"trailing slash and blanks", {.BaseURL = " " + service.url() + "/ ", .APIKey = " direct \n"}, "direct"},
      {"key file when no key", {.BaseURL = service.url(), .APIKeyFile = keyFile}, "file-key"},
      {"direct key wins over the file",
       {.BaseURL = service.url(), .APIKey = "direct", .APIKeyFile = keyFile},
       "direct"},
      {"unreadable key file", {.BaseURL = service.url(), .APIKeyFile = dir.join("missing")}, nullptr},
      {"no key", {.BaseURL = service.url(), .APIKey = "  "}, nullptr},
      {"no endpoint", {.BaseURL = " / ", .APIKey = "k"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all cases and keeps its batches, so each case counts from where the
    // previous one ended.
    const size_t before = service.logBatches().size();
    auto sink = solvy::FromSettings(c.settings);
    if (!c.key) {
      EXPECT_EQ(sink, nullptr);
      continue;
    }
    ASSERT_NE(sink, nullptr);
    // Blanks and the trailing slash are gone. By the same rule the endpoint " / " shrinks to
    // nothing, which turns shipping off.
    EXPECT_EQ(sink->config().BaseURL, service.url());
    sink->Log(record("x"));
    sink->Close();
    const auto batches = service.logBatches();
    ASSERT_EQ(batches.size(), before + 1);
    EXPECT_EQ(batches.back().request.header("X-Api-Key"), c.key);
  }
}

// A project of blanks counts as unset and gets the default name, and the producer is trimmed.
TEST(SolvySink, FromSettingsDefaultsTheNames) {
  SolvyService service;
  auto sink = solvy::FromSettings({.BaseURL = service.url(), .APIKey = "k", .Project = " ", .Release = " v1 "});
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->config().Producer, "sabrel-runner");
  EXPECT_EQ(sink->config().Project, "quarnel-sabrel");
  EXPECT_EQ(sink->config().Environment, "production");
  // Unlike the producer, the release keeps its blanks.
  EXPECT_EQ(sink->config().Release, " v1 ");
  EXPECT_EQ(sink->config().BatchSize, 100);
  EXPECT_EQ(sink->config().BufferSize, 4096);
  EXPECT_EQ(sink->config().FlushInterval, 2s);
  EXPECT_EQ(sink->config().Timeout, 10s);
  auto named = solvy::FromSettings({.BaseURL = service.url(), .APIKey = "k", .Producer = " p ", .Environment = "dev"});
  EXPECT_EQ(named->config().Producer, "p");
  EXPECT_EQ(named->config().Environment, "dev");
}

}  // namespace
