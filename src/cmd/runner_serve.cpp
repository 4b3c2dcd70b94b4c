// `runner serve`: the composition root of the runner. Each step below builds
// one part; everything lives until the serve loop returns and is torn down in
// reverse order. The steps run in a fixed order: which refusal wins, and
// which files exist when one does, depends on it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "auth/token_source.h"
#include "base/path.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/time_source.h"
#include "base/url.h"
#include "cmd/runner_commands.h"
#include "cmd/runner_serve_environment.h"
#include "cmd/runner_serve_parts.h"
#include "cmd/runner_serve_sandbox.h"
#include "exitcode/exitcode.h"
#include "logging/logger.h"
#include "runner/acquisition/acquirer.h"
#include "runner/artifacts/capture.h"
#include "runner/artifacts/janitor.h"
#include "runner/artifacts/transport.h"
#include "runner/broker/broker.h"
#include "runner/cleanup/janitor.h"
#include "runner/controlplane/adapter.h"
#include "runner/delivery/publisher.h"
#include "runner/diagnostics.h"
#include "runner/executor_identity.h"
#include "runner/integration/orchestration.h"
#include "runner/integration/snapshot.h"
#include "runner/repositories/registry.h"
#include "runner/runtime/launcher.h"
#include "runner/runtime/token_issuer.h"
#include "runner/runtime/tool_policy.h"
#include "runner/state/integrity_watch.h"
#include "runner/state/serve_lock.h"
#include "runner/worktrees/manager.h"
#include "runnerprotocol/capabilities.h"
#include "runnertools/command_sandbox.h"
#include "runnertools/sandbox_scratch.h"
#include "runnertools/serve_scratch.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"
#include "version/version.h"

namespace cmd {
namespace {

namespace capability = runnerprotocol::capability;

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
    logging::logf(Level::Info, "solvy shipping enabled endpoint=%s producer=%s", base::url::redact(cfg.solvy_base_url),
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

// The configuration and the state store every later step reads, with this
// process's claim on the store. The lock goes after the store: closing its
// descriptor of the database would drop the locks SQLite holds on it.
struct LocalState {
  config::Config cfg;
  std::shared_ptr<const runner::state::ServeLock> lock;
  std::shared_ptr<runner::state::Store> store;
  // Reads every page beside the start and the serve; goes first.
  std::shared_ptr<runner::state::IntegrityWatch> integrity;
};

// The repositories the runner may serve and the root their worktrees go to.
struct Repositories {
  std::vector<std::string> allowedRoots;
  std::shared_ptr<runner::repositories::Registry> registry;
  std::shared_ptr<runner::worktrees::WorktreeManager> worktrees;
  runnertools::ServeScratch scratch;  // this serve's runs' scratch, kept from other serves
};

// What the runner advertises when it registers.
struct Capabilities {
  std::vector<std::string> names;
  std::vector<std::string> lockDigests;
  std::shared_ptr<VerifiedEnvironment> environment;  // null without a manifest
  bool localTools = false;                           // the command sandbox probe passed
};

// The lock comes before the store is opened: a second serve stops here and
// changes nothing. Damage met while opening fails at once; the rest of the
// file is checked beside the serve, which it ends when damaged. Fails with
// exit 10.
base::Result<LocalState> openState(const base::Context& ctx, const RunnerFlags& flags) {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<LocalState> {
    auto cfg = TRY(config::Load());
    const auto path = TRY(effectiveRunnerStateDBPath(flags, cfg));
    auto lock = std::make_shared<const runner::state::ServeLock>(TRY(runner::state::ServeLock::acquire(path)));
    auto store = TRY(runner::state::Store::open(path, base::realTime()));
    // The path may have been pointed elsewhere between the two.
    TRY(lock->check());
    auto shared = std::make_shared<runner::state::Store>(std::move(store));
    // A damaged page would otherwise show only when a claim or a report
    // needs it; reading them all takes seconds on a long-lived file.
    auto integrity = runner::state::IntegrityWatch::start(ctx, shared);
    return LocalState{std::move(cfg), std::move(lock), std::move(shared), std::move(integrity)};
  });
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
    auto worktrees = TRY(runner::worktrees::WorktreeManager::create(worktreeRoot));
    // Scratch a kill -9 leaves behind is cleared by the next start; that of
    // another serve on the same worktree root lives while that serve does.
    auto scratch = TRY(runnertools::ServeScratch::claim(base::filepath::join({worktrees->root(), ".scratch"})));
    TRY(runnertools::useScratchParent(scratch.folder()));
    return Repositories{std::move(roots), std::make_shared<runner::repositories::Registry>(std::move(registry)),
                        std::move(worktrees), std::move(scratch)};
  });
}

