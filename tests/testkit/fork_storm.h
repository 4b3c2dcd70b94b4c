// The fork storm a hostile command starts to outlive its run
// (tests/fakes_bin/fork_storm.cpp): chains of processes, each in a process
// group of its own and deaf to SIGTERM, whose bottoms fork a new level as
// soon as a process above them is gone. Every process of it has the token
// in its command line, and it ends by itself after a while.
#pragma once

#include <string>
#include <vector>

namespace testkit {

// The command that starts the storm from program (the built fork_storm, or
// a copy a sandbox can reach): chains of depth processes, for at most
// seconds; ready is made once every chain is full, and then the command
// exits (end "exit") or stays ("stay").
inline std::vector<std::string> forkStormCommand(const std::string& program, const std::string& token, int chains,
                                                 int depth, int seconds, const std::string& ready,
                                                 const std::string& end) {
  return {program, token, std::to_string(chains), std::to_string(depth), std::to_string(seconds), ready, end};
}

}  // namespace testkit
