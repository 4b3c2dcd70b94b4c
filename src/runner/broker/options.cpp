// Construction of the broker: configuration defaults and checks, the
// options that attach optional collaborators, and the checks across them.
#include <algorithm>
#include <set>

#include "base/saturating.h"
#include "base/time_source.h"
#include "config/config.h"
#include "runner/broker/broker.h"
#include "runnerprotocol/capabilities.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/patterns.h"

namespace runner::broker {

namespace {

namespace capability = runnerprotocol::capability;

// Compares whole strings by linear scan, so the list may be in any order; the sorting done
// elsewhere is not a precondition here.
bool advertises(const std::vector<std::string>& capabilities, std::string_view capability) {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// An empty digest claims nothing and passes. Any other is turned into its capability string, which
// has to be in the configured list already: the check never adds it.
base::Result<> checkEnvironmentDigest(const BrokerConfig& config) {
  if (config.EnvironmentDigest.empty()) return {};
  const auto capability =
      TRY(base::wrapped("runner environment digest", runnerprotocol::EnvironmentCapability(config.EnvironmentDigest)));
  if (!advertises(config.Capabilities, capability)) {
    return base::fail("runner environment digest capability is not advertised");
  }
  return {};
}

// Every candidate lock digest must be advertised; the distinct ones become
// the sorted list, and the single digest only when there is exactly one.
base::Result<> normalizeLockDigests(BrokerConfig& config) {
  // The single digest joins the list, so both ways of configuring take the same check. With the
  // list {b, a, b} and the single digest a, the candidates are b, a, b, a; the list ends as {a, b}
  // and the single field empty.
  std::vector<std::string> candidates = config.DependencyLockDigests;
  if (!config.DependencyLockDigest.empty()) candidates.push_back(config.DependencyLockDigest);
  std::set<std::string> distinct;
  for (const auto& digest : candidates) {
    // The set holds only digests that passed, so a repeat needs no second check.
    if (distinct.contains(digest)) continue;
    const auto capability =
        TRY(base::wrapped("runner dependency lock digest", runnerprotocol::DependencyCapability(digest)));
    if (!advertises(config.Capabilities, capability)) {
      return base::fail("runner dependency lock capability is not advertised");
    }
    distinct.insert(digest);
  }
  // Both fields are rewritten only after every candidate has passed. The set iterates in ascending
  // order, which gives checkAssembly a sorted list without repeats to compare.
  config.DependencyLockDigests.assign(distinct.begin(), distinct.end());
  config.DependencyLockDigest = distinct.size() == 1 ? *distinct.begin() : "";
  return {};
}

// Zero and negative durations both count as unset and take the default, so nothing here can fail.
void normalizeDurations(BrokerConfig& config) {
  if (config.ClaimInterval <= base::Duration::zero()) config.ClaimInterval = kDefaultClaimInterval;
  if (config.MaxClaimInterval <= base::Duration::zero()) config.MaxClaimInterval = kDefaultMaxClaimInterval;
  // Has to follow both defaults, as it compares the final values. A claim interval of 60s with a
  // maximum of 10s raises the maximum to 60s; without this, nextClaimInterval would cap an idle
  // 60s down to 10s, below the base interval.
  config.MaxClaimInterval = std::max(config.MaxClaimInterval, config.ClaimInterval);
  if (config.RuntimeTimeout <= base::Duration::zero()) config.RuntimeTimeout = kDefaultRuntimeTimeout;
  if (config.HeartbeatInterval <= base::Duration::zero()) config.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (config.ShutdownTimeout <= base::Duration::zero()) config.ShutdownTimeout = kDefaultShutdownTimeout;
}

// The checks across the options, over the capabilities as configured
// (before the options added theirs).
base::Result<> checkAssembly(const BrokerParts& parts, const std::vector<std::string>& configured) {
  // The sandbox and the launcher come from two separate options in either order, so the pair can
  // be judged only after all options ran. A sandbox that is given but not advertised passes.
  if (advertises(configured, capability::kSandbox) && (!parts.sandbox || !parts.runtime)) {
    return base::fail("sandbox-v1 is advertised without a sandbox runtime");
  }
  const BrokerConfig& config = parts.config;
  const bool environmentAdvertised = !config.EnvironmentDigest.empty() || !config.DependencyLockDigests.empty() ||
                                     !config.DependencyLockDigest.empty();
  // Digests without an environment to back them are refused; with neither, there is nothing to
  // compare.
  if (!parts.runtimeEnvironment) {
    if (environmentAdvertised)
      return base::fail("runner environment capabilities require a verified runtime environment");
    return {};
  }
  // The lists are compared element by element, so order and repeats count: an environment that
  // returns {b, a} does not match the normalized {a, b}.
  if (config.EnvironmentDigest.empty() ||
      parts.runtimeEnvironment->DependencyLockDigests() != config.DependencyLockDigests) {
    return base::fail("verified runtime environment does not match advertised capabilities");
  }
  return {};
}

// One was given, but not in a form the control plane issues.
constexpr std::string_view kInvalidGroup =
    "runner group UUID is not a valid UUID: expected 1 to 128 letters, digits, '.', '_', ':' or '-', a letter or "
    "digit first";

}  // namespace

// Works on its own copy, so a failure leaves the caller no half-normalized config. The order
// matters: the capability defaults have to be in place before the digest checks search the list.
base::Result<BrokerConfig> normalizeBrokerConfig(BrokerConfig config) {
  if (config.RunnerGroupUUID.empty()) return base::fail("runner group UUID is required");
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(config.RunnerGroupUUID)) {
    return base::fail(kInvalidGroup);
  }
  // Unlike the group UUID, a missing key and a malformed one share this message.
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(config.ExecutorKey)) {
    return base::fail("stable executor key is required");
  }
  if (config.SoftwareVersion.empty()) config.SoftwareVersion = "dev";
  // The defaults fill only an empty list. A configured list is taken as it stands and has to name
  // these two itself if they are wanted.
  if (config.Capabilities.empty())
    config.Capabilities = {std::string(capability::kSafeRetryResume), std::string(capability::kWorkspaceProbe)};
  std::sort(config.Capabilities.begin(), config.Capabilities.end());
  TRY(checkEnvironmentDigest(config));
  TRY(normalizeLockDigests(config));
  // Zero means unset and becomes 1. Other values outside the range fail instead of being clamped,
  // so -1 is an error.
  if (config.MaxConcurrency == 0) config.MaxConcurrency = 1;
  if (config.MaxConcurrency < 1 || config.MaxConcurrency > kMaxBrokerConcurrency) {
    return base::fail("max concurrency must be between 1 and 64");
  }
  normalizeDurations(config);
  if (config.ExecutorIdentityDir.empty()) config.ExecutorIdentityDir = config::ConfigDir();
  return config;
}