// The key the runner registers under, created on first start. Fails with
// exit 10.
base::Result<std::string> ensureExecutorKey() {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<std::string> {
    const std::string dir = TRY(base::wrapped("runner executor identity", config::ConfigDirPath()));
    return runner::EnsureExecutorKey(dir);
  });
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

// The agent runtime's token issuer and launcher.
struct Runtime {
  std::shared_ptr<runner::runtime::CoreAPIRuntimeTokenIssuer> tokenIssuer;
  std::shared_ptr<runner::runtime::CommandRuntimeLauncher> launcher;
};

// Built also for a delivery-only runner, so its runtime command must
// resolve too; with the sandbox required, the backend's helper must be
// installed. Fails with exit 10.
base::Result<Runtime> buildRuntime(const config::Config& cfg, const Repositories& repositories,
                                   const std::shared_ptr<const auth::TokenSource>& credential,
                                   const ServeSettings& settings) {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<Runtime> {
    const std::string coreAPIURL = cfg.CoreAPIURL();
    auto tokenIssuer = TRY(runner::runtime::CoreAPIRuntimeTokenIssuer::create(coreAPIURL, credential));
    const auto controlRoot = TRY(runnerLocalControlRoot(repositories.worktrees->root()));
    auto launcher = TRY(runner::runtime::CommandRuntimeLauncher::create(settings.runtimeCommand, coreAPIURL,
                                                                        cfg.WorkflowAPIURL(), controlRoot));
    if (cfg.runner_runtime_sandbox_required) {
      TRY(launcher->requireProcessSandboxBackend(processSandboxBackend(cfg.runner_runtime_sandbox_backend)));
    }
    return Runtime{std::move(tokenIssuer), std::move(launcher)};
  });
}

// The Landlock helpers this runner would start, the runtime's and the
// command sandbox's: where one makes no namespaces here, the serve stops
// unless the operator allowed the form without them, which leaves the
// modes and times of the user's files in reach. Fails with exit 10.
base::Result<> refuseLandlockWithoutNamespaces(const config::Config& cfg, const Runtime& runtime) {
  runnertools::allowSandboxWithoutNamespaces(cfg.runner_sandbox_without_namespaces);
  // As root the helper runs nothing without namespaces: the opt-in cannot
  // make such a runner work, so it stops here rather than at every run.
  const bool root = ::geteuid() == 0;
  if (cfg.runner_sandbox_without_namespaces && !root) return {};
  std::vector<std::string> helpers;
  const auto& processSandbox = runtime.launcher->processSandbox();
  if (processSandbox.kind == runner::runtime::kLandlockKind) helpers.push_back(processSandbox.path);
  if (const auto [backend, path] = runnertools::commandSandboxBackend(); backend == runnertools::kLandlockBackend) {
    helpers.push_back(path);
  }
  for (const std::string& helper : helpers) {
    if (!runnertools::landlockHelperMakesNamespaces(helper)) {
      if (root && cfg.runner_sandbox_without_namespaces) {
        return withExitCode(exitcode::kConfig,
                            base::Result<>(base::fail(
                                "the Landlock helper gets no namespaces here, and as root it runs nothing without "
                                "them: run the runner as an unprivileged user")));
      }
      return withExitCode(exitcode::kConfig, base::Result<>(base::fail(runnertools::withoutNamespacesRefused())));
    }
  }
  return {};
}

