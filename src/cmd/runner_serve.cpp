// `runner serve`: the composition root of the runner. Everything it builds
// lives until the serve loop returns; clean-up runs in reverse order.
#include <CLI/CLI.hpp>

#include "auth/token_source.h"
#include "base/format.h"
#include "base/path.h"
#include "base/signals.h"
#include "cmd/runner_commands.h"
#include "cmd/runner_serve_parts.h"
#include "exitcode/exitcode.h"
#include "logging/logger.h"
#include "runner/broker/executor_identity.h"
#include "runner/broker/broker.h"
#include "runner/worktrees/root.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"
#include "version/version.h"

namespace cmd {
namespace {

using logging::Level;

ServeFlags gServeFlags;

base::Error setupFailure(const base::Error& err) { return exitcode::make(exitcode::kConfig, err); }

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
      return base::fail(
          base::Error("verified runner environment requires image, Agent Runner, manifest and bundle identities"));
    }
    return base::fail("verified runner environments are not available in this build");
  }
  if (!cfg.runner_environment_digest.empty() || !locks.empty() || !cfg.runner_agent_runner_image_digest.empty()) {
    return base::fail("runner environment capabilities require a verified environment manifest");
  }
  return std::vector<std::string>{};
}

base::Result<> runServe(Invocation&) {
  const RunnerFlags& flags = runnerFlags();
  auto setup = TRY(runnerConfigAndStore(flags));
  const config::Config& cfg = setup.cfg;
  auto store = std::make_shared<runner::state::Store>(std::move(setup.store));
  SolvyAttachment solvyAttachment(cfg);

  auto tokenSource = auth::GetAPITokenSource(&cfg);
  if (!tokenSource) return base::fail(exitcode::make(exitcode::kCredential, tokenSource.error()));

  const auto roots = allowedRoots(flags, cfg);
  auto registry = runner::repositories::Registry::create(*store, roots);
  if (!registry) return base::fail(setupFailure(registry.error()));
  auto sharedRegistry = std::make_shared<runner::repositories::Registry>(*std::move(registry));

  std::string worktreeRoot = flags.worktreeRoot;
  if (worktreeRoot.empty()) {
    auto path = cfg.RunnerWorktreeRootPath();
    if (!path) return base::fail(setupFailure(path.error()));
    worktreeRoot = *path;
  }
  auto worktrees = runner::worktrees::RootWorktreeManager::create(worktreeRoot);
  if (!worktrees) return base::fail(setupFailure(worktrees.error()));

  auto executorKey = runner::broker::EnsureExecutorKey(config::ConfigDir());
  if (!executorKey) return base::fail(setupFailure(executorKey.error()));

  auto settings = mergeServeSettings(gServeFlags, cfg);
  if (!settings) return base::fail(settings.error());  // a bad flag value

  auto controlRoot = runnerLocalControlRoot((*worktrees)->root());
  if (!controlRoot) return base::fail(setupFailure(controlRoot.error()));

  auto control = std::make_shared<runner::controlplane::WorkflowControlPlane>(runner::controlplane::wrapWorkflowClient(
      workflowapi::Client::NewClientWithTokenSource(cfg.WorkflowAPIURL(), *tokenSource)));

  if (auto refused = refuseUnavailableFeatures(cfg, roots); !refused) return base::fail(setupFailure(refused.error()));
  auto lockDigests = runtimeEnvironmentDigests(cfg);
  if (!lockDigests) return base::fail(setupFailure(lockDigests.error()));

  // The command sandbox probe is not built into this runner: no local tools.
  logging::logf(Level::Warn, "sandbox-v1 withheld: the command sandbox probe did not pass");
  auto capabilities = advertisedRunnerCapabilities(false, cfg.runner_environment_digest, *lockDigests);

  const auto ctx = base::Context::background();
  auto deliveryRepositories = store->deliveryRepositories(ctx);
  if (!deliveryRepositories) return base::fail(setupFailure(deliveryRepositories.error()));
  if (!deliveryRepositories->empty()) {
    capabilities.insert(capabilities.end(), {"trusted-git-delivery-v1", "github-repository-scoped-git-credential-v1",
                                             "published-git-ref-retention-v1"});
  }
  if (gServeFlags.deliveryOnly) {
    if (deliveryRepositories->empty()) {
      return base::fail(setupFailure(base::Error(
          "delivery-only mode requires at least one repository registered with a delivery binding; see 'runner "
          "repositories add --delivery-binding-key'")));
    }
    return base::fail(setupFailure(base::Error("trusted Git delivery is not available in this build")));
  }

  runner::broker::BrokerConfig brokerConfig{
      .RunnerGroupUUID = gServeFlags.group,
      .ExecutorKey = *executorKey,
      .SoftwareVersion = version::SoftwareVersion(),
      .Capabilities = capabilities,
      .MaxConcurrency = settings->maxConcurrency,
      .ClaimInterval = settings->claimInterval,
      .MaxClaimInterval = settings->claimIntervalMax,
      .RuntimeTimeout = settings->runtimeTimeout,
      .EnvironmentDigest = cfg.runner_environment_digest,
      .DependencyLockDigests = *lockDigests,
  };
  auto broker = runner::broker::NewBroker(control, store, sharedRegistry, *worktrees, brokerConfig);
  if (!broker) return base::fail(setupFailure(broker.error()));

  const auto serveCtx = base::cancelOnSignals(ctx);
  logging::logf(Level::Info, "Sabrel runner serving group %s with protocol %s", gServeFlags.group, "v2");
  return (*broker)->Serve(serveCtx);
}

}  // namespace

void registerRunnerServe(Tree&, CLI::App* runnerGroup, const AddRunnerCommand& add) {
  CLI::App* app = add(runnerGroup, {.use = "serve",
                                    .shortHelp = "Register, recover, heartbeat, and claim local coding assignments",
                                    .run = runServe});
  app->add_option("--group", gServeFlags.group, "Sabrel runner group UUID")->required();
  app->add_option("--max-concurrency", gServeFlags.maxConcurrency, "Maximum concurrent assignments (1-64)");
  app->add_option("--claim-interval", gServeFlags.claimInterval, "No-work claim interval (default 5s)");
  app->add_option("--claim-interval-max", gServeFlags.claimIntervalMax,
                  "Longest no-work claim interval the idle backoff reaches (default 60s)");
  app->add_option("--runtime-command", gServeFlags.runtimeCommand,
                  "Fixed agent runtime executable (default quarnel-agent-runner)");
  app->add_option("--runtime-timeout", gServeFlags.runtimeTimeout, "Maximum child runtime duration (default 1h)");
  app->add_flag("--delivery-only", gServeFlags.deliveryOnly,
                "Serve trusted Git delivery only: never claim coding assignments, require no agent runtime");
}

}  // namespace cmd
