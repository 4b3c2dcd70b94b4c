/*
 * Checks how a broker's configuration is normalized and which combinations of options can be
 * assembled into a broker. The configuration tests start from a minimal config, change a few
 * fields and compare either the exact error text or the resulting values. The option tests pass
 * the fixture's fakes to the constructor, where the order of options and their agreement with the
 * advertised capabilities decide acceptance. Capabilities added by options are read back from what
 * the broker registers, so those tests must initialize it first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/time_source.h"
#include "runner/broker/broker.h"
#include "runner/broker/broker_fixture.h"
#include "testkit/manual_clock.h"

namespace {

using namespace brokertest;
using runner::broker::BrokerConfig;

// Well-formed digests of 64 repeated lowercase hex digits. The matching capability is "deps-" or
// "env-" followed by the same 64 digits without the "sha256:" prefix, which is why the cases below
// rebuild that string.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
const std::string kEnvDigest = "sha256:" + std::string(64, 'e');

// Sets just the fields that have no default, so whatever else appears after normalizing was filled
// in by normalizeBrokerConfig. The identity directory is only carried through here.
BrokerConfig minimal() {
  BrokerConfig c;
  c.RunnerGroupUUID = "group-1";
  c.ExecutorKey = "key-1";
  c.ExecutorIdentityDir = "/unused";
  return c;
}

TEST(BrokerConfigTest, Defaults) {
  auto c = runner::broker::normalizeBrokerConfig(minimal());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->SoftwareVersion, "dev");
  // An empty capability list is replaced by these two, already in sorted order.
  EXPECT_EQ(c->Capabilities, (std::vector<std::string>{"safe-retry-resume-v1", "workspace-probe-v1"}));
  EXPECT_EQ(c->MaxConcurrency, 1);
  EXPECT_EQ(c->ClaimInterval, 5s);
  EXPECT_EQ(c->MaxClaimInterval, 60s);
  EXPECT_EQ(c->RuntimeTimeout, 1h);
  EXPECT_EQ(c->HeartbeatInterval, 30s);
  EXPECT_EQ(c->ShutdownTimeout, 15s);
  EXPECT_EQ(c->ExecutorIdentityDir, "/unused");
}

TEST(BrokerConfigTest, NormalisesOrRefuses) {
  // One row of the table: change edits a fresh minimal config, then either error must match
  // exactly or check inspects the result. A row with an empty error needs a check, since calling
  // an empty std::function throws.
  struct Case {
    std::string name;
    std::function<void(BrokerConfig&)> change;
    std::string error;                            // empty: accepted
    std::function<void(const BrokerConfig&)> check;  // on acceptance
  };
  const Case cases[] = {
      {"group missing", [](BrokerConfig& c) { c.RunnerGroupUUID = ""; }, "runner group UUID is required", {}},
      {"group unsafe",
       [](BrokerConfig& c) { c.RunnerGroupUUID = "group 1"; },
       "runner group UUID is not a valid UUID: expected 1 to 128 letters, digits, '.', '_', ':' or '-', a letter or "
       "digit first",
       {}},
      {"key missing", [](BrokerConfig& c) { c.ExecutorKey = ""; }, "stable executor key is required", {}},
      {"capabilities sorted",
       [](BrokerConfig& c) { c.Capabilities = {"workspace-probe-v1", "arch-amd64"}; },
       "",
       [](const BrokerConfig& c) {
         // Given in the opposite order, so this fails if the list is passed through unsorted.
         EXPECT_EQ(c.Capabilities, (std::vector<std::string>{"arch-amd64", "workspace-probe-v1"}));
       }},
      {"concurrency 64", [](BrokerConfig& c) { c.MaxConcurrency = 64; }, "",
       [](const BrokerConfig& c) { EXPECT_EQ(c.MaxConcurrency, 64); }},
      {"concurrency 65", [](BrokerConfig& c) { c.MaxConcurrency = 65; }, "max concurrency must be between 1 and 64",
       {}},
      {"concurrency -1", [](BrokerConfig& c) { c.MaxConcurrency = -1; }, "max concurrency must be between 1 and 64",
       {}},
      {"claim 10s, max default", [](BrokerConfig& c) { c.ClaimInterval = 10s; }, "",
       [](const BrokerConfig& c) { EXPECT_EQ(c.MaxClaimInterval, 60s); }},
      {"claim 90s raises the max", [](BrokerConfig& c) { c.ClaimInterval = 90s; }, "",
       [](const BrokerConfig& c) { EXPECT_EQ(c.MaxClaimInterval, 90s); }},
      {"negative intervals",
       [](BrokerConfig& c) {
         // Negative durations are treated as unset and take the defaults, unlike a negative
         // concurrency, which is refused above.
         c.ClaimInterval = -1s;
         c.MaxClaimInterval = -1s;
         c.RuntimeTimeout = -1s;
       },
       "",
       [](const BrokerConfig& c) {
         EXPECT_EQ(c.ClaimInterval, 5s);
         EXPECT_EQ(c.MaxClaimInterval, 60s);
         EXPECT_EQ(c.RuntimeTimeout, 1h);
       }},
      {"environment digest upper case",
       [](BrokerConfig& c) { c.EnvironmentDigest = "sha256:" + std::string(64, 'E'); },
       "runner environment digest: environment_digest must be a lowercase sha256 digest", {}},
      {"environment capability not advertised", [](BrokerConfig& c) { c.EnvironmentDigest = kEnvDigest; },
       "runner environment digest capability is not advertised", {}},
      {"lock digest not advertised",
       [](BrokerConfig& c) {
         // Only the first digest has its capability. The second has none, and one uncovered digest
         // is enough to refuse the whole config.
         c.Capabilities = {"deps-" + std::string(64, 'a')};
         c.DependencyLockDigests = {kDigestA, kDigestB};
       },
       "runner dependency lock capability is not advertised", {}},
      {"lock digest malformed", [](BrokerConfig& c) { c.DependencyLockDigest = "sha256:abc"; },
       "runner dependency lock digest: dependency_lock_digest must be a lowercase sha256 digest", {}},
      {"one lock digest given three times",
       [](BrokerConfig& c) {
         // The list and the single field are merged and duplicates dropped: A, A and A become a
         // list of one, and the single field keeps A because exactly one digest remains.
         c.Capabilities = {"deps-" + std::string(64, 'a')};
         c.DependencyLockDigests = {kDigestA, kDigestA};
         c.DependencyLockDigest = kDigestA;
       },
       "",
       [](const BrokerConfig& c) {
         EXPECT_EQ(c.DependencyLockDigests, std::vector<std::string>{kDigestA});
         EXPECT_EQ(c.DependencyLockDigest, kDigestA);
       }},
      {"two lock digests",
       [](BrokerConfig& c) {
         // The single A joins the listed B and the result is sorted to A, B. With two digests no
         // single one can stand for the set, so the single field is cleared.
         c.Capabilities = {"deps-" + std::string(64, 'a'), "deps-" + std::string(64, 'b')};
         c.DependencyLockDigests = {kDigestB};
         c.DependencyLockDigest = kDigestA;
       },
       "",
       [](const BrokerConfig& c) {
         EXPECT_EQ(c.DependencyLockDigests, (std::vector<std::string>{kDigestA, kDigestB}));
         EXPECT_EQ(c.DependencyLockDigest, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so no change leaks into the next one.
    BrokerConfig input = minimal();
    c.change(input);
    auto out = runner::broker::normalizeBrokerConfig(input);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows would not run; the trace above names
      // the row that stopped it.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    c.check(*out);
  }
}

TEST(BrokerConfigTest, ClaimIntervalBacksOffAndReturns) {
  // Normalized first because the back-off depends on the filled-in limits, here 5 s and 60 s.
  BrokerConfig c = *runner::broker::normalizeBrokerConfig(minimal());
  base::Duration interval = c.ClaimInterval;
  std::vector<base::Duration> idle;
  // Each result is fed back in as the next interval. An idle claim doubles it: 5 becomes 10, 20
  // and 40, then 80 is capped at 60 and stays there.
  for (int i = 0; i < 5; ++i) idle.push_back(interval = runner::broker::nextClaimInterval(interval, false, c));
  EXPECT_EQ(idle, (std::vector<base::Duration>{10s, 20s, 40s, 60s, 60s}));
  // A claim that found work returns straight to the configured interval, however long the wait had
  // grown.
  EXPECT_EQ(runner::broker::nextClaimInterval(60s, true, c), 5s);
  // An interval below the configured one is raised to it: 1 s doubled would still be under 5 s.
  EXPECT_EQ(runner::broker::nextClaimInterval(1s, false, c), 5s);

  // With both limits equal there is no room to back off, so 5 s doubled to 10 s is cut back to 5
  // s.
  c.MaxClaimInterval = c.ClaimInterval;
  EXPECT_EQ(runner::broker::nextClaimInterval(5s, false, c), 5s);
}

using BrokerOptionsTest = BrokerFixture;

TEST_F(BrokerOptionsTest, RequiresTheFourCollaborators) {
  // The worktree manager is missing here and the control plane in the second call; either one
  // alone is enough for refusal.
  auto b = runner::broker::NewBroker(control, store, registry, nullptr, config());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "control plane, store, registry and worktree manager are required");
  auto c = runner::broker::NewBroker(nullptr, store, registry, worktrees, config());
  ASSERT_FALSE(c);
}

TEST_F(BrokerOptionsTest, RefusedAssemblies) {
  auto tokens = std::make_shared<FakeTokenIssuer>();
  auto launcher = std::make_shared<FakeLauncher>();
  auto environment = std::make_shared<FakeEnvironment>();
  // This environment admits lock A only, which the last row relies on when it advertises lock B.
  environment->digests = {kDigestA};
  struct Case {
    std::string name;
    std::function<void(BrokerConfig&)> change;
    std::vector<runner::broker::BrokerOption> options;
    std::string error;
  };
  // Options take effect in the order listed. Delivery-only is refused when it precedes the
  // publisher it depends on, while AcceptedAssemblies passes the same pair the other way round.
  // Most rows need no config change and leave that field empty.
  const Case cases[] = {
      {"empty option", {}, {runner::broker::BrokerOption{}}, "broker option is required"},
      {"publisher absent", {}, {runner::broker::WithGitPublisher(nullptr)}, "git publisher is required"},
      {"delivery-only before the publisher",
       {},
       {runner::broker::WithDeliveryOnly(), runner::broker::WithGitPublisher(publisher)},
       "delivery-only mode requires the trusted Git delivery loop"},
      {"delivery-only after a runtime",
       {},
       {runner::broker::WithGitPublisher(publisher), runner::broker::WithRuntime(tokens, launcher), runner::broker::WithDeliveryOnly()},
       "delivery-only mode cannot be combined with an agent runtime"},
      {"runtime half given", {}, {runner::broker::WithRuntime(tokens, nullptr)},
       "runtime token issuer and launcher are required together"},
      {"snapshotter absent", {}, {runner::broker::WithIntegrationTests(nullptr)}, "integration test snapshotter is required"},
      {"acquirer absent", {}, {runner::broker::WithRepositoryAcquirer(nullptr)}, "repository acquirer is required"},
      {"manager absent", {}, {runner::broker::WithCodingArtifactManager(nullptr)}, "coding artifact manager is required"},
      {"janitor absent", {}, {runner::broker::WithCodingArtifactJanitor(nullptr)}, "coding artifact janitor is required"},
      {"cleanup janitor absent", {}, {runner::broker::WithDeliveryCleanupJanitor(nullptr)},
       "delivery cleanup janitor is required"},
      {"environment absent", {}, {runner::broker::WithRuntimeEnvironment(nullptr)},
       "verified runtime environment is required"},
      {"sandbox-v1 without a sandbox runtime",
       [](BrokerConfig& c) { c.Capabilities.push_back("sandbox-v1"); },
       {runner::broker::WithRuntime(tokens, launcher)},
       "sandbox-v1 is advertised without a sandbox runtime"},
      {"environment capabilities without an environment",
       [](BrokerConfig& c) {
         // The capability and the lock digest agree, so the config is valid by itself and the
         // refusal comes from the absent environment.
         c.Capabilities.push_back("deps-" + std::string(64, 'a'));
         c.DependencyLockDigest = kDigestA;
       },
       {},
       "runner environment capabilities require a verified runtime environment"},
      {"environment without an environment digest",
       [](BrokerConfig& c) {
         // Lock A is one the environment admits; what is lacking is an environment digest and its
         // "env-" capability.
         c.Capabilities.push_back("deps-" + std::string(64, 'a'));
         c.DependencyLockDigest = kDigestA;
       },
       {runner::broker::WithRuntimeEnvironment(environment)},
       "verified runtime environment does not match advertised capabilities"},
      {"environment admitting other locks",
       [](BrokerConfig& c) {
         // Both digests have their capabilities, so the config passes on its own. The mismatch is
         // lock B against an environment that admits only A.
         c.Capabilities.push_back("env-" + std::string(64, 'e'));
         c.Capabilities.push_back("deps-" + std::string(64, 'b'));
         c.EnvironmentDigest = kEnvDigest;
         c.DependencyLockDigest = kDigestB;
       },
       {runner::broker::WithRuntimeEnvironment(environment)},
       "verified runtime environment does not match advertised capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerConfig cfg = config();
    // Rows without a change hold an empty function, which must not be called.
    if (c.change) c.change(cfg);
    // NewBroker is called directly because the test needs the error it returns.
    auto b = runner::broker::NewBroker(control, store, registry, worktrees, cfg, c.options);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.error);
  }
}

// As registered with the control plane.
TEST_F(BrokerOptionsTest, OptionsAddTheirCapabilitiesOnceAndSorted) {
  auto cfg = config();
  // The janitor option contributes two capabilities that are not listed here, and they must be
  // sorted in between the configured ones.
  cfg.Capabilities = {"arch-amd64", "workspace-probe-v1"};
  auto b = broker(cfg, {runner::broker::WithDeliveryCleanupJanitor(cleanupJanitor)});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Initialize(ctx()));
  // Both brokers register with the same fake control plane, so back() picks the registration just
  // made.
  EXPECT_EQ(control->registers().back().capabilities,
            (std::vector<std::string>{"arch-amd64", "local-git-retention-v1", "runner-outbox-retention-v1",
                                      "workspace-probe-v1"}));

  // The export capability is already configured and must still appear once after the options have
  // added theirs.
  cfg.Capabilities = {"coding-artifact-export-v1", "workspace-probe-v1"};
  b = broker(cfg, {runner::broker::WithCodingArtifactManager(std::make_shared<FakeCapturer>()),
                   runner::broker::WithCodingArtifactJanitor(artifactJanitor),
                   runner::broker::WithRepositoryAcquirer(std::make_shared<FakeAcquirer>()),
                   runner::broker::WithIntegrationTests(std::make_shared<FakeSnapshotter>())});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Initialize(ctx()));
  EXPECT_EQ(control->registers().back().capabilities,
            (std::vector<std::string>{"coding-artifact-export-v1", "coding-artifact-retention-v1",
                                      "hosted-repository-acquisition-v1", "integration-test-worker-v1",
                                      "workspace-probe-v1"}));
}

TEST_F(BrokerOptionsTest, IntegrationTestsNeedTheirControlPlaneOperations) {
  // The snapshotter is present, so the refusal comes from this control plane, a plain fake without
  // the integration test operations.
  auto plain = std::make_shared<FakeRunnerControl>();
  auto b = runner::broker::NewBroker(plain, store, registry, worktrees, config(),
                             {runner::broker::WithIntegrationTests(std::make_shared<FakeSnapshotter>())});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "integration test control plane is required");
}

TEST_F(BrokerOptionsTest, AcceptedAssemblies) {
  auto environment = std::make_shared<FakeEnvironment>();
  // The environment lists A, B and the config B, A; the two sets have to agree, not their order.
  environment->digests = {kDigestA, kDigestB};
  auto cfg = config();
  cfg.Capabilities = {"env-" + std::string(64, 'e'), "deps-" + std::string(64, 'a'), "deps-" + std::string(64, 'b'),
                      "sandbox-v1"};
  cfg.EnvironmentDigest = kEnvDigest;
  cfg.DependencyLockDigests = {kDigestB, kDigestA};
  // An option is any callable that takes the BrokerParts and returns a result, so a lambda can put
  // in the sandbox that backs the advertised "sandbox-v1".
  auto sandbox = [](runner::broker::BrokerParts& parts) -> base::Result<> {
    parts.sandbox = std::make_shared<FakeSandbox>();
    return {};
  };
  EXPECT_TRUE(broker(cfg, {runner::broker::WithRuntime(std::make_shared<FakeTokenIssuer>(), std::make_shared<FakeLauncher>()),
                           sandbox, runner::broker::WithRuntimeEnvironment(environment)}));

  // The publisher comes first, as delivery-only mode requires, and no runtime is given.
  EXPECT_TRUE(broker({runner::broker::WithGitPublisher(publisher), runner::broker::WithDeliveryOnly(),
                      runner::broker::WithDeliveryCleanupJanitor(cleanupJanitor)}));
}

// A null clock is the real one, as everywhere a clock is taken; the
// default is the real one too.
TEST_F(BrokerOptionsTest, TheClockIsTheOneGivenOrTheRealOne) {
  auto manual = std::make_shared<testkit::ManualClock>();
  // Options can be applied to bare parts without building a broker, which lets the chosen clock be
  // read directly.
  runner::broker::BrokerParts parts;
  EXPECT_EQ(parts.time, base::realTime());
  ASSERT_TRUE(runner::broker::WithTimeSource(manual)(parts));
  EXPECT_EQ(parts.time, manual);
  // Applied after the manual clock, so it shows that null puts the real clock back and does not
  // leave the earlier choice in place.
  ASSERT_TRUE(runner::broker::WithTimeSource(nullptr)(parts));
  EXPECT_EQ(parts.time, base::realTime());
  EXPECT_TRUE(broker({runner::broker::WithTimeSource(nullptr)}));
}

}  // namespace