// The optional collaborators this build attaches to the broker; each stays
// empty until its part is built. What is advertised follows what is
// attached, never the configuration alone.
struct AttachedParts {
  std::shared_ptr<runner::interfaces::TrustedDelivery> publisher;             // trusted Git delivery
  std::shared_ptr<runner::interfaces::DeliveredWorkCleanup> deliveryJanitor;  // always attached
  std::shared_ptr<runner::interfaces::RepositorySource> acquirer;             // with hosted acquisition
  Runtime runtime;                                                            // empty in delivery-only mode
  // With runner_coding_artifacts_enabled: capture and retention.
  std::shared_ptr<runner::artifacts::CodingArtifactManager> artifacts;
  std::shared_ptr<runner::artifacts::CodingArtifactJanitor> artifactJanitor;
  std::shared_ptr<runner::delivery::GitArtifactRecoverer> recoverer;  // for the publisher
  std::shared_ptr<runner::interfaces::SandboxRuntime> sandbox;        // with the runtime, local tools and git
  // With runner_integration_tests_enabled: snapshots below the worktree root.
  std::shared_ptr<runner::integration::IntegrationSnapshotter> integrationSnapshots;
};

// The integration-test snapshotter on the worktree root, when integration
// tests are enabled; none otherwise. Fails with exit 10.
base::Result<std::shared_ptr<runner::integration::IntegrationSnapshotter>> buildIntegrationSnapshotter(
    const LocalState& state, const Repositories& repositories) {
  if (!state.cfg.runner_integration_tests_enabled) return nullptr;
  return withExitCode(exitcode::kConfig,
                      runner::integration::IntegrationSnapshotter::create(repositories.worktrees->root()));
}

// The hosted repository acquirer over the single allowed root, when hosted
// acquisition is enabled; none otherwise. Fails with exit 10.
base::Result<std::shared_ptr<runner::interfaces::RepositorySource>> buildAcquirer(
    const LocalState& state, const Repositories& repositories,
    const std::shared_ptr<runner::controlplane::WorkflowControlPlane>& control) {
  if (!state.cfg.runner_repository_acquisition_enabled) return nullptr;
  using Built = std::shared_ptr<runner::interfaces::RepositorySource>;
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<Built> {
    if (repositories.allowedRoots.size() != 1) {
      return base::fail("hosted repository acquisition requires exactly one allowed root");
    }
    return TRY(runner::acquisition::RepositoryAcquirer::create(
        control, repositories.registry, repositories.allowedRoots.front(), nullptr, base::realTime()));
  });
}

// The delivery clean-up janitor over the command-line Git transport. Fails
// with exit 10.
base::Result<std::shared_ptr<runner::interfaces::DeliveredWorkCleanup>> buildDeliveryJanitor(
    const LocalState& state, const Repositories& repositories,
    const std::shared_ptr<runner::controlplane::WorkflowControlPlane>& control) {
  using Built = std::shared_ptr<runner::interfaces::DeliveredWorkCleanup>;
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<Built> {
    return TRY(runner::cleanup::DeliveryCleanupJanitor::create(
        control, state.store, repositories.registry, repositories.worktrees,
        std::make_shared<runner::cleanup::GitCLIPublishedRefTransport>(), base::realTime()));
  });
}

// The capabilities that promise assignment work: claiming (the workspace
// probe) and resuming safe retries. Advertised once the broker runs
// assignments.
constexpr std::string_view kAssignmentCapabilities[] = {capability::kSafeRetryResume, capability::kWorkspaceProbe};

// The list from advertisedRunnerCapabilities less what does not run, then
// trusted Git delivery when a publisher is attached and there is something
// to deliver: a repository with a delivery binding, or hosted acquisition.
std::vector<std::string> runningCapabilities(std::vector<std::string> names, const AttachedParts& parts,
                                             bool somethingToDeliver) {
  if (!runner::broker::kRunsAssignments) {
    std::erase_if(names, [](const std::string& name) {
      return std::ranges::find(kAssignmentCapabilities, name) != std::end(kAssignmentCapabilities);
    });
  }
  if (parts.publisher && somethingToDeliver) {
    for (std::string_view name :
         {capability::kTrustedGitDelivery, capability::kScopedGitCredential, capability::kPublishedGitRefRetention}) {
      names.emplace_back(name);
    }
  }
  if (parts.artifacts) names.emplace_back(capability::kPortableGitArtifact);
  return names;
}

