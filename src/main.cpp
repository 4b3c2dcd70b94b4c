#include <iostream>
#include <string>
#include <vector>

#include "base/detached_removal.h"
#include "cmd/command.h"
#include "cmd/root.h"
#include "runner/repositories/git_askpass.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Git runs us as its askpass helper: answer before building any command.
  const auto askpass = runner::repositories::HandleGitAskPass(args);
  if (askpass.handled) return askpass.error ? 1 : 0;
  // The version alone needs no command tree, whose building is most of the
  // cost of a start; the tree prints the same line.
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << cmd::versionLine();
    return 0;
  }
  const int code = cmd::Execute(args);
  // Trees the run left for removal go before the process does.
  base::waitForDetachedRemovals();
  return code;
}
