// `runner serve` run as an operator runs it, against the fake workflow API
// as a process of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "runner/state/store.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/processes.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the real runner binary and a fake workflow API as two child processes, then judges the
// serve by its log, its exit code, the workflow starts the fake recorded and the files it left.
// Each test starts the fake first when it needs one, because the serve takes its URL at launch. It
// then waits for a log line that shows the claim loop is turning, and signals the serve. The
// recorded starts are read once the serve has ended, so that they include what it sent while
// stopping.
struct ServeRun {
  // Members are destroyed in reverse order, so both processes go before the directory that holds
  // their config, database and log.
  testkit::TempDir dir;
  std::unique_ptr<testkit::FakeWorkflowProcess> fake;
  std::unique_ptr<testkit::BackgroundProcess> serve;

  std::string startFake() {
    fake = std::make_unique<testkit::FakeWorkflowProcess>(dir.str(), testkit::instanceScript());
    return fake->url();
  }
  // The extra arguments follow the fixed ones. A second call replaces the process but keeps the
  // config directory and the log path, so tests wait for the first serve to exit before they call
  // it again.
  void startServe(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {testkit::binaryPath(), "runner",           "serve",       "--group", "group-1",
                                     "--allowed-root",      dir.str(),          "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    serve = std::make_unique<testkit::BackgroundProcess>(
        argv,
        testkit::environmentWith(testkit::commandEnvironment(dir.join("config"), url)),
        dir.join("serve.log"));
  }
  // Reads through the fake, so startFake must have run. The tests also call it after the fake was
  // stopped.
  std::vector<Json> starts() const { return fake->starts(); }
  std::string log() const { return testkit::readFile(dir.join("serve.log")); }
  // Each try reads the whole log again and searches from its start, so a line written before the
  // call counts too.
  bool waitForLog(const std::string& needle) const {
    return testkit::eventually([&] { return log().find(needle) != std::string::npos; });
  }
};

TEST(RunnerServe, RegistersHeartbeatsBacksOffAndDrainsOnTerminate) {
  ServeRun run;
  const std::string url = run.startFake();
  ASSERT_FALSE(url.empty());
  run.startServe(url, {"--claim-interval", "50ms", "--claim-interval-max", "400ms"});
  // This is the last step of the back-off: 50 doubles to 100, 200 and then 400 ms, the maximum.
  // Once it is logged, the earlier steps must be in the log as well.
  ASSERT_TRUE(run.waitForLog("runner claim interval 200ms -> 400ms")) << run.log();

  // The back-off doubles from the configured interval up to the maximum.
  const std::string log = run.log();
  // The position carries over from step to step, so the three lines must appear in this order, not
  // merely somewhere in the log.
  size_t pos = 0;
  for (const char* step : {"interval 50ms -> 100ms", "interval 100ms -> 200ms", "interval 200ms -> 400ms"}) {
    pos = log.find(step, pos);
    ASSERT_NE(pos, std::string::npos) << step << "\n" << log;
  }

  const std::string keyFile = run.dir.join("config/quarnel-sabrel/executor-id");
  EXPECT_EQ(testkit::fileMode(keyFile), 0600);
  const std::string key = testkit::readFile(keyFile);
  // A random (version 4) UUID in lower case: the fixed 4 and the [89ab] are its version and
  // variant digits. regex_match covers the whole file, so the closing newline is required and
  // nothing may follow it.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << key;

  run.serve->signal(SIGTERM);
  const auto begin = std::chrono::steady_clock::now();
  // The wait is longer than the 15 s bound below, so a stop that takes 17 s still gives its exit
  // code and fails on the time alone.
  EXPECT_EQ(run.serve->wait(20s), 0) << run.log();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  run.fake->stop();

  auto starts = run.starts();
  ASSERT_GE(starts.size(), 3u);
  const Json& reg = starts[0];
  EXPECT_EQ(reg["workflow_type"], "runner.instance-register");
  EXPECT_EQ(reg["triggered_by"], "sabrel:runner-v1");
  EXPECT_EQ(reg["bearer_token"], "api-key-1");
  EXPECT_EQ(reg["initial_data"]["protocol_version"], "v2");
  // The file holds 36 characters and a newline; the key is sent without the newline.
  EXPECT_EQ(reg["initial_data"]["executor_key"], key.substr(0, key.size() - 1));
  EXPECT_EQ(reg["initial_data"]["runner_group_uuid"], "group-1");
  const auto caps = reg["initial_data"]["capabilities"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(caps.begin(), caps.end()));
  // Only what this build runs: the delivery clean-up janitor is always
  // attached.
  EXPECT_EQ(caps, (std::vector<std::string>{"arch-amd64", "local-git-retention-v1", "os-linux",
                                            "runner-outbox-retention-v1", "safe-retry-resume-v1",
                                            "workspace-probe-v1"}));
  // The janitor was bound to the registered instance and polled on a tick.
  const auto cleanupClaim = std::ranges::find(starts, Json("ticket.software-delivery.cleanup-claim-next"),
                                              [](const Json& s) { return s["workflow_type"]; });
  // Must stop the test when nothing was found, since the iterator is dereferenced next.
  ASSERT_NE(cleanupClaim, starts.end());
  EXPECT_EQ((*cleanupClaim)["initial_data"]["owner"], "workspace");
  EXPECT_EQ((*cleanupClaim)["initial_data"]["worker_uuid"], "instance-1");
  size_t heartbeats = 0;
  for (const auto& s : starts) heartbeats += s["workflow_type"] == "runner.instance-heartbeat";
  EXPECT_GE(heartbeats, 1u);
  // The drain has to be the very last start: a claim or heartbeat sent after it would fail here.
  EXPECT_EQ(starts.back()["workflow_type"], "runner.instance-drain");
  EXPECT_EQ(starts.back()["initial_data"]["drain_reason"], "local shutdown");

  // Opened only after the serve exited. The drain request and its reason must outlast the process
  // in the store, not just reach the control plane.
  auto store = runner::state::Store::open(run.dir.join("config/quarnel-sabrel/runner.db"));
  ASSERT_TRUE(store);
  auto meta = store->meta(base::Context::background());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->RunnerInstanceUUID, "instance-1");
  EXPECT_TRUE(meta->DrainRequested);
  EXPECT_EQ(meta->DrainReason, "local shutdown");
}

