// What the tests ask of the machine's processes: which are alive with a given
// token in their command line, whether one ended, and a wait until a state
// holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

// The pids of live processes whose command line holds token (and not
// unless, when given). A process that exits while it is read is not listed.
std::vector<pid_t> processesWithCommandLine(const std::string& token, const std::string& unless = "");
inline bool anyProcessWithCommandLine(const std::string& token) { return !processesWithCommandLine(token).empty(); }

// Gone, or a zombie that no longer runs.
bool processEnded(pid_t pid);

// A name no other test of this process, nor another test process, uses:
// "test-<what>-<pid>-<n>".
std::string uniqueTestName(const std::string& what);

// Polls pred until it holds; false when it still does not after within.
// The bound is only a safety net for a state that never comes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(30));

}  // namespace testkit
