// The process's own memory as the system sees it.
#pragma once

namespace base {

// Hands the heap's free pages back to the system. The allocator keeps what
// a busy moment freed inside its heap, so a daemon that never calls this
// holds its busiest moment's memory for the rest of its life. A no-op
// where the C library has no such call.
void releaseFreeMemory();

}  // namespace base
