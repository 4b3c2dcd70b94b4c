/*
 * Calls runnerSandboxRuntime on one shared config and reads both its result and its log lines. The
 * outcomes are kept apart: a missing tool is a success holding a null pointer, with the reason
 * logged, while a bad URL is an error. The last calls build a real runtime and read the sandbox
 * directory, its mode, the image digest and the git path back from its config.
 */
#include "cmd/runner_serve_sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace cmd {
namespace {

struct LogLines {
  std::vector<std::string> lines;
  LogLines() {
    logging::Init([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The callback installed above holds this, so another Init must replace it before lines is
  // destroyed, or a later log call would write to a dead vector.
  ~LogLines() { logging::Init(); }
  bool mention(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(RunnerSandboxOption, IsBuiltBesideTheStateDatabaseOnlyWithLocalToolsAndGit) {
  testkit::TempDir dir;
  const std::string db = dir.join("state/runner.db");
  auto credential = auth::NewStaticTokenSource("api-key");
  config::Config cfg;
  cfg.runner_agent_runner_image_digest = "sha256:" + std::string(64, 'a');
  {
    LogLines log;
    auto none = runnerSandboxRuntime(cfg, db, "https://api.example", credential, false);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, nullptr);
    EXPECT_TRUE(log.mention("sandbox-v1 withheld: the command sandbox probe did not pass"));
    EXPECT_FALSE(log.mention("git is unavailable"));
  }
  {
    LogLines log;
    // Nothing has created this directory, so a PATH search finds no git until the block ends.
    testkit::ScopedEnv path("PATH", dir.join("empty"));
    auto none = runnerSandboxRuntime(cfg, db, "https://api.example", credential, true);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, nullptr);
    EXPECT_TRUE(log.mention("sandbox-v1 withheld: git is unavailable"));
  }
  auto refused = runnerSandboxRuntime(cfg, db, "api.example", credential, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sandbox core API URL is invalid");

  auto built = runnerSandboxRuntime(cfg, db, "https://api.example", credential, true);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_NE(*built, nullptr);
  const auto& config = (*built)->config();
  EXPECT_EQ(config.Root, dir.join("state/sandboxes"));
  EXPECT_EQ(testkit::fileMode(config.Root), 0700);
  EXPECT_EQ(config.ImageDigest, cfg.runner_agent_runner_image_digest);
  EXPECT_TRUE(std::filesystem::path(config.GitBinary).is_absolute()) << config.GitBinary;
  // Both digests are now set, and the environment digest is expected to win over the agent runner
  // image digest.
  cfg.runner_environment_digest = "sha256:" + std::string(64, 'c');
  EXPECT_EQ(MUST(runnerSandboxRuntime(cfg, db, "https://api.example", credential, true))->config().ImageDigest,
            cfg.runner_environment_digest);
}

}  // namespace
}  // namespace cmd
