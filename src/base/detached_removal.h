// Removal of trees that someone else shaped, off the caller's clock: a
// chain thousands of directories deep takes seconds to remove on a busy
// disk, which must not hold a tool call past its bound or a loop past its
// tick.
#pragma once

#include <string>

namespace base {

// Removes path and everything below it (as removeTree does) on a
// background thread. The name is free when this returns: path is renamed
// to a hidden sibling (".<name>.removing-<hex>") that the thread removes;
// where the rename fails, the thread removes path itself. A failure is
// logged by no one: callers put such trees under a directory that is
// cleared at the next start, where a process exit would leave them too.
void removeTreeDetached(const std::string& path);

// Returns once every removal started before the call has ended.
void waitForDetachedRemovals();

}  // namespace base
