// Git commands that may reach a remote: a sealed environment (an allow-list
// of the runner's variables, no system or global configuration, no prompts,
// no optional locks, "LC_ALL=C"), bounded output, and a leased credential
// handed to Git only through the program's own askpass mode.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace runner::repositories {

// The most combined output a remote Git command may print on success.
inline constexpr size_t kRemoteGitOutputLimit = 64 << 10;
// The most of a failed command's output its error keeps.
inline constexpr size_t kRemoteGitExcerptLimit = 1000;

// What Git answers its credential prompts with.
struct RemoteCredential {
  std::string username;
  std::string token;
  // The program Git asks; empty: this executable, whose askpass mode
  // answers from the variables set below.
  std::string askPassProgram;
};

// The sealed environment: the allow-listed variables of this process, then
// the fixed Git settings, then (with a credential) GIT_ASKPASS pointing at
// askPassProgram and the askpass variables.
std::vector<std::string> remoteGitEnvironment(const std::optional<RemoteCredential>& credential,
                                              std::string_view askPassProgram);

// Runs `git -C dir <guards> args...` with remoteGitEnvironment; the guards
// switch off hooks, fsmonitor, submodule recursion and credential helpers.
// Returns the trimmed combined
// output. Errors:
//   "trusted Git askpass executable is unavailable"  (own path unknown)
//   "git remote output exceeded its bound"           (over the limit)
//   "git <first arg> failed: <excerpt>"  the process failure as cause; the
//       excerpt is the output's tail, the token removed
[[nodiscard]] base::Result<std::string> runRemoteGit(const base::Context& ctx, std::string_view dir,
                                                     const std::optional<RemoteCredential>& credential,
                                                     const std::vector<std::string>& args);

// "https://github.com/<owner>/<name>.git" for provider "github" and an
// owner/name whose parts are a letter or digit and up to 99 letters, digits,
// ".", "_" or "-" (neither "." nor ".."). Errors: "trusted Git credential
// provider is unsupported", "trusted Git credential repository is invalid".
[[nodiscard]] base::Result<std::string> providerRepositoryRemote(std::string_view provider,
                                                                 std::string_view repository);

// Maps (provider, repository) to the URL a credentialed command reaches;
// providerRepositoryRemote unless a test points it elsewhere.
using RemoteResolver = std::function<base::Result<std::string>(std::string_view provider, std::string_view repository)>;

}  // namespace runner::repositories
