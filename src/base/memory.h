// The process's own memory as the system sees it.
#pragma once

#include <cstdint>

namespace base {

// Hands the heap's free pages back to the system. The allocator keeps what
// a busy moment freed inside its heap, so a daemon that never calls this
// holds its busiest moment's memory for the rest of its life. A no-op
// where the C library has no such call.
void releaseFreeMemory();

// The resident set size in bytes, from /proc/self/statm; 0 when unreadable.
uint64_t residentBytes();

}  // namespace base
