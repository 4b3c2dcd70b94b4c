// The processes whose environment carries given entries: how a runner finds
// what a run started (an agent, the commands of its tools) after the run's
// own supervision let go of it, by the marks the run put in their
// environments.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Whether the environment block of /proc (NUL-separated "NAME=value"
// entries) holds every one of entries exactly.
bool environmentHolds(std::string_view environ, std::span<const std::string> entries);

// The environment block of pid; none when it cannot be read (another
// user's process, one that ended). A process whose leading thread ended
// while others of it run shows theirs.
std::optional<std::string> processEnvironment(pid_t pid);

// Whether every thread of pid has ended (it is a zombie, or gone): a
// leader that ended while other threads of it run is no such process.
bool processEnded(pid_t pid);

// The live processes other than this one whose environment holds every one
// of entries, in /proc order. A process whose environment cannot be read
// (another user's, one that ended meanwhile) is not among them, and neither
// is one whose every thread ended: it runs nothing any more.
std::vector<pid_t> processesWithEnvironment(std::span<const std::string> entries);

}  // namespace base