TEST(RunnerServe, CodingArtifactsAreAdvertisedWithTheirPrivateDirectories) {
  ServeRun run;
  const std::string url = run.startFake();
  ASSERT_FALSE(url.empty());
  std::filesystem::create_directories(run.dir.join("config/quarnel-sabrel"));
  // Has to be in place before the serve starts, and the directory is made by hand because no serve
  // has run here yet.
  testkit::writeFile(run.dir.join("config/quarnel-sabrel/config.json"), R"({"runner_coding_artifacts_enabled": true})");
  run.startServe(url, {"--claim-interval", "50ms"});
  ASSERT_TRUE(run.waitForLog("runner claim interval ")) << run.log();
  run.serve->signal(SIGTERM);
  EXPECT_EQ(run.serve->wait(20s), 0) << run.log();
  run.fake->stop();

  auto starts = run.starts();
  ASSERT_FALSE(starts.empty());
  const auto caps = starts[0]["initial_data"]["capabilities"].get<std::vector<std::string>>();
  // The six capabilities of a plain serve plus three for coding artifacts, merged in sorted order.
  EXPECT_EQ(caps, (std::vector<std::string>{"arch-amd64", "coding-artifact-export-v1", "coding-artifact-retention-v1",
                                            "local-git-retention-v1", "os-linux", "portable-git-artifact-v1",
                                            "runner-outbox-retention-v1", "safe-retry-resume-v1",
                                            "workspace-probe-v1"}));
  // The janitor polls for due deletions once bound to the registered instance.
  size_t claims = 0;
  for (const auto& s : starts) claims += s["workflow_type"] == "ticket.coding-artifact.deletion-claim";
  EXPECT_GE(claims, 1u) << run.log();
  for (const char* dir : {"coding-artifacts", "coding-artifacts/transfer", "coding-artifacts/capture"}) {
    // The parent and both subdirectories are checked one by one, as a private parent says nothing
    // about the modes below it.
    EXPECT_EQ(testkit::fileMode(run.dir.join(std::string("config/quarnel-sabrel/") + dir)), 0700) << dir;
  }
}

