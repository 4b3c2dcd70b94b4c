// Runs the real command tree in-process against a loopback workflow API,
// with a configuration that names only the fake and a token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "fakes/workflow_api.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"
#include "tree_run.h"

namespace testcmd {

// JSON values compared without regard to the order of object members.
inline nlohmann::json unordered(const fakes::Json& j) { return nlohmann::json::parse(j.dump()); }

class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::unsetQuarnelVariables();
    env_ = std::make_unique<testkit::ScopedEnv>(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"QUARNEL_CONFIG", tmp.join("missing/config.json")},
        {"QUARNEL_WORKFLOW_API_BASE_URL", api.url()},
        {"QUARNEL_API_KEY", "tok"},
        {"XDG_CONFIG_HOME", tmp.join("config")}});
  }
  void TearDown() override { env_.reset(); }

  // A configuration file that does not decode: any command that loads it
  // exits 10.
  void breakConfiguration() {
    testkit::writeFile(tmp.join("broken.json"), "{");
    ::setenv("QUARNEL_CONFIG", tmp.join("broken.json").c_str(), 1);
  }

  CommandRun run(const std::vector<std::string>& argv) { return runProgramTree(argv); }

  testkit::TempDir tmp;
  fakes::FakeWorkflowAPI api;

 private:
  std::unique_ptr<testkit::ScopedEnv> env_;
};

}  // namespace testcmd
