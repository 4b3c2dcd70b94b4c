#include "runnertools/command_runner.h"

namespace runnertools {

base::Error commandRunnerError(std::string code, std::string message, std::optional<base::Error> cause) {
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  std::string text = message;
  return base::Error::withPayload(std::move(text), std::move(causes),
                                  CommandRunnerError{std::move(code), std::move(message), false});
}

}  // namespace runnertools
