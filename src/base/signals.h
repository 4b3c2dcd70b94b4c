// Interrupt and terminate cancel the root context of long-running commands.
#pragma once

#include "base/context.h"

namespace base {

// Returns a child of parent that SIGINT or SIGTERM cancels. Installs the
// handlers on first use; a watcher thread turns the signal into cancel().
Context cancelOnSignals(const Context& parent);

}  // namespace base
