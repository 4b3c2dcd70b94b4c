/*
 * Checks three helpers that prepare the settings of a runner: the ordered capability list, the
 * choice of a control directory short enough for a Unix socket path, and the merging of flags with
 * the configuration. Each is called directly with plain values and its result compared, so no
 * runner is started and the tests share no state.
 */
#include "cmd/runner_serve_parts.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RunnerServeParts, CapabilitiesInOrder) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string lock = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(cmd::advertisedRunnerCapabilities(false, "", {}),
            (std::vector<std::string>{"arch-amd64", "os-linux", "safe-retry-resume-v1", "workspace-probe-v1"}));
  // The new entries follow the four basic ones. Each digest loses its "sha256:" prefix and gains
  // "env-" or "deps-"; the empty lock is dropped and the repeated one appears once.
  EXPECT_EQ(cmd::advertisedRunnerCapabilities(true, digest, {lock, "", lock}, {"deps-kind-go-mod"}),
            (std::vector<std::string>{"arch-amd64", "os-linux", "safe-retry-resume-v1", "workspace-probe-v1",
                                      "runner-local-tools-v2", "universal-coding-v1", "deps-kind-go-mod",
                                      "env-" + std::string(64, 'a'), "deps-" + std::string(64, 'b')}));
}

TEST(RunnerServeParts, ControlRootFitsTheSocketBound) {
  // The empty and the relative candidate are passed over, and the first absolute one that fits is
  // used.
  auto a = cmd::runnerLocalControlRootFromCandidates("/var/lib/wt", {"", "relative", "/run/user/0"});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("/run/user/0/talvendo-runner-local-")) << *a;
  EXPECT_EQ(a->size(), std::string("/run/user/0/talvendo-runner-local-").size() + 16);
  // A trailing separator does not change the name; the same root gives the
  // same directory on every start.
  EXPECT_EQ(*cmd::runnerLocalControlRootFromCandidates("/var/lib/wt/", {"/run/user/0"}), *a);
  // 34 bytes fit exactly; 35 never do, so the next candidate is taken.
  const std::string fits = "/" + std::string(33, 'x');
  // The name adds 23 bytes of fixed text, slash included, and a 16-character suffix. A 34-byte
  // candidate thus gives 73 bytes, the longest accepted; 35 would give 74.
  EXPECT_TRUE(cmd::runnerLocalControlRootFromCandidates("/wt", {fits})->starts_with(fits + "/"));
  const std::string tooLong = "/" + std::string(34, 'x');
  EXPECT_EQ(*cmd::runnerLocalControlRootFromCandidates("/wt", {tooLong, "/tmp"}),
            *cmd::runnerLocalControlRootFromCandidates("/wt", {"/tmp"}));
  EXPECT_EQ(cmd::runnerLocalControlRootFromCandidates("/wt", {tooLong}).error().text(),
            "no private runner-local control path fits the portable Unix socket bound");
}

TEST(RunnerServeParts, SettingsPreferFlagsThenConfiguration) {
  config::Config cfg;
  cfg.runner_max_concurrency = 4;
  // A negative interval must come out as zero, not as minus three seconds.
  cfg.runner_claim_interval_seconds = -3;
  cfg.runner_claim_interval_max_seconds = 30;
  cfg.runner_runtime_timeout_seconds = 600;
  const auto s = cmd::mergeServeSettings({}, cfg);
  EXPECT_EQ(s.maxConcurrency, 4);
  EXPECT_EQ(s.claimInterval, 0ns);  // the broker's default applies
  EXPECT_EQ(s.claimIntervalMax, 30s);
  EXPECT_EQ(s.runtimeCommand, "quarnel-agent-runner");
  EXPECT_EQ(s.runtimeTimeout, 600s);
  const auto flags = cmd::mergeServeSettings(
      {.maxConcurrency = 8, .claimInterval = 90s, .runtimeCommand = "/bin/agent", .runtimeTimeout = 5400s}, cfg);
  EXPECT_EQ(flags.maxConcurrency, 8);
  EXPECT_EQ(flags.claimInterval, 90s);
  EXPECT_EQ(flags.runtimeCommand, "/bin/agent");
  EXPECT_EQ(flags.runtimeTimeout, 5400s);
  // With neither a flag nor a configured value, concurrency falls back to 1 rather than 0.
  EXPECT_EQ(cmd::mergeServeSettings({}, config::Config{}).maxConcurrency, 1);
}

}  // namespace
