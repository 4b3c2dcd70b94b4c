// The process log level, read and written atomically: DEBUG -4, INFO 0,
// WARN 4, ERROR 8. The root command sets it before any command runs; the
// text lines on standard error show records at or above it.
#pragma once

#include <string>

namespace logging {

// Levels between the named ones are valid too; callers use the named four.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

void setLevel(Level level);
Level level();
// True when a record at l is at or above the current level.
inline bool enabled(Level l) { return static_cast<int>(l) >= static_cast<int>(level()); }

// The name on a text line: "DEBUG", "INFO", "WARN", "ERROR"; a level between
// them is named by the one below and the distance ("INFO+2", "DEBUG-1").
std::string levelName(Level l);

// The name in a shipped record, by range: "ERROR" from 8, "WARNING" from 4,
// "INFO" from 0, "DEBUG" below.
std::string_view shippedLevelName(Level l);

}  // namespace logging
