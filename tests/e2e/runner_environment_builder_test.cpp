// `runner environment-builder` run as an operator runs it: set-up refusals
// and their exit codes, and a clean stop on a signal while it polls.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the real binary's `runner environment-builder` command as a child process and judges it by
// its exit code, its log and the files it leaves. A test writes the config, starts a fake workflow
// service if the builder should reach polling, then starts the builder with that service's URL.
// The config, the stub buildctl, the work root and the log share one temporary directory, so a
// fresh fixture isolates a case. A test that waits for a claim must have started the fake first;
// the refusal cases run without one.
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// Members are destroyed in reverse order: the builder handle goes first, then the fake service,
// then the directory both were using. Keep `dir` declared first.
struct Builder {
  testkit::TempDir dir;
  std::unique_ptr<testkit::FakeWorkflowProcess> fake;
  std::unique_ptr<testkit::BackgroundProcess> builder;

  std::string configPath() const { return testkit::real(dir.str()) + "/builder.json"; }

  // `extra` is raw JSON member text without braces, such as `"surprise": 1`, so a case can add a
  // member the config does not normally have. The stub buildctl only exits 0, but it is a real
  // executable at the absolute path the config names.
  void writeConfig(const std::string& extra = "") const {
    testkit::writeFile(dir.join("buildctl"), "#!/bin/sh\nexit 0\n", 0755);
    Json c = {{"schema", "talvendo.environment-builder-config-v1"},
              {"buildctl_path", testkit::real(dir.str()) + "/buildctl"},
              {"buildkit_address", "unix:///run/buildkit/buildkitd.sock"},
              {"verification_namespace", "environment-verify"},
              {"registry_secret", "registry-pull"},
              {"output_repository", "registry.example.com/environments/runner"},
              {"private_work_root", testkit::real(dir.str()) + "/work"},
              {"base_image_digest", digest('b')},
              {"base_runtime_manifest_digest", digest('c')},
              {"agent_runner_digest", digest('d')},
              {"base_images", {{digest('b'), "registry.example.com/base@" + digest('b')}}},
              {"node_toolchain_images", {{"22", "node@" + digest('e')}}},
              {"pnpm_specs", {{"9", "pnpm@9+sha512.x"}}}};
    std::string text = c.dump();
    // The dump ends in `}`, so inserting at size minus one lands just inside it: `{...}` becomes
    // `{...,"surprise": 1}`. The leading comma is valid because the object already has members.
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    testkit::writeFile(configPath(), text);
  }

  // The scripted claim result says `claimable` is false, so the builder is given no work and
  // remains in its claim loop.
  std::string startFake() {
    fake = std::make_unique<testkit::FakeWorkflowProcess>(
        dir.str(), Json::parse(R"({"runner.environment-build.claim": {"states": [{"state_name": "completed",
                                   "state_data": {"claimable": false}}]}})"));
    return fake->url();
  }

  void start(const std::string& url, std::vector<std::string> args) {
    std::vector<std::string> argv = {testkit::binaryPath(), "runner", "environment-builder", "-v"};
    argv.insert(argv.end(), args.begin(), args.end());
    builder = std::make_unique<testkit::BackgroundProcess>(
        argv, testkit::environmentWith(testkit::commandEnvironment(dir.join("config"), url)), dir.join("builder.log"));
  }

  std::string log() const { return testkit::readFile(dir.join("builder.log")); }

  // Valid only after startFake(), since `fake` is null until then.
  bool waitForStart(const std::string& type) const { return fake->waitForStart(type); }
};

TEST(RunnerEnvironmentBuilder, StopsCleanlyOnASignalWhilePolling) {
  for (int sig : {SIGTERM, SIGINT}) {
    Builder run;
    run.writeConfig();
    const std::string url = run.startFake();
    ASSERT_FALSE(url.empty());
    // The one-second interval is far below the 20-second limit on the wait that follows.
    run.start(url, {"--group", "group-1", "--config", run.configPath(), "--claim-interval", "1s"});
    // Signalling only after a claim has been seen puts the stop in the polling phase. An earlier
    // signal could hit start-up and test something else.
    ASSERT_TRUE(run.waitForStart("runner.environment-build.claim")) << run.log();
    run.builder->signal(sig);
    // Exit 0 requires the program to handle the signal: the default action for SIGTERM and SIGINT
    // ends a process without a normal exit.
    EXPECT_EQ(run.builder->wait(20s), 0) << sig << "\n" << run.log();
    EXPECT_NE(run.log().find("trusted environment builder serving group group-1"), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("Error:"), std::string::npos) << run.log();
    // The fixture never makes this directory, so its presence shows the builder prepared its
    // private work root.
    EXPECT_TRUE(std::filesystem::is_directory(run.dir.join("work/source")));
  }
}

TEST(RunnerEnvironmentBuilder, SetUpRefusalsExitWithTheirCodes) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string extra;
    int code;
    std::string text;
  } cases[] = {
      {"no group", {"--config", "CONFIG"}, "", 1, ""},
      {"relative config",
       {"--group", "group-1", "--config", "builder.json"},
       "",
       10,
       "Error: environment builder config path must be absolute"},
      {"undeclared member",
       {"--group", "group-1", "--config", "CONFIG"},
       R"("surprise": 1)",
       10,
       "Error: environment builder config is invalid"},
      {"plain http private feed",
       {"--group", "group-1", "--config", "CONFIG"},
       R"("package_feed_base_url": "http://feed.example.com")",
       10,
       "Error: package feed URL must be an absolute https URL"},
      {"lease too short",
       {"--group", "group-1", "--config", "CONFIG", "--lease-seconds", "59"},
       "",
       10,
       "Error: environment build worker lease duration is invalid"},
  };
  for (const auto& c : cases) {
    Builder run;
    run.writeConfig(c.extra);
    std::vector<std::string> args = c.args;
    // The config path exists only once a case has its own directory, so the table holds the word
    // CONFIG and it is swapped here. The relative `builder.json` does not match and goes through
    // unchanged.
    for (auto& a : args) {
      if (a == "CONFIG") a = run.configPath();
    }
    run.start("http://127.0.0.1:9", args);
    EXPECT_EQ(run.builder->wait(20s), c.code) << c.name << "\n" << run.log();
    // An empty text means only the exit code is checked, as for the missing group.
    if (!c.text.empty()) {
      EXPECT_NE(run.log().find(c.text), std::string::npos) << c.name << "\n" << run.log();
    }
  }
}

// The feed's workload identity is read only when a build needs a token: a
// builder on a pod without one still starts and serves.
TEST(RunnerEnvironmentBuilder, AConfiguredPackageFeedNeedsNoWorkloadIdentityToStart) {
  Builder run;
  // The blanks around the URL are deliberate: this https address is accepted with them, while the
  // plain http one in the refusal table exits 10.
  run.writeConfig(R"("package_feed_base_url": " https://wheels.example.com/simple/ ")");
  const std::string url = run.startFake();
  ASSERT_FALSE(url.empty());
  run.start(url, {"--group", "group-1", "--config", run.configPath(), "--claim-interval", "1s"});
  ASSERT_TRUE(run.waitForStart("runner.environment-build.claim")) << run.log();
  run.builder->signal(SIGTERM);
  EXPECT_EQ(run.builder->wait(20s), 0) << run.log();
  EXPECT_EQ(run.log().find("Error:"), std::string::npos) << run.log();
}

}  // namespace
