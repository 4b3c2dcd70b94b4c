// The runner group's persistent flags as the real command tree binds them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cmd/root.h"
#include "testkit/testkit.h"
#include "tree_run.h"

namespace {

testcmd::CommandRun runFreshTree(const std::vector<std::string>& argv) { return testcmd::runProgramTree(argv); }

class RunnerFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUARNEL_CONFIG");
    setenv("XDG_CONFIG_HOME", dir_.join("config").c_str(), 1);
    testkit::writeFile(dir_.join("file"), "not a directory");
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  // A --state-db below a regular file: opening it fails before any SQLite.
  std::string brokenDB() const { return dir_.join("file/runner.db"); }
  std::string brokenDBError() const {
    return "Error: create runner state directory: mkdir " + dir_.join("file") + ": not a directory\n";
  }

  testkit::TempDir dir_;
};

TEST_F(RunnerFlags, ReachTheCommandOnEitherSideOfItsName) {
  const std::vector<std::vector<std::string>> cases = {
      {"runner", "--state-db", brokenDB(), "status"},
      {"runner", "status", "--state-db", brokenDB()},
      {"runner", "repositories", "--state-db", brokenDB(), "list"},
      {"runner", "--state-db", brokenDB(), "repositories", "list", "--verbose-paths"},
  };
  for (const auto& argv : cases) {
    const auto r = runFreshTree(argv);
    EXPECT_EQ(r.code, 10) << argv[1] << " " << argv[2];
    EXPECT_EQ(r.err, brokenDBError()) << argv[1] << " " << argv[2];
  }
}

// Flag values belong to one tree: a second tree in the same process starts
// from the defaults.
TEST_F(RunnerFlags, DoNotOutliveTheirTree) {
  ASSERT_EQ(runFreshTree({"runner", "repositories", "list", "--state-db", brokenDB(), "--verbose-paths"}).code, 10);
  const auto r = runFreshTree({"runner", "repositories", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");  // the default database, and paths redacted again
  EXPECT_EQ(testkit::fileMode(dir_.join("config/quarnel-sabrel/runner.db")), 0600);
}

}  // namespace
