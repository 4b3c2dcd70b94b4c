// Ending what an earlier serve's runs left running: an agent and the
// commands of its tools, found by the marks the run put in their
// environments, outlive a serve killed together with their reapers.
#pragma once

#include <set>
#include <span>
#include <string>

#include "runnerprotocol/assignment.h"

namespace runner::broker {

// Ends every process of the earlier runs of the assignments: first each
// run's control group, where it had one and no live serve runs in it (a
// group that cannot be ended holds its execution back), then what the
// marks find (one search of /proc serves them all): each found is stopped, search after search until
// one finds no process not stopped before, then all are killed, again until
// none is left or kEndDescendantsBound has passed. Processes under a live
// serve are left alone. Returns the executions with something left: a
// process that outlived the bound, or a process of this user whose
// environment could not be read and that is not provably another's
// (base::setAsideKnownUnreadable): it may be any run's, so every execution
// asked about is held back, and it is not signalled. Each is named in an
// error log line. The one place a run's processes are ended at a start.
std::set<std::string> endEarlierRuns(std::span<const runnerprotocol::Assignment> runs);

}  // namespace runner::broker
