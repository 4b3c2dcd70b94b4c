// The program is its own Git askpass helper: with TALVENDO_GIT_ASKPASS_MODE
// exactly "1" it answers Git's prompt from the environment and the process
// ends before any command parsing. The credential never reaches argv or disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// Whether Git's prompt (args joined) is about host ("host" or "host:port"):
// the quoted URL of "Password for 'https://user@host/...': " names it
// exactly, letter case aside. With TALVENDO_GIT_ASKPASS_HOST set,
// HandleGitAskPass answers the token only for such a prompt and an empty
// line otherwise, so a redirect or rewritten remote never receives it.
bool askPassPromptNamesHost(const std::vector<std::string>& args, std::string_view host);

}  // namespace runner::repositories
