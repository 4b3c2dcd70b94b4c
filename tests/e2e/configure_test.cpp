// `configure` as a user runs it: prompts on standard output, answers on
// standard input, config.json written privately.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using testkit::runBinary;

TEST(Configure, ClosedInputKeepsCurrentValuesAndSaves) {
  testkit::TempDir home;
  auto r = runBinary({"configure"}, {.env = {{"XDG_CONFIG_HOME", home.str()}, {"QUARNEL_API_KEY", "abcdefgh"}}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string path = home.join("quarnel-sabrel/config.json");
  EXPECT_EQ(testkit::fileMode(path), 0600);
  EXPECT_EQ(testkit::fileMode(home.join("quarnel-sabrel")), 0700);
  // End of input takes the current (empty) values, not the offered defaults;
  // the override's token is stored.
  EXPECT_EQ(testkit::readFile(path),
            "{\n  \"api_base_url\": \"\",\n  \"api_key\": \"abcdefgh\",\n  \"redirect_uuid\": \"\",\n"
            "  \"local_target\": \"\",\n  \"workflow_api_base_url\": \"\"\n}");
  EXPECT_EQ(r.out,
            "API base URL [https://api.quarnel.com]: Workflow API base URL [https://workflows.quarnel.com]: "
            "API token [abcd…(redacted)] (Enter to keep): Redirect UUID (optional, can be passed as arg): "
            "Local target URL [http://127.0.0.1:3000]: Saved " +
                home.str() +
                "/quarnel-sabrel/config.json (mode 0600)\n"
                "Effective config: {\"api_base_url\":\"\",\"api_key\":\"abcd…(redacted)\",\"redirect_uuid\":\"\","
                "\"local_target\":\"\",\"workflow_api_base_url\":\"\"}\n");
  EXPECT_EQ(r.out.find("abcdefgh"), std::string::npos);
}

TEST(Configure, AnswersDefaultsAndKeptToken) {
  testkit::TempDir home;
  std::filesystem::create_directories(home.join("quarnel-sabrel"));
  testkit::writeFile(home.join("quarnel-sabrel/config.json"),
                     R"({"api_key":"old-token","redirect_uuid":"r-1","runner_max_concurrency":4})", 0644);
  // Enter takes the offered value; a typed answer (CR LF stripped) replaces it;
  // an empty token answer keeps the stored token.
  auto r = runBinary({"configure"}, {.env = {{"XDG_CONFIG_HOME", home.str()}},
                                     .stdinData = "\nhttps://wf.example\r\n\n\nhttp://localhost:9"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testkit::readFile(home.join("quarnel-sabrel/config.json")),
            "{\n  \"api_base_url\": \"https://api.quarnel.com\",\n  \"api_key\": \"old-token\",\n"
            "  \"redirect_uuid\": \"r-1\",\n  \"local_target\": \"http://localhost:9\",\n"
            "  \"workflow_api_base_url\": \"https://wf.example\",\n  \"runner_max_concurrency\": 4\n}");
  EXPECT_EQ(testkit::fileMode(home.join("quarnel-sabrel/config.json")), 0600);
  EXPECT_NE(r.out.find("Redirect UUID (optional, can be passed as arg) [r-1]: "), std::string::npos);
}

TEST(Configure, LoadFailuresExitTen) {
  testkit::TempDir home;
  auto bad = runBinary({"configure"}, {.env = {{"XDG_CONFIG_HOME", home.str()}, {"QUARNEL_RUNNER_MAX_CONCURRENCY", "x"}}});
  EXPECT_EQ(bad.exitCode, 10);
  EXPECT_EQ(bad.err,
            "Error: load existing config: QUARNEL_RUNNER_MAX_CONCURRENCY: strconv.ParseInt: parsing \"x\": invalid "
            "syntax\n");
  // A file where the directory must go is broken, not missing.
  testkit::writeFile(home.join("quarnel-sabrel"), "not a dir");
  auto broken = runBinary({"configure"}, {.env = {{"XDG_CONFIG_HOME", home.str()}}});
  EXPECT_EQ(broken.exitCode, 10);
  EXPECT_EQ(broken.err, "Error: load existing config: open " + home.join("quarnel-sabrel/config.json") +
                            ": not a directory\n");
  // No per-user directory at all: loading finds nothing, saving fails.
  std::filesystem::create_directories(home.join("cwd"));
  auto save = runBinary({"configure"}, {.env = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
                                        .dir = home.join("cwd")});
  EXPECT_EQ(save.exitCode, 10);
  EXPECT_EQ(save.err, "Error: save config: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
}

}  // namespace