// Work resets the wait to the base interval, and each idle round doubles it up to the maximum.
// With a base of 5s and a maximum of 30s, idle rounds give 5, 10, 20, 30, 30. A current value
// below the base, such as zero, also yields the base.
base::Duration nextClaimInterval(base::Duration current, bool worked, const BrokerConfig& config) {
  if (worked || current < config.ClaimInterval) return config.ClaimInterval;
  // The product saturates, so doubling a very long interval cannot overflow before the maximum
  // caps it.
  return std::min(base::saturatingMultiply(current, 2), config.MaxClaimInterval);
}

// Adding a capability twice has no effect, so options may overlap with the configuration. Sorting
// after each insertion keeps the order normalizeBrokerConfig set up, whatever the order of the
// options.
void addCapability(BrokerParts& parts, std::string_view capability) {
  auto& capabilities = parts.config.Capabilities;
  if (advertises(capabilities, capability)) return;
  capabilities.emplace_back(capability);
  std::sort(capabilities.begin(), capabilities.end());
}

// As with the other options, creating it only captures the pointer. The null check runs when
// NewBroker applies the option, so a missing publisher surfaces as an error of NewBroker. The
// captured pointer is copied, not moved, into the parts, which leaves the option intact after use.
BrokerOption WithGitPublisher(std::shared_ptr<interfaces::TrustedDelivery> publisher) {
  return [publisher = std::move(publisher)](BrokerParts& parts) -> base::Result<> {
    if (!publisher) return base::fail("git publisher is required");
    parts.publisher = publisher;
    return {};
  };
}