// The broker options for the attached parts, in the broker's order; they
// add their own capabilities.
std::vector<runner::broker::BrokerOption> brokerOptions(const AttachedParts& parts, const ServeFlags& flags,
                                                        const Capabilities& capabilities,
                                                        const std::string& worktreeRoot) {
  std::vector<runner::broker::BrokerOption> options;
  if (parts.publisher) options.push_back(runner::broker::WithGitPublisher(parts.publisher));
  if (parts.deliveryJanitor) options.push_back(runner::broker::WithDeliveryCleanupJanitor(parts.deliveryJanitor));
  if (flags.deliveryOnly) {
    options.push_back(runner::broker::WithDeliveryOnly());
  } else if (parts.runtime.launcher) {
    options.push_back(runner::broker::WithRuntime(parts.runtime.tokenIssuer, parts.runtime.launcher));
    options.push_back(runner::broker::WithAssignmentHooks(
        withSessionDependencies({.localToolPolicy =
                                     [](const runnerprotocol::Assignment& assignment, const runner::state::Repository&,
                                        const runner::interfaces::WorktreeSnapshot&) {
                                       return runner::runtime::localToolPolicyForAssignment(assignment);
                                     },
                                 .runIntegrationTests = runner::integration::runRequiredIntegrationTests},
                                worktreeRoot)));
    if (parts.sandbox) options.push_back(runner::broker::WithSandboxRuntime(parts.sandbox));
  }
  if (capabilities.environment) options.push_back(runner::broker::WithRuntimeEnvironment(capabilities.environment));
  if (parts.integrationSnapshots) {
    options.push_back(runner::broker::WithIntegrationTests(parts.integrationSnapshots));
  }
  if (parts.acquirer) options.push_back(runner::broker::WithRepositoryAcquirer(parts.acquirer));
  if (parts.artifacts) {
    options.push_back(runner::broker::WithCodingArtifactManager(parts.artifacts));
    options.push_back(runner::broker::WithCodingArtifactJanitor(parts.artifactJanitor));
  }
  return options;
}

// Delivery-only mode needs a delivery repository and the publisher. Fails
// with exit 10.
base::Result<Capabilities> decideCapabilities(const base::Context& ctx, const LocalState& state,
                                              const AttachedParts& parts, const ServeFlags& flags) {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<Capabilities> {
    auto environment = TRY(loadRuntimeEnvironment(ctx, state.cfg));
    const bool localTools = runnertools::RunnerLocalToolsAvailable();
    const auto delivery = TRY(state.store->deliveryRepositories(ctx));
    // Local tools are promised only once the broker runs the agent runtime.
    auto names =
        runningCapabilities(advertisedRunnerCapabilities(localTools && runner::broker::kRunsAssignments,
                                                         state.cfg.runner_environment_digest, environment.lockDigests,
                                                         preparableDependencyCapabilities()),
                            parts, !delivery.empty() || state.cfg.runner_repository_acquisition_enabled);
    if (flags.deliveryOnly) {
      if (delivery.empty()) {
        return base::fail(
            "delivery-only mode requires at least one repository registered with a delivery binding; see 'runner "
            "repositories add --delivery-binding-key'");
      }
      if (!parts.publisher) return base::fail("trusted Git delivery is not available in this build");
    }
    return Capabilities{std::move(names), std::move(environment.lockDigests), std::move(environment.verified),
                        localTools};
  });
}

