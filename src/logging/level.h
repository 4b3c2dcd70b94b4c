// The process log level, read and written atomically. DEBUG -4, INFO 0,
// WARN 4, ERROR 8: the root command sets it before any command runs.
#pragma once

#include <atomic>

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

void setLevel(Level level);
Level level();
inline bool enabled(Level l) { return static_cast<int>(l) >= static_cast<int>(level()); }

}  // namespace logging
