// `runner serve`: the composition root of the runner. Each step below builds
// one part; everything lives until the serve loop returns and is torn down in
// reverse order. The steps run in a fixed order: which refusal wins, and
// which files exist when one does, depends on it.
#include <CLI/CLI.hpp>

#include "auth/token_source.h"
#include "base/signals.h"
#include "cmd/runner_commands.h"
#include "cmd/runner_serve_parts.h"
#include "exitcode/exitcode.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/broker/executor_identity.h"
#include "runner/controlplane/adapter.h"
#include "runner/repositories/registry.h"
#include "runner/worktrees/root.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"
#include "version/version.h"

namespace cmd {
namespace {

using logging::Level;

// Attaches log shipping when configured and flushes it on destruction.
class SolvyAttachment {
 public:
  explicit SolvyAttachment(const config::Config& cfg) {
    const std::string release(version::builtStamp().version);
    auto sink = solvy::FromSettings({cfg.solvy_base_url, cfg.solvy_api_key, cfg.solvy_api_key_file, cfg.solvy_producer,
                                     cfg.solvy_project, cfg.solvy_environment, release});
    if (!sink) return;
    solvy::SetStatic({{"sabrel_version", release}, {"command", "runner serve"}});
    logging::AttachSolvy(std::move(sink));
    attached_ = true;
    logging::logf(Level::Info, "solvy shipping enabled endpoint=%s producer=%s", cfg.solvy_base_url,
                  cfg.solvy_producer);
  }
  ~SolvyAttachment() {
    if (attached_) logging::FlushSolvy();
  }
  SolvyAttachment(const SolvyAttachment&) = delete;
  SolvyAttachment& operator=(const SolvyAttachment&) = delete;

 private:
  bool attached_ = false;
};

// The configuration and the state store every later step reads.
struct LocalState {
  config::Config cfg;
  std::shared_ptr<runner::state::Store> store;
};

// The repositories the runner may serve and the root their worktrees go to.
struct Repositories {
  std::vector<std::string> allowedRoots;
  std::shared_ptr<runner::repositories::Registry> registry;
  std::shared_ptr<runner::worktrees::RootWorktreeManager> worktrees;
};

// What the runner advertises when it registers.
struct Capabilities {
  std::vector<std::string> names;
  std::vector<std::string> lockDigests;
};

// Fails with exit 10.
base::Result<LocalState> openState(const RunnerFlags& flags) {
  auto setup = TRY(runnerConfigAndStore(flags));
  return LocalState{std::move(setup.cfg), std::make_shared<runner::state::Store>(std::move(setup.store))};
}

// Fails with exit 11.
base::Result<std::shared_ptr<const auth::TokenSource>> apiCredential(const config::Config& cfg) {
  return withExitCode(exitcode::kCredential, auth::GetAPITokenSource(&cfg));
}

// Fails with exit 10.
base::Result<Repositories> openRepositories(const RunnerFlags& flags, const LocalState& state) {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<Repositories> {
    auto roots = allowedRoots(flags, state.cfg);
    auto registry = TRY(runner::repositories::Registry::create(*state.store, roots));
    std::string worktreeRoot = flags.worktreeRoot;
    if (worktreeRoot.empty()) worktreeRoot = TRY(state.cfg.RunnerWorktreeRootPath());
    auto worktrees = TRY(runner::worktrees::RootWorktreeManager::create(worktreeRoot));
    return Repositories{std::move(roots), std::make_shared<runner::repositories::Registry>(std::move(registry)),
                        std::move(worktrees)};
  });
}

// The key the runner registers under, created on first start. Fails with
// exit 10.
base::Result<std::string> ensureExecutorKey() {
  return withExitCode(exitcode::kConfig, runner::broker::EnsureExecutorKey(config::ConfigDir()));
}

// The workflow API client, once the runner-local control path is known to
// fit. Fails with exit 10.
base::Result<std::shared_ptr<runner::controlplane::WorkflowControlPlane>> connectControlPlane(
    const config::Config& cfg, const Repositories& repositories,
    const std::shared_ptr<const auth::TokenSource>& credential) {
  TRY(withExitCode(exitcode::kConfig, runnerLocalControlRoot(repositories.worktrees->root())));
  return std::make_shared<runner::controlplane::WorkflowControlPlane>(runner::controlplane::wrapWorkflowClient(
      workflowapi::Client::NewClientWithTokenSource(cfg.WorkflowAPIURL(), credential)));
}

// The parts of the runner this build cannot assemble yet refuse to start
// rather than run without what the configuration asks for.
base::Result<> refuseUnavailableFeatures(const config::Config& cfg, const std::vector<std::string>& roots) {
  if (cfg.runner_runtime_sandbox_required) {
    return base::fail("the runtime process sandbox is not available in this build");
  }
  if (cfg.runner_repository_acquisition_enabled) {
    if (roots.size() != 1) return base::fail("hosted repository acquisition requires exactly one allowed root");
    return base::fail("hosted repository acquisition is not available in this build");
  }
  if (cfg.runner_coding_artifacts_enabled) {
    return base::fail("coding artifacts are not available in this build");
  }
  return {};
}

// The lock digests in use; an environment must be verified before any of
// its identities is advertised.
base::Result<std::vector<std::string>> runtimeEnvironmentDigests(const config::Config& cfg) {
  std::vector<std::string> locks = cfg.runner_dependency_lock_digests;
  if (!cfg.runner_dependency_lock_digest.empty()) locks.push_back(cfg.runner_dependency_lock_digest);
  locks = uniqueSortedStrings(std::move(locks));
  if (!cfg.runner_environment_manifest.empty()) {
    if (cfg.runner_environment_digest.empty() || cfg.runner_dependency_bundle_root.empty() ||
        cfg.runner_agent_runner_image_digest.empty()) {
      return base::fail("verified runner environment requires image, Agent Runner, manifest and bundle identities");
    }
    return base::fail("verified runner environments are not available in this build");
  }
  if (!cfg.runner_environment_digest.empty() || !locks.empty() || !cfg.runner_agent_runner_image_digest.empty()) {
    return base::fail("runner environment capabilities require a verified environment manifest");
  }
  return std::vector<std::string>{};
}

// Trusted Git delivery is advertised once a repository has a delivery
// binding; delivery-only mode is refused in this build. Fails with exit 10.
base::Result<Capabilities> decideCapabilities(const LocalState& state, const Repositories& repositories,
                                              const ServeFlags& flags) {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<Capabilities> {
    TRY(refuseUnavailableFeatures(state.cfg, repositories.allowedRoots));
    auto lockDigests = TRY(runtimeEnvironmentDigests(state.cfg));
    // The command sandbox probe is not built into this runner: no local tools.
    logging::logf(Level::Warn, "sandbox-v1 withheld: the command sandbox probe did not pass");
    auto names = advertisedRunnerCapabilities(false, state.cfg.runner_environment_digest, lockDigests);
    const auto delivery = TRY(state.store->deliveryRepositories(base::Context::background()));
    if (!delivery.empty()) {
      names.insert(names.end(), {"trusted-git-delivery-v1", "github-repository-scoped-git-credential-v1",
                                 "published-git-ref-retention-v1"});
    }
    if (flags.deliveryOnly) {
      if (delivery.empty()) {
        return base::fail(
            "delivery-only mode requires at least one repository registered with a delivery binding; see 'runner "
            "repositories add --delivery-binding-key'");
      }
      return base::fail("trusted Git delivery is not available in this build");
    }
    return Capabilities{std::move(names), std::move(lockDigests)};
  });
}

