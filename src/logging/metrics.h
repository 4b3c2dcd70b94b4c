// Metric points for the attached Solvy sink. Without one each helper returns
// at once. A point's attrs are the process's correlation and static fields
// with the caller's attributes over them.
#pragma once

#include <string_view>

#include "base/duration.h"
#include "solvy/records.h"

namespace logging {

// A gauge of the duration in seconds (1500ms ships as 1.5).
void Timing(std::string_view name, base::Duration duration, const solvy::Fields& attrs = {});
// A counter point.
void Count(std::string_view name, const solvy::Fields& attrs, double value);
// A gauge point.
void Gauge(std::string_view name, const solvy::Fields& attrs, double value);

}  // namespace logging
