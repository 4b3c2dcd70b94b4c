/*
 * Exercises the configuration record from end to end: loading it from disk, deriving URLs and
 * paths from it, rendering it for display and saving it. The fixture gives each test its own
 * temporary per-user directory and a process environment without overrides, so Load and Save work
 * on files the test controls. Where QUARNEL_CONFIG is set, it takes the place of the per-user
 * file, and the tests unset it before they go back to that file.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/testkit.h"

namespace {

// Points the per-user directory at a temp dir and clears every override.
class ConfigTest : public ::testing::Test {
 protected:
  // Environment variables outlive a test in the same process. The first test leaves
  // QUARNEL_API_KEY set, for example, so clearing happens before each test rather than after it.
  void SetUp() override {
    testkit::unsetQuarnelVariables();
    setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
  }
  std::string configPath() const { return dir_.join("quarnel-sabrel/config.json"); }
  // The directory does not exist in a new temp dir, so it is made first. Calling this again is
  // fine: an existing directory is no error, and the broken-file loop depends on the content being
  // replaced.
  void writeConfig(const std::string& content) {
    std::filesystem::create_directories(dir_.join("quarnel-sabrel"));
    testkit::writeFile(configPath(), content, 0600);
  }
  // GoogleTest builds a new fixture object for each test, so files do not carry over from one test
  // to the next.
  testkit::TempDir dir_;
};

// A missing file is not an error, whether it is the per-user one or one named by QUARNEL_CONFIG,
// and the environment overrides still apply to the empty record.
TEST_F(ConfigTest, MissingFileGivesAnEmptyRecordAndDefaultEndpoints) {
  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->api_base_url, "");
  EXPECT_EQ(cfg->WorkflowAPIURL(), config::kDefaultWorkflowAPIURL);
  setenv("QUARNEL_CONFIG", dir_.join("nope.json").c_str(), 1);
  setenv("QUARNEL_API_KEY", "k", 1);
  cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_key, "k");
  unsetenv("QUARNEL_CONFIG");
}

TEST_F(ConfigTest, FileKeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // The unknown key holds an array, so the whole value has to be skipped, not just a plain scalar,
  // for the roots after it to be read.
  writeConfig(R"({"API_KEY":"abc","Runner_Max_Concurrency":3,"something_else":[1],"runner_allowed_roots":["/r"]})");
  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->api_key, "abc");
  EXPECT_EQ(cfg->runner_max_concurrency, 3);
  EXPECT_EQ(cfg->runner_allowed_roots, std::vector<std::string>{"/r"});
}

TEST_F(ConfigTest, BrokenFilesFail) {
  // In turn: text after the closing brace, an object cut short, and a string where a number is
  // expected, which is not converted.
  const char* broken[] = {R"({"api_key":"a"} x)", R"({"api_key":)", R"({"runner_max_concurrency":"3"})"};
  for (const char* content : broken) {
    writeConfig(content);
    EXPECT_FALSE(config::Load()) << content;
  }
  // This file is well formed, so the failure comes from the rule between two keys, which Load
  // applies even with no variable set.
  writeConfig(R"({"runner_integration_tests_enabled":true})");
  auto cross = config::Load();
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().text(), "integration tests require durable coding artifacts");
}

TEST_F(ConfigTest, WorkflowAPIURLFollowsTheCoreURL) {
  const std::string core(config::kDefaultCoreAPIURL);
  struct Case {
    std::string workflow, api, want;
  };
  // An explicit workflow URL wins and is returned untrimmed. Otherwise the core URL decides:
  // blank, or equal to the default core once blanks, a trailing slash and "/api" are set aside, it
  // gives the default workflow URL; another host is returned exactly as written, blanks included.
  const Case cases[] = {
      {" https://wf/ ", "https://x", " https://wf/ "},
      {"", core + "/api/", std::string(config::kDefaultWorkflowAPIURL)},
      {"", " " + core + "/ ", std::string(config::kDefaultWorkflowAPIURL)},
      {"", "  ", std::string(config::kDefaultWorkflowAPIURL)},
      {"", " https://self.hosted/ ", " https://self.hosted/ "},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.workflow_api_base_url = c.workflow;
    cfg.api_base_url = c.api;
    EXPECT_EQ(cfg.WorkflowAPIURL(), c.want) << c.api;
  }
}

TEST_F(ConfigTest, DerivedRunnerPaths) {
  config::Config cfg;
  EXPECT_EQ(*cfg.RunnerStateDBPath(), dir_.join("quarnel-sabrel/runner.db"));
  EXPECT_EQ(*cfg.RunnerWorktreeRootPath(), dir_.join("quarnel-sabrel/worktrees"));
  // A relative path is resolved against the working directory, not the configuration directory. An
  // absolute one is only cleaned: "/abs/./wt/" becomes "/abs/wt".
  cfg.runner_state_db = "rel/state.db";
  cfg.runner_worktree_root = "/abs/./wt/";
  EXPECT_EQ(*cfg.RunnerStateDBPath(), std::filesystem::current_path().string() + "/rel/state.db");
  EXPECT_EQ(*cfg.RunnerWorktreeRootPath(), "/abs/wt");
  EXPECT_EQ(config::ConfigDir(), dir_.join("quarnel-sabrel"));
}

TEST_F(ConfigTest, RenderingRedactsSecretsAndLocalPaths) {
  EXPECT_EQ(config::String(nullptr), "<nil>");
  config::Config cfg;
  // One character past the masking limit: "abcde" shows its first four characters and a marker,
  // while "xyz" becomes four stars, which do not tell its length.
  cfg.api_key = "abcde";
  cfg.solvy_api_key = "xyz";
  cfg.api_key_file = "/secret/token";
  cfg.solvy_api_key_file = "/visible/solvy";
  cfg.runner_allowed_roots = {"/a", "/b"};
  cfg.runner_state_db = "/s.db";
  cfg.runner_worktree_root = "/wt";
  cfg.runner_environment_manifest = "/m.json";
  cfg.runner_dependency_bundle_root = "/deps";
  cfg.runner_runtime_command = "/bin/agent";
  cfg.local_target = "http://x?a=1&b=<2>";
  cfg.api_base_url = "https://TOKEN@api.test";
  // The slash inside the password would end the host part for an ordinary URL parser, yet
  // everything up to the "@" must go. The next URL has a single slash after the scheme and must
  // lose its credentials too.
  cfg.workflow_api_base_url = "https://u:se/cret@wf.test/x";
  cfg.solvy_base_url = "https:/k:s3cr3t@solvy.test";
  // The raw strings need the j delimiter because the masked key contains a parenthesis followed by
  // a quote, which would end a plain raw string. Two roots collapse into one placeholder, so their
  // number is hidden as well.
  EXPECT_EQ(
      cfg.String(),
      R"j({"api_base_url":"https://api.test","api_key":"abcd…(redacted)","api_key_file":"[redacted-token-path]",)j"
      R"j("redirect_uuid":"","local_target":"http://x?a=1\u0026b=\u003c2\u003e",)j"
      R"j("workflow_api_base_url":"https://wf.test/x",)j"
      R"j("runner_allowed_roots":["[redacted-local-roots]"],"runner_state_db":"[redacted-local-path]",)j"
      R"j("runner_worktree_root":"[redacted-local-path]","runner_runtime_command":"[redacted-local-command]",)j"
      R"j("runner_environment_manifest":"[redacted-local-path]",)j"
      R"j("runner_dependency_bundle_root":"[redacted-local-path]","solvy_base_url":"https:/solvy.test",)j"
      R"j("solvy_api_key":"****",)j"
      R"j("solvy_api_key_file":"/visible/solvy"})j");
  EXPECT_EQ(cfg.api_key, "abcde");  // the record itself is untouched
  EXPECT_EQ(config::maskSecret("abcd"), "****");
  EXPECT_EQ(config::maskSecret(""), "");
}

TEST_F(ConfigTest, SaveWritesPrivatelyInKeyOrderAndRoundTrips) {
  config::Config cfg;
  cfg.api_key = "tok";
  cfg.runner_max_concurrency = 2;
  cfg.runner_coding_artifacts_enabled = true;
  cfg.solvy_environment = "prod";
  // The first five keys are written even when empty; the later ones appear only when set. The text
  // ends at the brace, without a newline.
  const std::string want =
      "{\n  \"api_base_url\": \"\",\n  \"api_key\": \"tok\",\n  \"redirect_uuid\": \"\",\n"
      "  \"local_target\": \"\",\n  \"workflow_api_base_url\": \"\",\n  \"runner_max_concurrency\": 2,\n"
      "  \"runner_coding_artifacts_enabled\": true,\n  \"solvy_environment\": \"prod\"\n}";
  // QUARNEL_CONFIG names the file every command reads: it is the one saved.
  const std::string elsewhere = dir_.join("elsewhere/c.json");
  setenv("QUARNEL_CONFIG", elsewhere.c_str(), 1);
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(testkit::fileMode(elsewhere), 0600);
  EXPECT_EQ(testkit::fileMode(dir_.join("elsewhere")), 0700);
  EXPECT_EQ(testkit::readFile(elsewhere), want);
  // Checked before the second Save, which does create the per-user file.
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  unsetenv("QUARNEL_CONFIG");
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(testkit::fileMode(configPath()), 0600);
  EXPECT_EQ(testkit::fileMode(dir_.join("quarnel-sabrel")), 0700);
  EXPECT_EQ(testkit::readFile(configPath()), want);
  // An existing readable file becomes private too.
  ::chmod(configPath().c_str(), 0644);
  // Saving over a file with mode 0644 must tighten it to 0600, not keep the old mode.
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(testkit::fileMode(configPath()), 0600);
  auto back = config::Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->runner_max_concurrency, 2);
  EXPECT_TRUE(back->runner_coding_artifacts_enabled);
}

}  // namespace
