// What goes to the Solvy ingestion service: log records and metric points,
// with their JSON keys in the order the service reads them. Map keys are
// written sorted; an empty omissible field is left out.
#pragma once

#include <map>
#include <string>

#include "base/json_record.h"

namespace solvy {

// Context fields of a record, attributes of a metric point: any JSON value
// under a text key.
using Fields = std::map<std::string, base::json::Value>;

struct LogRecord {
  std::string project;      // the sink's Project when empty
  std::string source;       // "runner" or "agent-runner"
  std::string level;        // "DEBUG", "INFO", "WARNING" or "ERROR"
  std::string message;      // at most kMaxMessageBytes once accepted
  Fields context;           // correlation, static and attribute fields
  std::string environment;  // the sink's Environment when empty
  std::string release;      // the sink's Release when empty
  std::string received_at;  // acceptance time when empty
  std::string service;      // "quarnel-sabrel" or "quarnel-agent-runner"
  std::string operation;    // the output stream of an agent line

  static constexpr std::string_view kName = "LogRecord";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("project", &LogRecord::project), base::json::field("source", &LogRecord::source),
      base::json::field("level", &LogRecord::level, base::json::OmitEmpty),
      base::json::field("message", &LogRecord::message),
      base::json::field("context", &LogRecord::context, base::json::OmitEmpty),
      base::json::field("environment", &LogRecord::environment, base::json::OmitEmpty),
      base::json::field("release", &LogRecord::release, base::json::OmitEmpty),
      base::json::field("received_at", &LogRecord::received_at, base::json::OmitEmpty),
      base::json::field("service", &LogRecord::service, base::json::OmitEmpty),
      base::json::field("operation", &LogRecord::operation, base::json::OmitEmpty));
};

// A longer message is cut to its first kMaxMessageBytes bytes.
inline constexpr size_t kMaxMessageBytes = 16384;

struct MetricPoint {
  std::string metric_name;
  std::string project;       // the sink's Project when empty
  std::string service_name;  // "quarnel-sabrel"
  std::string timestamp;     // acceptance time when empty
  double value = 0;
  std::string metric_type;  // "gauge" (when empty) or "counter"
  Fields resource_attrs;    // unused by this program
  Fields attrs;             // correlation, static and caller attributes

  static constexpr std::string_view kName = "MetricPoint";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("metric_name", &MetricPoint::metric_name), base::json::field("project", &MetricPoint::project),
      base::json::field("service_name", &MetricPoint::service_name, base::json::OmitEmpty),
      base::json::field("timestamp", &MetricPoint::timestamp, base::json::OmitEmpty),
      base::json::field("value", &MetricPoint::value),
      base::json::field("metric_type", &MetricPoint::metric_type, base::json::OmitEmpty),
      base::json::field("resource_attrs", &MetricPoint::resource_attrs, base::json::OmitEmpty),
      base::json::field("attrs", &MetricPoint::attrs, base::json::OmitEmpty));
};

}  // namespace solvy