// The sandbox runtime beside an agent runtime, and "sandbox-v1" with it.
base::Result<> attachSandbox(const RunnerFlags& runnerFlags, const config::Config& cfg,
                             const std::shared_ptr<const auth::TokenSource>& credential, AttachedParts& parts,
                             Capabilities& capabilities) {
  if (!parts.runtime.launcher) return {};
  const std::string dbPath = TRY(effectiveRunnerStateDBPath(runnerFlags, cfg));
  parts.sandbox = TRY(runnerSandboxRuntime(cfg, dbPath, parts.runtime.launcher->coreAPIURL(), credential,
                                           capabilities.localTools && runner::broker::kRunsAssignments));
  if (parts.sandbox) capabilities.names.emplace_back(capability::kSandbox);
  return {};
}

// Fails with exit 10.
base::Result<std::unique_ptr<runner::broker::Broker>> buildBroker(
    const LocalState& state, const Repositories& repositories,
    std::shared_ptr<runner::controlplane::WorkflowControlPlane> control, const AttachedParts& parts,
    const ServeFlags& flags, const std::string& executorKey, const ServeSettings& settings,
    const Capabilities& capabilities) {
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
  auto options = brokerOptions(parts, flags, capabilities, repositories.worktrees->root());
  options.push_back(runner::broker::WithServeLock(state.lock));
  options.push_back(runner::broker::WithIntegrityWatch(state.integrity));
  return withExitCode(exitcode::kConfig,
                      runner::broker::NewBroker(std::move(control), state.store, repositories.registry,
                                                repositories.worktrees, brokerConfig, std::move(options)));
}

// The coding artifact transport, capture and retention janitor, with their
// private directories beside the state database.
base::Result<> attachCodingArtifacts(const RunnerFlags& runnerFlags, const config::Config& cfg,
                                     const std::shared_ptr<runner::controlplane::WorkflowControlPlane>& control,
                                     const std::shared_ptr<const auth::TokenSource>& credential, AttachedParts& parts) {
  const std::string dbPath = TRY(effectiveRunnerStateDBPath(runnerFlags, cfg));
  const std::string root = (std::filesystem::path(dbPath).parent_path() / "coding-artifacts").string();
  const std::string coreAPIURL = cfg.CoreAPIURL();
  auto transport = TRY(
      runner::artifacts::CoreAPIArtifactTransport::createWithTokenSource(coreAPIURL, credential, root + "/transfer"));
  parts.artifacts = TRY(runner::artifacts::CodingArtifactManager::create(control, transport, {}, root + "/capture"));
  parts.artifactJanitor = std::make_shared<runner::artifacts::CodingArtifactJanitor>(control, transport);
  parts.recoverer = std::make_shared<runner::delivery::TrustedGitArtifactRecoverer>(transport);
  return {};
}

// The Git publisher for the life of the process; the executor key is its
// broker identity until registration binds the agent's. Fails with exit 10.
base::Result<AttachedParts> attachParts(const RunnerFlags& runnerFlags, const LocalState& state,
                                        const Repositories& repositories,
                                        const std::shared_ptr<runner::controlplane::WorkflowControlPlane>& control,
                                        const std::shared_ptr<const auth::TokenSource>& credential,
                                        const std::string& executorKey) {
  AttachedParts parts;
  if (state.cfg.runner_coding_artifacts_enabled) {
    TRY(withExitCode(exitcode::kConfig, attachCodingArtifacts(runnerFlags, state.cfg, control, credential, parts)));
  }
  auto publisher = TRY(
      withExitCode(exitcode::kConfig, runner::delivery::GitPublisher::create(
                                          control.get(), state.store.get(), repositories.registry.get(), executorKey)));
  if (parts.recoverer) {
    TRY(withExitCode(exitcode::kConfig, publisher->enablePortablePublication(parts.recoverer, control.get())));
  }
  parts.publisher = std::move(publisher);
  return parts;
}

