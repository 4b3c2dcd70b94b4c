// `configure` as a user runs it: prompts on standard output, answers on
// standard input, config.json written privately.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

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
  // the override's token is in effect but not stored, nor offered.
  EXPECT_EQ(testkit::readFile(path),
            "{\n  \"api_base_url\": \"\",\n  \"api_key\": \"\",\n  \"redirect_uuid\": \"\",\n"
            "  \"local_target\": \"\",\n  \"workflow_api_base_url\": \"\"\n}");
  // No newline came to end a prompt's line, so each ends its own.
  EXPECT_EQ(r.out,
            "API base URL [https://api.quarnel.com]: \nWorkflow API base URL [https://workflows.quarnel.com]: \n"
            "API token: \nRedirect UUID (optional, can be passed as arg): \n"
            "Local target URL [http://127.0.0.1:3000]: \nSaved " +
                home.str() +
                "/quarnel-sabrel/config.json (mode 0600)\n"
                "Effective config: {\"api_base_url\":\"\",\"api_key\":\"abcd…(redacted)\",\"redirect_uuid\":\"\","
                "\"local_target\":\"\",\"workflow_api_base_url\":\"\"}\n");
  EXPECT_EQ(r.out.find("abcdefgh"), std::string::npos);
}

TEST(Configure, SavesWhatTheFileHeldAndWhatWasAnsweredButNoOverride) {
  testkit::TempDir home;
  std::filesystem::create_directories(home.join("quarnel-sabrel"));
  testkit::writeFile(home.join("quarnel-sabrel/config.json"),
                     R"({"api_key":"file-token","local_target":"http://127.0.0.1:9","runner_max_concurrency":4})");
  const std::map<std::string, std::optional<std::string>> overrides = {
      {"QUARNEL_API_KEY", "env-secret-1234"},
      {"QUARNEL_API_BASE_URL", "https://env-api.example"},
      {"QUARNEL_LOCAL_TARGET", "http://env-target.example"},
      {"QUARNEL_REDIRECT_UUID", "env-redirect"},
      {"QUARNEL_RUNNER_MAX_CONCURRENCY", "9"},
      {"QUARNEL_SOLVY_API_KEY", "solvy-secret-5678"},
      {"QUARNEL_RUNNER_STATE_DB", "/env/runner.db"},
  };
  auto env = overrides;
  env["XDG_CONFIG_HOME"] = home.str();
  // Enter at every prompt: each takes what the file offers.
  auto r = runBinary({"configure"}, {.env = env, .stdinData = "\n\n\n\n\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testkit::readFile(home.join("quarnel-sabrel/config.json")),
            "{\n  \"api_base_url\": \"https://api.quarnel.com\",\n  \"api_key\": \"file-token\",\n"
            "  \"redirect_uuid\": \"\",\n  \"local_target\": \"http://127.0.0.1:9\",\n"
            "  \"workflow_api_base_url\": \"https://workflows.quarnel.com\",\n  \"runner_max_concurrency\": 4\n}");
  EXPECT_NE(r.out.find("API token [file…(redacted)] (Enter to keep): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Local target URL [http://127.0.0.1:9]: "), std::string::npos) << r.out;
  for (const auto& [name, value] : overrides) {
    EXPECT_EQ(r.out.find("[" + *value + "]"), std::string::npos) << name << " was offered:\n" << r.out;
  }
  // The effective record the commands will read shows the overrides.
  EXPECT_NE(r.out.find("\"api_base_url\":\"https://env-api.example\""), std::string::npos) << r.out;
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

// With QUARNEL_CONFIG the file read is the file saved, and what is printed
// as in effect is that file read back under this environment's overrides:
// what the next command sees.
TEST(Configure, SavesToTheFileQuarnelConfigNames) {
  testkit::TempDir dir;
  const std::string path = dir.join("elsewhere/c.json");
  auto r = runBinary({"configure"}, {.env = {{"QUARNEL_CONFIG", path},
                                             {"XDG_CONFIG_HOME", dir.join("xdg")},
                                             {"QUARNEL_API_KEY", std::nullopt},
                                             {"QUARNEL_LOCAL_TARGET", "http://127.0.0.1:7"}},
                                     .stdinData = "\n\ntyped-token-1\n\n\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testkit::fileMode(path), 0600);
  EXPECT_EQ(testkit::fileMode(dir.join("elsewhere")), 0700);
  EXPECT_FALSE(std::filesystem::exists(dir.join("xdg"))) << "saved beside the default path";
  EXPECT_NE(testkit::readFile(path).find("\"api_key\": \"typed-token-1\""), std::string::npos);
  EXPECT_NE(r.out.find("Saved " + path + " (mode 0600)\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("Effective config: {\"api_base_url\":\"https://api.quarnel.com\",\"api_key\":\"type…(redacted)\""),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"local_target\":\"http://127.0.0.1:7\""), std::string::npos) << r.out;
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

TEST(Configure, AFileThatDoesNotDecodeIsNamed) {
  struct Case {
    const char* name;
    const char* file;                                       // below the test's directory
    std::map<std::string, std::optional<std::string>> env;  // "{dir}" stands for the test's directory
    const char* content;
    const char* reason;
  };
  const Case cases[] = {
      {"QUARNEL_CONFIG",
       "elsewhere/c.json",
       {{"QUARNEL_CONFIG", "{dir}/elsewhere/c.json"}},
       "{nope}",
       "invalid character 'n' looking for beginning of object key string"},
      {"XDG_CONFIG_HOME",
       "xdg/quarnel-sabrel/config.json",
       {{"XDG_CONFIG_HOME", "{dir}/xdg"}},
       R"({"api_key": 5})",
       "json: cannot unmarshal number into Go struct field Config.api_key of type string"},
      {"HOME",
       "home/.config/quarnel-sabrel/config.json",
       {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "{dir}/home"}},
       "[]",
       "json: cannot unmarshal array into Go value of type Config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.join(c.file);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testkit::writeFile(path, c.content);
    std::map<std::string, std::optional<std::string>> env = {{"QUARNEL_CONFIG", std::nullopt}};
    for (auto [name, value] : c.env) {
      if (value && value->starts_with("{dir}")) value = dir.str() + value->substr(5);
      env[name] = value;
    }
    auto r = runBinary({"configure"}, {.env = env});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_EQ(r.err, "Error: load existing config: decode " + path + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Configure, AnErrorAfterInputEndedEarlyStartsOnALineOfItsOwn) {
  testkit::TempDir home;
  std::filesystem::create_directories(home.join("cwd"));
  // No per-user directory: saving fails once the prompts are over.
  for (const char* input : {"", "https://a.example\nhttps://b.example", "https://a.example\n\n"}) {
    SCOPED_TRACE(input);
    auto r = runBinary({"configure"}, {.env = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
                                       .stdinData = input,
                                       .dir = home.join("cwd")});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_TRUE(r.out.ends_with("Local target URL [http://127.0.0.1:3000]: \n")) << r.out;
    EXPECT_EQ(r.err, "Error: save config: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
  }
}

}  // namespace
