/*
 * Builds coded refusals, and wraps a runner so that extra variables travel with its commands. The
 * wrapper works on a copy of the specification and changes nothing of its own during a call, so
 * concurrent calls depend only on the inner runner.
 */
#include "runnertools/command_runner.h"

namespace runnertools {

base::Error commandRunnerError(std::string code, std::string message, std::optional<base::Error> cause) {
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  // Copied before message is moved into the payload, so that the error's text and the payload hold
  // the same words.
  std::string text = message;
  return base::Error::withPayload(std::move(text), std::move(causes),
                                  CommandRunnerError{std::move(code), std::move(message), false});
}

namespace {

class MarkedCommandRunner final : public CommandRunner {
 public:
  MarkedCommandRunner(std::shared_ptr<CommandRunner> inner, std::map<std::string, std::string> marks)
      : inner_(std::move(inner)), marks_(std::move(marks)) {}

  CommandOutcome Run(const base::Context& ctx, const CommandSpec& spec) const override {
    CommandSpec marked = spec;
    // insert leaves an existing key alone. When runners are wrapped twice, the outer one adds its
    // marks first and so wins over the inner one.
    marked.Marks.insert(marks_.begin(), marks_.end());
    return inner_->Run(ctx, marked);
  }
  std::optional<base::Error> processesLeft() const override { return inner_->processesLeft(); }

 private:
  std::shared_ptr<CommandRunner> inner_;
  std::map<std::string, std::string> marks_;
};

}  // namespace

std::shared_ptr<CommandRunner> markCommands(std::shared_ptr<CommandRunner> inner,
                                            std::map<std::string, std::string> marks) {
  return std::make_shared<MarkedCommandRunner>(std::move(inner), std::move(marks));
}

}  // namespace runnertools
