// The delivery runner names the running executable as Git's askpass helper;
// in this test program that is the test binary, which therefore answers
// Git's prompts as the product does, before any test runs.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner/repositories/git_askpass.h"

namespace {

std::vector<std::string> commandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

const bool kAnsweredAsAskPass = [] {
  const auto outcome = runner::repositories::HandleGitAskPass(commandLineArguments());
  if (outcome.handled) ::_exit(outcome.error ? 1 : 0);
  return false;
}();

}  // namespace
