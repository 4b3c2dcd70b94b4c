/*
 * Checks how a runner::BrokerConfig is normalised and which combinations of config and options
 * NewBroker accepts. The BrokerConfigTest cases call normalizeBrokerConfig and nextClaimInterval
 * directly on a small hand-made config. The BrokerOptionsTest cases take their collaborators from
 * the shared fixture and pass a list of options, whose order can decide the result. Refusals are
 * mostly compared by their full error text, so rewording a message in the runner breaks these
 * tests. The digests and the capability strings built beside them have to agree, or a case fails
 * for a different reason than the one it names.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runner/service.h"
#include "service_fixture.h"

namespace {

using namespace brokertest;
using runner::BrokerConfig;

// A lock digest is advertised by a capability made of "deps-" and the same 64 digits, without the
// "sha256:" prefix. The tests spell that capability out by hand, so changing the letter here means
// changing it there too.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
// Paired in the same way with a capability that starts with "env-" instead of "deps-".
const std::string kEnvDigest = "sha256:" + std::string(64, 'e');

// Leaves the capabilities, intervals and concurrency untouched, so the values the Defaults test
// expects are those a caller gets without choosing any. The group and the key cannot be dropped:
// blanking either one is a refusal case below.
BrokerConfig minimal() {
  BrokerConfig c;
  c.RunnerGroupUUID = "group-1";
  c.ExecutorKey = "key-1";
  c.ExecutorIdentityDir = "/unused";
  return c;
}

TEST(BrokerConfigTest, Defaults) {
  auto c = runner::normalizeBrokerConfig(minimal());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->SoftwareVersion, "dev");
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
  // Each change is applied to a fresh minimal config. A case with an empty error must supply a
  // check, because the loop calls it without testing it and an empty std::function throws when
  // called.
  struct Case {
    std::string name;
    std::function<void(BrokerConfig&)> change;
    std::string error;                            // empty: accepted
    std::function<void(const BrokerConfig&)> check;  // on acceptance
  };
  const Case cases[] = {
      {"group missing", [](BrokerConfig& c) { c.RunnerGroupUUID = ""; }, "runner group UUID is required", {}},
      {"group unsafe", [](BrokerConfig& c) { c.RunnerGroupUUID = "group 1"; }, "runner group UUID is required", {}},
      {"key missing", [](BrokerConfig& c) { c.ExecutorKey = ""; }, "stable executor key is required", {}},
      {"capabilities sorted",
       [](BrokerConfig& c) { c.Capabilities = {"workspace-probe-v1", "arch-amd64"}; },
       "",
       [](const BrokerConfig& c) {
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
         // Negative durations are replaced by the usual defaults, unlike a negative
         // MaxConcurrency, which is refused.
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
         // Only the first of the two locks has its capability, so a single uncovered digest is
         // enough to refuse the whole config.
         c.Capabilities = {"deps-" + std::string(64, 'a')};
         c.DependencyLockDigests = {kDigestA, kDigestB};
       },
       "runner dependency lock capability is not advertised", {}},
      {"lock digest malformed", [](BrokerConfig& c) { c.DependencyLockDigest = "sha256:abc"; },
       "runner dependency lock digest: dependency_lock_digest must be a lowercase sha256 digest", {}},
      {"one lock digest given three times",
       [](BrokerConfig& c) {
         // The list and the single field are merged and duplicates dropped: A, A and A become one
         // entry. With exactly one lock left, the single field holds it as well.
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
         // The single field's A joins B from the list, and the result comes out sorted as A, B.
         // With two locks no single one can stand for the config, so the single field ends up
         // empty.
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
    BrokerConfig input = minimal();
    c.change(input);
    auto out = runner::normalizeBrokerConfig(input);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so the remaining cases do not run after a failure here;
      // it also keeps error() from being read on a success.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    c.check(*out);
  }
}

TEST(BrokerConfigTest, ClaimIntervalBacksOffAndReturns) {
  BrokerConfig c = *runner::normalizeBrokerConfig(minimal());
  base::Duration interval = c.ClaimInterval;
  std::vector<base::Duration> idle;
  // Each result is fed back as the next input. From 5s the wait doubles to 10s, 20s and 40s; the
  // next doubling would be 80s, so it is held at the 60s maximum and stays there.
  for (int i = 0; i < 5; ++i) idle.push_back(interval = runner::nextClaimInterval(interval, false, c));
  EXPECT_EQ(idle, (std::vector<base::Duration>{10s, 20s, 40s, 60s, 60s}));
  // A true second argument drops the wait straight back to ClaimInterval, however long it had
  // grown.
  EXPECT_EQ(runner::nextClaimInterval(60s, true, c), 5s);
  // Doubling 1s would give 2s, which is under ClaimInterval, so the result is raised to 5s.
  EXPECT_EQ(runner::nextClaimInterval(1s, false, c), 5s);

  // With the maximum equal to the base there is no room to back off: 10s is cut back to 5s.
  c.MaxClaimInterval = c.ClaimInterval;
  EXPECT_EQ(runner::nextClaimInterval(5s, false, c), 5s);
}

using BrokerOptionsTest = BrokerFixture;

TEST_F(BrokerOptionsTest, RequiresTheFourCollaborators) {
  auto b = runner::NewBroker(control, store, registry, nullptr, config());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "control plane, store, registry and worktree manager are required");
  auto c = runner::NewBroker(nullptr, store, registry, worktrees, config());
  ASSERT_FALSE(c);
}

TEST_F(BrokerOptionsTest, RefusedAssemblies) {
  auto tokens = std::make_shared<FakeTokenIssuer>();
  auto launcher = std::make_shared<FakeLauncher>();
  auto environment = std::make_shared<FakeEnvironment>();
  // Holds lock A only; the last two cases in the table depend on that.
  environment->digests = {kDigestA};
  struct Case {
    std::string name;
    std::function<void(BrokerConfig&)> change;
    std::vector<runner::BrokerOption> options;
    std::string error;
  };
  // Options are judged in the order listed: delivery-only is refused when the publisher comes
  // after it, even though the list does contain one.
  const Case cases[] = {
      {"empty option", {}, {runner::BrokerOption{}}, "broker option is required"},
      {"publisher absent", {}, {runner::WithGitPublisher(nullptr)}, "git publisher is required"},
      {"delivery-only before the publisher",
       {},
       {runner::WithDeliveryOnly(), runner::WithGitPublisher(publisher)},
       "delivery-only mode requires the trusted Git delivery loop"},
      {"delivery-only after a runtime",
       {},
       {runner::WithGitPublisher(publisher), runner::WithRuntime(tokens, launcher), runner::WithDeliveryOnly()},
       "delivery-only mode cannot be combined with an agent runtime"},
      {"runtime half given", {}, {runner::WithRuntime(tokens, nullptr)},
       "runtime token issuer and launcher are required together"},
      {"snapshotter absent", {}, {runner::WithIntegrationTests(nullptr)}, "integration test snapshotter is required"},
      {"acquirer absent", {}, {runner::WithRepositoryAcquirer(nullptr)}, "repository acquirer is required"},
      {"manager absent", {}, {runner::WithCodingArtifactManager(nullptr)}, "coding artifact manager is required"},
      {"janitor absent", {}, {runner::WithCodingArtifactJanitor(nullptr)}, "coding artifact janitor is required"},
      {"cleanup janitor absent", {}, {runner::WithDeliveryCleanupJanitor(nullptr)},
       "delivery cleanup janitor is required"},
      {"environment absent", {}, {runner::WithRuntimeEnvironment(nullptr)},
       "verified runtime environment is required"},
      {"sandbox-v1 without a sandbox runtime",
       [](BrokerConfig& c) { c.Capabilities.push_back("sandbox-v1"); },
       {runner::WithRuntime(tokens, launcher)},
       "sandbox-v1 is advertised without a sandbox runtime"},
      {"environment capabilities without an environment",
       [](BrokerConfig& c) {
         // Capability and digest agree here, so what remains to refuse is the absence of an
         // environment option.
         c.Capabilities.push_back("deps-" + std::string(64, 'a'));
         c.DependencyLockDigest = kDigestA;
       },
       {},
       "runner environment capabilities require a verified runtime environment"},
      {"environment without an environment digest",
       [](BrokerConfig& c) {
         // The lock matches the one the environment holds, but the case sets no EnvironmentDigest,
         // and a matching lock alone is not enough.
         c.Capabilities.push_back("deps-" + std::string(64, 'a'));
         c.DependencyLockDigest = kDigestA;
       },
       {runner::WithRuntimeEnvironment(environment)},
       "verified runtime environment does not match advertised capabilities"},
      {"environment admitting other locks",
       [](BrokerConfig& c) {
         // The reverse of the case before: both digests are set and advertised, but the config
         // names lock B while the environment holds only A.
         c.Capabilities.push_back("env-" + std::string(64, 'e'));
         c.Capabilities.push_back("deps-" + std::string(64, 'b'));
         c.EnvironmentDigest = kEnvDigest;
         c.DependencyLockDigest = kDigestB;
       },
       {runner::WithRuntimeEnvironment(environment)},
       "verified runtime environment does not match advertised capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerConfig cfg = config();
    // Many cases leave change empty because their options alone cause the refusal; calling an
    // empty std::function would throw.
    if (c.change) c.change(cfg);
    auto b = runner::NewBroker(control, store, registry, worktrees, cfg, c.options);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.error);
  }
}

TEST_F(BrokerOptionsTest, OptionsAddTheirCapabilitiesOnceAndSorted) {
  auto cfg = config();
  cfg.Capabilities = {"arch-amd64", "workspace-probe-v1"};
  auto b = broker(cfg, {runner::WithDeliveryCleanupJanitor(cleanupJanitor)});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->config().Capabilities, (std::vector<std::string>{"arch-amd64", "local-git-retention-v1",
                                                                "runner-outbox-retention-v1", "workspace-probe-v1"}));

  // The export capability is configured here and also belongs to the artifact manager option, so
  // it must not appear twice. Replacing the list also removes arch-amd64 from the second
  // expectation.
  cfg.Capabilities = {"coding-artifact-export-v1", "workspace-probe-v1"};
  b = broker(cfg, {runner::WithCodingArtifactManager(std::make_shared<FakeCapturer>()),
                   runner::WithCodingArtifactJanitor(artifactJanitor),
                   runner::WithRepositoryAcquirer(std::make_shared<FakeAcquirer>()),
                   runner::WithIntegrationTests(std::make_shared<FakeSnapshotter>())});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->config().Capabilities,
            (std::vector<std::string>{"coding-artifact-export-v1", "coding-artifact-retention-v1",
                                      "hosted-repository-acquisition-v1", "integration-test-worker-v1",
                                      "workspace-probe-v1"}));
}

TEST_F(BrokerOptionsTest, IntegrationTestsNeedTheirControlPlaneOperations) {
  // The snapshotter is present, so the refusal comes from the control plane, a plain fake used in
  // place of the fixture's.
  auto plain = std::make_shared<FakeRunnerControl>();
  auto b = runner::NewBroker(plain, store, registry, worktrees, config(),
                             {runner::WithIntegrationTests(std::make_shared<FakeSnapshotter>())});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "integration test control plane is required");
}

TEST_F(BrokerOptionsTest, AcceptedAssemblies) {
  auto environment = std::make_shared<FakeEnvironment>();
  environment->digests = {kDigestA, kDigestB};
  auto cfg = config();
  cfg.Capabilities = {"env-" + std::string(64, 'e'), "deps-" + std::string(64, 'a'), "deps-" + std::string(64, 'b'),
                      "sandbox-v1"};
  cfg.EnvironmentDigest = kEnvDigest;
  // Given in the opposite order to the environment's own list, which must not matter.
  cfg.DependencyLockDigests = {kDigestB, kDigestA};
  // An option is just a callable that fills in BrokerParts and returns a result, so the test can
  // write its own. Without this one, sandbox-v1 beside WithRuntime is refused, as the table above
  // shows.
  auto sandbox = [](runner::BrokerParts& parts) -> base::Result<> {
    parts.sandbox = std::make_shared<FakeSandbox>();
    return {};
  };
  EXPECT_TRUE(broker(cfg, {runner::WithRuntime(std::make_shared<FakeTokenIssuer>(), std::make_shared<FakeLauncher>()),
                           sandbox, runner::WithRuntimeEnvironment(environment)}));

  // The publisher precedes delivery-only, as the order rule requires, and a cleanup janitor may
  // join them.
  EXPECT_TRUE(broker({runner::WithGitPublisher(publisher), runner::WithDeliveryOnly(),
                      runner::WithDeliveryCleanupJanitor(cleanupJanitor)}));
}

}  // namespace
