/*
 * Turns each measurement into one metric point for the attached sink. The public helpers choose
 * the metric type and go through ship, which drops the point when no sink is attached.
 */
#include "logging/metrics.h"

#include "logging/logger.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"

namespace logging {
namespace {

void ship(std::string_view name, std::string_view type, const solvy::Fields& attrs, double value) {
  auto sink = attachedSink();
  if (!sink) return;
  solvy::MetricPoint point;
  point.metric_name = name;
  point.service_name = "quarnel-sabrel";
  point.metric_type = type;
  point.value = value;
  point.attrs = solvy::Context();
  // Runs after the process's fields are in place, so a caller's key replaces an equal one.
  for (const auto& [key, v] : attrs) point.attrs.insert_or_assign(key, v);
  sink->Metric(std::move(point));
}

}  // namespace

void Timing(std::string_view name, base::Duration duration, const solvy::Fields& attrs) {
  // Seconds and remainder are converted apart, so a large nanosecond count is not rounded before
  // the division: 1500ms gives 1 + 500000000 / 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
  ship(name, "gauge", attrs, seconds);
}

void Count(std::string_view name, const solvy::Fields& attrs, double value) { ship(name, "counter", attrs, value); }

void Gauge(std::string_view name, const solvy::Fields& attrs, double value) { ship(name, "gauge", attrs, value); }

}  // namespace logging
