#include <string>
#include <vector>

#include "cmd/root.h"
#include "runner/repositories/git_askpass.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Git runs us as its askpass helper: answer before building any command.
  const auto askpass = runner::repositories::HandleGitAskPass(args);
  if (askpass.handled) return askpass.error ? 1 : 0;
  return cmd::Execute(args);
}