// Fails with exit 10.
base::Result<std::unique_ptr<runner::broker::Broker>> buildBroker(
    const LocalState& state, const Repositories& repositories,
    std::shared_ptr<runner::controlplane::WorkflowControlPlane> control, const ServeFlags& flags,
    const std::string& executorKey, const ServeSettings& settings, const Capabilities& capabilities) {
  runner::broker::BrokerConfig brokerConfig{
      .RunnerGroupUUID = flags.group,
      .ExecutorKey = executorKey,
      .SoftwareVersion = version::SoftwareVersion(),
      .Capabilities = capabilities.names,
      .MaxConcurrency = settings.maxConcurrency,
      .ClaimInterval = settings.claimInterval,
      .MaxClaimInterval = settings.claimIntervalMax,
      .RuntimeTimeout = settings.runtimeTimeout,
      .EnvironmentDigest = state.cfg.runner_environment_digest,
      .DependencyLockDigests = capabilities.lockDigests,
  };
  return withExitCode(exitcode::kConfig,
                      runner::broker::NewBroker(std::move(control), state.store, repositories.registry,
                                                repositories.worktrees, brokerConfig));
}

// Serves until an interrupt or terminate signal, then drains.
base::Result<> serve(runner::broker::Broker& broker, const std::string& group) {
  const auto ctx = base::cancelOnSignals(base::Context::background());
  logging::logf(Level::Info, "Sabrel runner serving group %s with protocol %s", group, "v2");
  return broker.Serve(ctx);
}

base::Result<> runServe(const RunnerFlags& runnerFlags, const ServeFlags& flags) {
  auto state = TRY(openState(runnerFlags));
  SolvyAttachment shipping(state.cfg);
  auto credential = TRY(apiCredential(state.cfg));
  auto repositories = TRY(openRepositories(runnerFlags, state));
  auto key = TRY(ensureExecutorKey());
  auto settings = TRY(mergeServeSettings(flags, state.cfg));  // a bad flag value: exit 1
  auto control = TRY(connectControlPlane(state.cfg, repositories, credential));
  auto capabilities = TRY(decideCapabilities(state, repositories, flags));
  auto broker = TRY(buildBroker(state, repositories, control, flags, key, settings, capabilities));
  return serve(*broker, flags.group);
}

}  // namespace

void registerRunnerServe(CLI::App* runner, const RunnerGroup& group) {
  auto flags = std::make_shared<ServeFlags>();
  CLI::App* app = group.add(
      runner, {.use = "serve",
               .shortHelp = "Register, recover, heartbeat, and claim local coding assignments",
               .run = [runnerFlags = group.flags, flags](Invocation&) { return runServe(*runnerFlags, *flags); }});
  app->add_option("--group", flags->group, "Sabrel runner group UUID")->required();
  app->add_option("--max-concurrency", flags->maxConcurrency, "Maximum concurrent assignments (1-64)");
  app->add_option("--claim-interval", flags->claimInterval, "No-work claim interval (default 5s)");
  app->add_option("--claim-interval-max", flags->claimIntervalMax,
                  "Longest no-work claim interval the idle backoff reaches (default 60s)");
  app->add_option("--runtime-command", flags->runtimeCommand,
                  "Fixed agent runtime executable (default quarnel-agent-runner)");
  app->add_option("--runtime-timeout", flags->runtimeTimeout, "Maximum child runtime duration (default 1h)");
  app->add_flag("--delivery-only", flags->deliveryOnly,
                "Serve trusted Git delivery only: never claim coding assignments, require no agent runtime");
}

}  // namespace cmd