// Builds the runner step by step and serves until ctx is cancelled, then
// drains. A step that meets the cancellation stops the start.
base::Result<> startAndServe(const base::Context& ctx, const RunnerFlags& runnerFlags, const ServeFlags& flags) {
  auto state = TRY(openState(ctx, runnerFlags));
  SolvyAttachment shipping(state.cfg);
  auto credential = TRY(apiCredential(state.cfg));
  TRY(ctx.check());
  auto repositories = TRY(withWayForward(openRepositories(runnerFlags, state)));
  TRY(ctx.check());
  auto key = TRY(ensureExecutorKey());
  const auto settings = mergeServeSettings(flags, state.cfg);
  auto runtime = TRY(withWayForward(buildRuntime(state.cfg, repositories, credential, settings)));
  if (!flags.deliveryOnly) TRY(refuseLandlockWithoutNamespaces(state.cfg, runtime));
  auto control = TRY(connectControlPlane(state.cfg, repositories, credential));
  // The janitor and the acquirer before the coding-artifact parts: a refused
  // acquirer leaves no artifact directories behind.
  auto deliveryJanitor = TRY(buildDeliveryJanitor(state, repositories, control));
  auto acquirer = TRY(buildAcquirer(state, repositories, control));
  AttachedParts parts = TRY(attachParts(runnerFlags, state, repositories, control, credential, key));
  parts.deliveryJanitor = std::move(deliveryJanitor);
  parts.acquirer = std::move(acquirer);
  if (!flags.deliveryOnly) parts.runtime = std::move(runtime);
  auto capabilities = TRY(decideCapabilities(ctx, state, parts, flags));
  TRY(withExitCode(exitcode::kConfig, attachSandbox(runnerFlags, state.cfg, credential, parts, capabilities)));
  // After the runtime environment and the sandbox, as the broker's options
  // are built: a failure of an earlier part is the one reported.
  parts.integrationSnapshots = TRY(buildIntegrationSnapshotter(state, repositories));
  auto broker = TRY(buildBroker(state, repositories, control, parts, flags, key, settings, capabilities));
  TRY(ctx.check());
  logging::logf(Level::Info, "Sabrel runner serving group %s with protocol %s", flags.group, "v2");
  auto served = broker->Serve(ctx);
  if (!served && state.integrity->damage()) return withExitCode(exitcode::kConfig, std::move(served));
  return served;
}

base::Result<> runServe(const RunnerFlags& runnerFlags, const ServeFlags& flags) {
  // Before any other work: an interrupt, terminate or hang-up signal during
  // the start stops it as an interruption, not as a failed step or a killed
  // process; later, each drains the runner alike.
  const auto ctx = base::cancelOnSignals(base::Context::background(), /*hangUp=*/true);
  auto served = startAndServe(ctx, runnerFlags, flags);
  // A step that failed for a reason of its own keeps its failure even when a
  // signal came later; one that met the cancellation was interrupted.
  if (!served && ctx.done() && base::is(served.error(), base::canceled())) {
    logging::logf(Level::Info, "runner serve interrupted during start");
    return {};
  }
  return served;
}

}  // namespace

void registerRunnerServe(CLI::App* runner, const RunnerGroup& group) {
  auto flags = std::make_shared<ServeFlags>();
  CLI::App* app = group.add(
      runner, {.use = "serve",
               .shortHelp = "Register, recover, heartbeat, and claim local coding assignments",
               .run = [runnerFlags = group.flags, flags](Invocation&) { return runServe(*runnerFlags, *flags); }});
  app->add_option("--group", flags->group, "Sabrel runner group UUID")->required();
  addIntFlag(app, "--max-concurrency", flags->maxConcurrency, "Maximum concurrent assignments (1-64)");
  addDurationFlag(app, "--claim-interval", flags->claimInterval, "No-work claim interval (default 5s)");
  addDurationFlag(app, "--claim-interval-max", flags->claimIntervalMax,
                  "Longest no-work claim interval the idle backoff reaches (default 60s)");
  app->add_option("--runtime-command", flags->runtimeCommand,
                  "Fixed agent runtime executable (default quarnel-agent-runner)");
  addDurationFlag(app, "--runtime-timeout", flags->runtimeTimeout, "Maximum child runtime duration (default 1h)");
  app->add_flag("--delivery-only", flags->deliveryOnly,
                "Serve trusted Git delivery only: never claim coding assignments, require no agent runtime");
}

}  // namespace cmd
