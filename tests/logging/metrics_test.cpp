/*
 * Sends timings, counts and gauges through the process logger to the fake service and checks what
 * arrives: the number as written on the wire, the metric type and the merged attributes. Points go
 * from the logging call to the attached sink and reach the service on the flush, so a test
 * attaches first and flushes before it reads.
 */
#include "logging/metrics.h"

#include <gtest/gtest.h>

#include "logging_fixture.h"

namespace {

using namespace std::chrono_literals;

class Metrics : public testlog::ProcessLoggerTest {};

// The text of each shipped point from "value" on (its time varies).
std::vector<std::string> tails(const fakes::SolvyService& service) {
  std::vector<std::string> out;
  for (const auto& item : service.metricItems()) {
    const std::string text = item.dump();
    // substr throws std::out_of_range when an item has no "value", so a malformed point fails the
    // test here.
    out.push_back(text.substr(text.find(R"("value")")));
  }
  return out;
}

TEST_F(Metrics, PointsCarryTheValueTypeAndContext) {
  solvy::SetStatic({{"command", "runner serve"}});
  solvy::SetCorrelation({.Phase = "running"});
  attach();
  logging::Timing("sabrel.runner.runtime_duration_seconds", 1500ms, {{"outcome", "ok"}});
  // The call's own phase "mine" wins over the correlation's "running"; the other points, which
  // give no phase, keep "running".
  logging::Count("runner.outbox.retired", {{"phase", "mine"}}, 1);
  logging::Gauge("runner.slots", {}, 0.25);
  // A single nanosecond on top of 120 seconds must survive as 120.000000001; six significant
  // digits would give 120.
  logging::Timing("t", 2min + 1ns);
  logging::FlushSolvy();
  EXPECT_EQ(
      tails(service_),
      (std::vector<std::string>{
          R"("value":1.5,"metric_type":"gauge","attrs":{"command":"runner serve","outcome":"ok","phase":"running"}})",
          R"("value":1,"metric_type":"counter","attrs":{"command":"runner serve","phase":"mine"}})",
          R"("value":0.25,"metric_type":"gauge","attrs":{"command":"runner serve","phase":"running"}})",
          R"("value":120.000000001,"metric_type":"gauge","attrs":{"command":"runner serve","phase":"running"}})",
      }));
  const auto items = service_.metricItems();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["metric_name"], "sabrel.runner.runtime_duration_seconds");
  EXPECT_EQ(items[0]["service_name"], "quarnel-sabrel");
  EXPECT_EQ(items[0]["project"], "quarnel-sabrel");
  EXPECT_FALSE(items[0].contains("resource_attrs"));
  // The wire text itself, not a re-encoding.
  const std::string body = service_.metricBatches()[0].request.body;
  // The comma closes the number, so the search for 1 cannot be met by 1.5, nor by 1.0.
  EXPECT_NE(body.find(R"("value":1.5,)"), std::string::npos);
  EXPECT_NE(body.find(R"("value":1,)"), std::string::npos);
}

TEST_F(Metrics, NothingWithoutASink) {
  // Counted before a sink is attached, the point is not kept for the one attached next: the flush
  // after it ships no batch.
  logging::Count("c", {}, 1);
  attach();
  logging::FlushSolvy();
  logging::Gauge("g", {}, 1);
  EXPECT_EQ(service_.metricBatches().size(), 0u);
}

}  // namespace
