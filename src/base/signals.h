// Interrupt and terminate cancel the root context of long-running commands.
#pragma once

#include "base/context.h"

namespace base {

// Returns a child of parent that SIGINT or SIGTERM cancels, and SIGHUP too
// with hangUp (a long-running command whose terminal closed stops as it
// would when asked to). Installs the handlers on first use; a watcher
// thread turns the signal into cancel().
Context cancelOnSignals(const Context& parent, bool hangUp = false);

}  // namespace base
