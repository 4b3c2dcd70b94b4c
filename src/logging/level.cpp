/*
 * Holds the process log level in one atomic integer and names levels for text lines and for
 * shipped records. Both naming functions compare against the lower bounds of the ranges, so levels
 * between the named ones work too.
 */
#include "logging/level.h"

#include <atomic>
#include <string_view>

namespace logging {
namespace {

// Relaxed access is enough, since the level guards no other data.
std::atomic<int> gLevel{static_cast<int>(Level::Info)};

// Only the plus needs adding, as to_string writes the minus itself: 6 gives "WARN+2", -6 gives
// "DEBUG-2".
std::string named(std::string_view base, int distance) {
  std::string out(base);
  if (distance > 0) out += '+';
  if (distance != 0) out += std::to_string(distance);
  return out;
}

}  // namespace

void setLevel(Level l) { gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

std::string levelName(Level l) {
  const int v = static_cast<int>(l);
  if (v < static_cast<int>(Level::Info)) return named("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return named("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return named("WARN", v - static_cast<int>(Level::Warn));
  return named("ERROR", v - static_cast<int>(Level::Error));
}

std::string_view shippedLevelName(Level l) {
  const int v = static_cast<int>(l);
  if (v >= static_cast<int>(Level::Error)) return "ERROR";
  if (v >= static_cast<int>(Level::Warn)) return "WARNING";
  if (v >= static_cast<int>(Level::Info)) return "INFO";
  return "DEBUG";
}

}  // namespace logging