// The two retention capabilities are added only once the janitor is known to be there, so they are
// not announced without something to carry them out.
BrokerOption WithDeliveryCleanupJanitor(std::shared_ptr<interfaces::DeliveredWorkCleanup> janitor) {
  return [janitor = std::move(janitor)](BrokerParts& parts) -> base::Result<> {
    if (!janitor) return base::fail("delivery cleanup janitor is required");
    parts.deliveryJanitor = janitor;
    addCapability(parts, capability::kLocalGitRetention);
    addCapability(parts, capability::kRunnerOutboxRetention);
    return {};
  };
}

// Judges the parts as the options ahead of it in the list left them, so WithGitPublisher has to
// come earlier or this one fails.
BrokerOption WithDeliveryOnly() {
  return [](BrokerParts& parts) -> base::Result<> {
    if (!parts.publisher) return base::fail("delivery-only mode requires the trusted Git delivery loop");
    if (parts.runtime || parts.tokenIssuer)
      return base::fail("delivery-only mode cannot be combined with an agent runtime");
    parts.deliveryOnly = true;
    return {};
  };
}

// Issuer and launcher are stored together or not at all. Code that tests only the runtime, as
// prepareFromPhase does, can therefore count on the issuer too.
BrokerOption WithRuntime(std::shared_ptr<interfaces::RuntimeTokenIssuer> tokenIssuer,
                         std::shared_ptr<interfaces::RuntimeLauncher> launcher) {
  return [tokenIssuer = std::move(tokenIssuer), launcher = std::move(launcher)](BrokerParts& parts) -> base::Result<> {
    if (!tokenIssuer || !launcher) return base::fail("runtime token issuer and launcher are required together");
    parts.tokenIssuer = tokenIssuer;
    parts.runtime = launcher;
    return {};
  };
}

// Only stores the environment; checkAssembly compares it with the configured digests after the
// last option.
BrokerOption WithRuntimeEnvironment(std::shared_ptr<interfaces::VerifiedRuntimeEnvironment> environment) {
  return [environment = std::move(environment)](BrokerParts& parts) -> base::Result<> {
    if (!environment) return base::fail("verified runtime environment is required");
    parts.runtimeEnvironment = environment;
    return {};
  };
}

BrokerOption WithIntegrationTests(std::shared_ptr<interfaces::IntegrationSnapshotStore> snapshotter) {
  return [snapshotter = std::move(snapshotter)](BrokerParts& parts) -> base::Result<> {
    if (!snapshotter) return base::fail("integration test snapshotter is required");
    // The integration interface is not passed in separately: the control plane given to NewBroker
    // has to implement it as well. The cast yields null if it does not, and the option fails
    // before it has stored anything.
    auto* integration = dynamic_cast<controlplane::IntegrationTestControlPlane*>(parts.control.get());
    if (integration == nullptr) return base::fail("integration test control plane is required");
    parts.integrationSnapshots = snapshotter;
    // Shares ownership with the control plane it is a view of.
    parts.integrationControl = std::shared_ptr<controlplane::IntegrationTestControlPlane>(parts.control, integration);
    addCapability(parts, capability::kIntegrationTestWorker);
    return {};
  };
}

// The acquirer changes how preparation works: resolveForAssignment asks it instead of the
// registry, and prepareFromPhase then holds a lock from resolution through provisioning.
BrokerOption WithRepositoryAcquirer(std::shared_ptr<interfaces::RepositorySource> acquirer) {
  return [acquirer = std::move(acquirer)](BrokerParts& parts) -> base::Result<> {
    if (!acquirer) return base::fail("repository acquirer is required");
    parts.acquirer = acquirer;
    addCapability(parts, capability::kHostedRepositoryAcquisition);
    return {};
  };
}

BrokerOption WithCodingArtifactManager(std::shared_ptr<interfaces::CodingArtifactCapturer> manager) {
  return [manager = std::move(manager)](BrokerParts& parts) -> base::Result<> {
    if (!manager) return base::fail("coding artifact manager is required");
    parts.artifacts = manager;
    addCapability(parts, capability::kCodingArtifactExport);
    return {};
  };
}

