#include "runner/repositories/git_askpass.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

#include "base/format.h"

namespace runner::repositories {

std::optional<std::string> askPassAnswer(const char* mode, const char* username, const char* token,
                                         const std::vector<std::string>& args) {
  if (mode == nullptr || std::string_view(mode) != "1") return std::nullopt;
  std::string prompt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) prompt += ' ';
    prompt += args[i];
  }
  for (char& c : prompt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* answer = prompt.find("username") != std::string::npos ? username : token;
  return std::string(answer ? answer : "");
}

AskPassOutcome HandleGitAskPass(const std::vector<std::string>& args) {
  auto answer = askPassAnswer(getenv("TALVENDO_GIT_ASKPASS_MODE"), getenv("TALVENDO_GIT_ASKPASS_USERNAME"),
                              getenv("TALVENDO_GIT_ASKPASS_TOKEN"), args);
  if (!answer) return {};
  answer->push_back('\n');
  std::string_view rest = *answer;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {true, base::errorf("write askpass answer: errno %d", errno)};
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {true, std::nullopt};
}

}  // namespace runner::repositories
