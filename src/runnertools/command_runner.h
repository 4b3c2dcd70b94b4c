// The one contract every command run for the agent runtime goes through: a
// command specification in, the exit code and captured output (or a coded
// refusal) out. SandboxCommandRunner (command_sandbox.h) implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"

namespace runnertools {

struct CommandSpec {
  std::vector<std::string> Argv;  // the program first; at least one item
  std::string WorkspaceRoot;      // host path; surrounding white space ignored
  std::string WorkingDirectory;   // relative to the workspace; empty is "."
  std::chrono::nanoseconds Timeout{0};
  int64_t MaxOutputBytes = 0;  // one budget for stdout and stderr together
  bool Test = false;           // a test command; the sandbox does not act on it
  std::map<std::string, std::string> Environment;
  std::string NetworkMode;  // "deny" (also blank) or "pod-policy"
  bool WorkspaceReadOnly = false;
  // Directories, or single regular files, granted read-only at their paths.
  std::vector<std::string> ReadOnlyRoots;
  // Variables set in the command's environment past validation, by the
  // runner rather than the caller: what a later start looks for to end
  // processes a run left (markCommands).
  std::map<std::string, std::string> Marks;
};

struct CommandResult {
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;

  static constexpr std::string_view kName = "CommandResult";
  static constexpr auto kFields = std::make_tuple(base::json::field("exit_code", &CommandResult::ExitCode),
                                                  base::json::field("stdout", &CommandResult::Stdout),
                                                  base::json::field("stderr", &CommandResult::Stderr));
};

// The payload of a coded refusal. The error's text is Message alone and its
// cause (if any) is the underlying failure: match with find<CommandRunnerError>.
struct CommandRunnerError {
  std::string Code;  // snake_case, e.g. "command_timeout"
  std::string Message;
  bool Retryable = false;
};

base::Error commandRunnerError(std::string code, std::string message,
                               std::optional<base::Error> cause = std::nullopt);

// What Run gives: a result and, when the run failed, an error. With
// "command_output_exceeded" and "command_timeout" the result still holds the
// output captured so far; with every other error it is empty.
struct CommandOutcome {
  CommandResult result;
  std::optional<base::Error> error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Synchronous; safe to call from several threads at once.
  [[nodiscard]] virtual CommandOutcome Run(const base::Context& ctx, const CommandSpec& spec) const = 0;
  // Set once a command's processes could not all be confirmed ended (that
  // call failed): what may still run then, so that whoever hands the
  // workspace on afterwards does not. Never cleared.
  virtual std::optional<base::Error> processesLeft() const { return std::nullopt; }
};

// A runner that runs each command of inner with marks added to its Marks
// (the command's own win), and says what inner says was left.
std::shared_ptr<CommandRunner> markCommands(std::shared_ptr<CommandRunner> inner,
                                            std::map<std::string, std::string> marks);

}  // namespace runnertools
