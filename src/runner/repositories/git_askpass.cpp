/*
 * Answers Git's credential prompts: Git passes the prompt as arguments and reads the reply from
 * standard output. The handler takes its settings from the environment, blanks the token if the
 * prompt names another host, then has the answer chosen and writes it as one line. With the mode
 * not "1" it writes nothing and returns a default outcome.
 */
#include "runner/repositories/git_askpass.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "runner/repositories/remote_git.h"

namespace runner::repositories {

std::optional<std::string> askPassAnswer(const char* mode, const char* username, const char* token,
                                         const std::vector<std::string>& args) {
  if (mode == nullptr || std::string_view(mode) != "1") return std::nullopt;
  std::string prompt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) prompt += ' ';
    prompt += args[i];
  }
  prompt = base::toLowerASCII(prompt);
  // A prompt without "username" in it, such as one for a password, gets the token.
  const char* answer = prompt.find("username") != std::string::npos ? username : token;
  return std::string(answer ? answer : "");
}

bool askPassPromptNamesHost(const std::vector<std::string>& args, std::string_view host) {
  std::string prompt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) prompt += ' ';
    prompt += args[i];
  }
  const size_t open = prompt.find('\'');
  const size_t close = prompt.rfind('\'');
  if (open == std::string::npos || close <= open) return false;
  // Read as remoteHost read the remote's URL, so both name a host alike.
  const std::string named = remoteHost(std::string_view(prompt).substr(open + 1, close - open - 1));
  return !host.empty() && !named.empty() && base::equalFoldASCII(named, host);
}

AskPassOutcome HandleGitAskPass(const std::vector<std::string>& args) {
  const char* host = getenv("TALVENDO_GIT_ASKPASS_HOST");
  const char* token = getenv("TALVENDO_GIT_ASKPASS_TOKEN");
  // Must precede the choice of answer; a username prompt is still answered.
  if (host != nullptr && !askPassPromptNamesHost(args, host)) token = "";
  auto answer =
      askPassAnswer(getenv("TALVENDO_GIT_ASKPASS_MODE"), getenv("TALVENDO_GIT_ASKPASS_USERNAME"), token, args);
  if (!answer) return {};
  answer->push_back('\n');
  std::string_view rest = *answer;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) return {true, base::errorf("write askpass answer: errno %d", errno)};
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {true, std::nullopt};
}

}  // namespace runner::repositories
