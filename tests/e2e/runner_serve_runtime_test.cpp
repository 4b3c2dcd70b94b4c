// `runner serve` refuses to start without a usable agent runtime: its
// token issuer, its command and, when required, its process sandbox helper;
// and in delivery-only mode without a repository to deliver.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

TEST(RunnerServeRuntime, StartRefusals) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("large-token"), std::string(16385, 'a'));
  const std::string emptyPath = dir.join("empty-path");
  std::filesystem::create_directory(emptyPath);
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string errorLine;
    std::vector<std::string> args = {};
  };
  // The code and text, then where the command comes from.
  const std::string commandMissing =
      "Error: runtime_command_unavailable: configured agent runtime command is unavailable (pass --runtime-command "
      "<executable>, or set QUARNEL_RUNNER_RUNTIME_COMMAND or runner_runtime_command in the configuration file)";
  const Case cases[] = {
      {"token file too large",
       {{"QUARNEL_API_KEY", std::nullopt}, {"QUARNEL_API_KEY_FILE", dir.join("large-token")}},
       "Error: runtime token issuer cannot resolve its authenticated token: API token file exceeds 16384 bytes"},
      {"plain http core API elsewhere",
       {{"QUARNEL_API_BASE_URL", "http://core.example/api"}},
       "Error: runtime token issuer requires an https core API URL or a loopback http one"},
      {"runtime command missing", {{"QUARNEL_RUNNER_RUNTIME_COMMAND", "no-such-agent-runner"}}, commandMissing},
      {"Landlock helper missing",
       {{"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"},
        {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "landlock"},
        {"PATH", emptyPath}},
       "Error: runtime_process_sandbox_unavailable: hosted runner requires the Landlock helper for child-process "
       "isolation"},
      {"bubblewrap missing",
       {{"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"}, {"PATH", emptyPath}},
       "Error: runtime_process_sandbox_unavailable: hosted runner requires the bubblewrap for child-process "
       "isolation"},
      // A delivery-only runner builds the runtime too, so its command must resolve.
      {"runtime command missing in delivery-only mode",
       {{"QUARNEL_RUNNER_RUNTIME_COMMAND", "no-such-agent-runner"}},
       commandMissing,
       {"--delivery-only"}},
      // Hosted acquisition does not stand in for a registered delivery binding.
      {"delivery-only without a delivery repository",
       {{"QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", "true"}},
       "Error: delivery-only mode requires at least one repository registered with a delivery binding; see "
       "'runner repositories add --delivery-binding-key'",
       {"--delivery-only"}},
  };
  for (const auto& c : cases) {
    testkit::TempDir home;
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CONFIG_HOME", home.join("config")},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"QUARNEL_API_KEY", "api-key-1"},
        {"QUARNEL_WORKFLOW_API_BASE_URL", "http://127.0.0.1:1"},
        {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
    };
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> args = {"runner", "serve", "--group", "group-1", "--allowed-root", home.str()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testkit::runBinary(args, {.env = env});
    EXPECT_EQ(r.exitCode, 10) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errorLine + "\n"), std::string::npos) << c.name << "\n" << r.err;
  }
}

}  // namespace
