// The program builds only the command group (and the runner command) that a
// command line names; every answer must be what the whole tree gives.
#include <gtest/gtest.h>

#include "cmd/tree_run.h"
#include "testkit/binary.h"

namespace {

TEST(CommandTree, ANarrowedTreeAnswersAsTheWholeOne) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--help"},
      {"runner"},
      {"runner", "--help"},
      {"runner", "status", "--help"},
      {"runner", "stauts"},
      {"runner", "status", "extra"},
      {"-v", "runner", "status", "--bogus"},
      {"runner", "--state-db", "/nonexistent/x", "status", "--bogus"},
      {"runner", "serve", "--help"},
      {"runner", "repositories", "list", "--help"},
      {"runner", "repositories", "--bogus"},
      {"runner", "drain", "--reason"},
      {"runner", "environment", "--help"},
      {"ticket", "--help"},
      {"ticket", "search", "--bogus"},
      {"hook", "redirect", "--help"},
      {"vw", "validate", "--help"},
      {"configure", "--help"},
      {"runer", "status"},
      {"--", "runner"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& word : line) shown += " " + word;
    SCOPED_TRACE(shown);
    const auto whole = testcmd::runProgramTree(line);
    const auto program = testkit::runBinary(line, {.env = {{"QUARNEL_CONFIG", "/nonexistent/config.json"}}});
    EXPECT_EQ(program.exitCode, whole.code);
    EXPECT_EQ(program.out, whole.out);
    EXPECT_EQ(program.err, whole.err);
  }
}

}  // namespace