TEST(RunnerServe, IntegrationTestsNeedCodingArtifactsAndAreAdvertisedWithThem) {
  ServeRun run;
  const std::string url = run.startFake();
  ASSERT_FALSE(url.empty());
  std::filesystem::create_directories(run.dir.join("config/quarnel-sabrel"));
  const std::string configFile = run.dir.join("config/quarnel-sabrel/config.json");
  testkit::writeFile(configFile, R"({"runner_integration_tests_enabled": true})");
  run.startServe(url);
  // No signal is sent: the serve must end by itself, with the configuration error code 10.
  EXPECT_EQ(run.serve->wait(20s), 10) << run.log();
  EXPECT_NE(run.log().find("Error: integration tests require durable coding artifacts\n"), std::string::npos)
      << run.log();

  testkit::writeFile(configFile,
                     R"({"runner_coding_artifacts_enabled": true, "runner_integration_tests_enabled": true})");
  run.startServe(url, {"--claim-interval", "50ms", "--worktree-root", run.dir.join("worktrees")});
  ASSERT_TRUE(run.waitForLog("runner claim interval ")) << run.log();
  run.serve->signal(SIGTERM);
  EXPECT_EQ(run.serve->wait(20s), 0) << run.log();
  run.fake->stop();

  const auto registers = run.starts();
  ASSERT_FALSE(registers.empty());
  // Both serves used the same fake, so the first start belongs to the second serve only if the
  // refused one sent nothing.
  const auto caps = registers[0]["initial_data"]["capabilities"].get<std::vector<std::string>>();
  EXPECT_NE(std::ranges::find(caps, "integration-test-worker-v1"), caps.end()) << registers[0].dump();
  // The test never creates this directory; the serve has to make it, with private permissions.
  EXPECT_EQ(testkit::fileMode(run.dir.join("worktrees")), 0700);
}

TEST(RunnerServe, StopsWithinBoundWhenTheControlPlaneIsGone) {
  ServeRun run;
  const std::string url = run.startFake();
  ASSERT_FALSE(url.empty());
  run.startServe(url, {"--claim-interval", "50ms"});
  ASSERT_TRUE(run.waitForLog("runner claim interval ")) << run.log();
  run.fake->process().signal(SIGTERM);
  // The fake must be fully gone before the serve is signalled, or it could still answer the drain
  // and the bound would not be tested.
  ASSERT_EQ(run.fake->process().wait(10s), 0);
  run.serve->signal(SIGTERM);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run.serve->wait(20s), 0) << run.log();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 16s);
}

TEST(RunnerServe, RefusalsBeforeServing) {
  ServeRun run;
  // No --group: the framework refuses (exit 1).
  testkit::BackgroundProcess noGroup({testkit::binaryPath(), "runner", "serve"},
                                     testkit::environmentWith({{"XDG_CONFIG_HOME", run.dir.join("config")}}),
                                     run.dir.join("nogroup.log"));
  EXPECT_EQ(noGroup.wait(20s), 1);
  // An unreachable control plane fails the start-up itself: exit 1.
  run.startServe("http://127.0.0.1:1");
  // No fake was started in this test, so starts() must not be called on this run.
  EXPECT_EQ(run.serve->wait(20s), 1) << run.log();
  // No API token: exit 11.
  testkit::BackgroundProcess noToken(
      {testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root", run.dir.str()},
      testkit::environmentWith({{"XDG_CONFIG_HOME", run.dir.join("config")},
                                {"QUARNEL_API_KEY", std::nullopt},
                                {"QUARNEL_API_KEY_FILE", std::nullopt}}),
      run.dir.join("notoken.log"));
  EXPECT_EQ(noToken.wait(20s), 11);
  // A configured lock digest without a verified manifest: exit 10.
  testkit::BackgroundProcess digest(
      {testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root", run.dir.str()},
      testkit::environmentWith({{"XDG_CONFIG_HOME", run.dir.join("config")},
                                {"QUARNEL_API_KEY", "k"},
                                {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
                                {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGEST", "sha256:" + std::string(64, 'a')}}),
      run.dir.join("digest.log"));
  // A token is given, so the missing-token exit 11 cannot come first, and the digest has the full
  // 64 hex digits of a SHA-256.
  EXPECT_EQ(digest.wait(20s), 10);
  // Exit 10 is also what the integration test refusal returns, so the message is needed to tell
  // which check refused.
  EXPECT_NE(testkit::readFile(run.dir.join("digest.log"))
                .find("Error: runner environment capabilities require a verified environment manifest"),
            std::string::npos);
}

}  // namespace
