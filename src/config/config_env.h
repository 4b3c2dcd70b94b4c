// The QUARNEL_ environment overrides of the configuration record.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/config.h"

namespace config {

// Looks a variable up: nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

EnvLookup processEnv();

// Applies every override in order, then the cross-check of integration tests
// against coding artifacts; the first failure ends it.
[[nodiscard]] base::Result<> applyOverrides(Config& cfg, const EnvLookup& env);

}  // namespace config
