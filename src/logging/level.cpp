#include "logging/level.h"

namespace logging {
namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
}  // namespace

void setLevel(Level l) { gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

}  // namespace logging
