// The processes whose environment carries given entries: how a runner finds
// what a run started (an agent, the commands of its tools) after the run's
// own supervision let go of it, by the marks the run put in their
// environments.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Whether the environment block of /proc (NUL-separated "NAME=value"
// entries) holds every one of entries exactly.
bool environmentHolds(std::string_view environ, std::span<const std::string> entries);

// The live processes other than this one whose environment holds every one
// of entries, in /proc order. A process whose environment cannot be read
// (another user's, one that ended meanwhile) is not among them, and neither
// is a zombie: it runs nothing any more.
std::vector<pid_t> processesWithEnvironment(std::span<const std::string> entries);

}  // namespace base