BrokerOption WithCodingArtifactJanitor(std::shared_ptr<interfaces::ArtifactRetention> janitor) {
  return [janitor = std::move(janitor)](BrokerParts& parts) -> base::Result<> {
    if (!janitor) return base::fail("coding artifact janitor is required");
    parts.janitor = janitor;
    addCapability(parts, capability::kCodingArtifactRetention);
    return {};
  };
}

// Adds no capability, unlike the options that announce what they attach: sandbox-v1 has to come
// from the configuration. Without this option, prepareFromPhase fails a sandbox execution with the
// sandbox_unavailable diagnostic.
BrokerOption WithSandboxRuntime(std::shared_ptr<interfaces::SandboxRuntime> sandbox) {
  return [sandbox = std::move(sandbox)](BrokerParts& parts) -> base::Result<> {
    if (!sandbox) return base::fail("sandbox runtime is required");
    parts.sandbox = sandbox;
    return {};
  };
}

BrokerOption WithAssignmentHooks(interfaces::AssignmentHooks hooks) {
  return [hooks = std::move(hooks)](BrokerParts& parts) -> base::Result<> {
    parts.hooks = hooks;
    return {};
  };
}

// A null source selects the real clock instead of failing the assembly.
BrokerOption WithTimeSource(std::shared_ptr<const base::TimeSource> time) {
  return [time = std::move(time)](BrokerParts& parts) -> base::Result<> {
    parts.time = time ? time : base::realTime();
    return {};
  };
}

BrokerOption WithServeLock(std::shared_ptr<const state::ServeLock> lock) {
  return [lock = std::move(lock)](BrokerParts& parts) -> base::Result<> {
    if (!lock) return base::fail("serve lock is required");
    parts.serveLock = lock;
    return {};
  };
}

BrokerOption WithIntegrityWatch(std::shared_ptr<state::IntegrityWatch> watch) {
  return [watch = std::move(watch)](BrokerParts& parts) -> base::Result<> {
    if (!watch) return base::fail("integrity watch is required");
    parts.integrity = watch;
    return {};
  };
}

// The required collaborators and the normalized config go into the parts first, because options
// read them: WithIntegrationTests casts the control plane, and addCapability extends the checked
// list. Any failure returns before a Broker exists.
base::Result<std::unique_ptr<Broker>> NewBroker(std::shared_ptr<controlplane::ControlPlane> control,
                                                std::shared_ptr<state::Store> store,
                                                std::shared_ptr<repositories::Registry> registry,
                                                std::shared_ptr<interfaces::AssignmentWorktrees> worktrees,
                                                BrokerConfig config, std::vector<BrokerOption> options) {
  if (!control || !store || !registry || !worktrees) {
    return base::fail("control plane, store, registry and worktree manager are required");
  }
  BrokerParts parts;
  parts.control = std::move(control);
  parts.store = std::move(store);
  parts.registry = std::move(registry);
  parts.worktrees = std::move(worktrees);
  parts.config = TRY(normalizeBrokerConfig(std::move(config)));
  // Has to be a copy: a reference would also show the capabilities the options add in the loop
  // below.
  const std::vector<std::string> configured = parts.config.Capabilities;

  // Options run in the caller's order and the first failure ends the assembly. An empty one is
  // refused before it would be called.
  for (const auto& option : options) {
    if (!option) return base::fail("broker option is required");
    TRY(option(parts));
  }
  TRY(checkAssembly(parts, configured));
  return std::unique_ptr<Broker>(new Broker(std::move(parts)));
}

// The ledger and outbox keep working on objects owned through parts_, so parts_ has to be filled
// first, and the ledger has to exist before the outbox that is built on it.
Broker::Broker(BrokerParts parts) : parts_(std::move(parts)) {
  // Completions take the control token only when they are sent.
  ledger_ = std::make_unique<state::OutcomeLedger>(*parts_.store);
  // The callback captures this and reads the token at each call, so a token set after construction
  // is picked up, and the outbox must not be used beyond the broker's life. The integration
  // pointer is null unless WithIntegrationTests ran.
  outbox_ = std::make_unique<state::Outbox>(
      *ledger_, *parts_.control, [this] { return controlToken_; }, parts_.integrationControl.get(), parts_.time);
}

}  // namespace runner::broker
