// The program is its own Git askpass helper: with TALVENDO_GIT_ASKPASS_MODE
// exactly "1" it answers Git's prompt from the environment and the process
// ends before any command parsing. The credential never reaches argv or disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace runner::repositories {

struct AskPassOutcome {
  bool handled = false;
  std::optional<base::Error> error;  // set when the answer could not be written
};

// Reads only the three TALVENDO_GIT_ASKPASS_ variables and args (the command
// line without the program name); writes only to standard output (fd 1).
AskPassOutcome HandleGitAskPass(const std::vector<std::string>& args);

// The answer for a prompt, or nullopt when the mode is off. Pure.
std::optional<std::string> askPassAnswer(const char* mode, const char* username, const char* token,
                                         const std::vector<std::string>& args);

}  // namespace runner::repositories
