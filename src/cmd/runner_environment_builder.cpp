// `runner environment-builder`: the trusted environment builder's
// composition root. It builds the worker over its own configuration file and
// serves until an interrupt or terminate signal, which ends it cleanly.
#include <CLI/CLI.hpp>

#include "auth/token_source.h"
#include "base/path.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/time_source.h"
#include "cmd/runner_commands.h"
#include "config/config.h"
#include "exitcode/exitcode.h"
#include "logging/logger.h"
#include "runner/controlplane/adapter.h"
#include "runner/environmentbuild/config.h"
#include "runner/environmentbuild/evidence.h"
#include "runner/environmentbuild/materializer.h"
#include "runner/environmentbuild/package_feed.h"
#include "runner/environmentbuild/source.h"
#include "runner/environmentbuild/worker.h"
#include "workflowapi/client.h"

namespace cmd {
namespace {

namespace eb = runner::environmentbuild;

// Wires the environment-builder command from flags to a serving worker. The registered callback
// hands the parsed flags to runEnvironmentBuilder, which has buildWorker assemble the control
// plane, source acquirer, materializer and evidence transport, then blocks in Serve. The first
// set-up step that fails ends the command before serving starts. One token source backs both the
// workflow client and the evidence transport.
struct EnvironmentBuilderFlags {
  std::string group;
  std::string config;
  // These three stay zero unless their flag is given, and they reach the worker unchanged: the
  // defaults named in the help texts are not filled in here.
  int64_t leaseSeconds = 0;
  base::Duration heartbeatInterval{0};
  base::Duration claimInterval{0};
};

// Every set-up step; a failure exits 10, a missing credential 11.
base::Result<std::unique_ptr<eb::EnvironmentBuildWorker>> buildWorker(const EnvironmentBuilderFlags& flags) {
  auto cfg = TRY(withExitCode(exitcode::kConfig, config::Load()));
  auto tokens = TRY(withExitCode(exitcode::kCredential, auth::GetAPITokenSource(&cfg)));
  // The lambda puts all remaining steps under one exit code. A failing TRY inside it returns from
  // the lambda only, and withExitCode then marks that error with kConfig.
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<std::unique_ptr<eb::EnvironmentBuildWorker>> {
    auto builder = TRY(eb::loadEnvironmentBuilderConfig(flags.config));
    // Shared by the source acquirer and the worker, so both go through the same client and
    // credential.
    auto control =
        std::make_shared<runner::controlplane::WorkflowControlPlane>(runner::controlplane::wrapWorkflowClient(
            workflowapi::Client::NewClientWithTokenSource(cfg.WorkflowAPIURL(), tokens)));
    auto sources = TRY(eb::EnvironmentBuildSourceAcquirer::create(
        control, base::filepath::join({builder.private_work_root, "source"})));
    // The materializer and everything after it are built only from a configuration that passed
    // this check. The acquirer comes first, so when both would fail, its error is the one
    // reported.
    TRY(builder.validate());
    auto materializer = std::make_shared<eb::BuildctlEnvironmentMaterializer>(
        builder, std::make_shared<eb::BoundedEnvironmentCommandRunner>(), nullptr, base::realTime());
    const std::string coreURL = cfg.CoreAPIURL();
    auto evidence = TRY(eb::CoreAPIEnvironmentEvidenceTransport::create(coreURL, tokens));
    auto worker = TRY(eb::EnvironmentBuildWorker::create(control, sources, materializer, evidence,
                                                         {.RunnerGroupUUID = flags.group,
                                                          .LeaseSeconds = flags.leaseSeconds,
                                                          .HeartbeatInterval = flags.heartbeatInterval,
                                                          .ClaimInterval = flags.claimInterval}));
    // Package support is optional: a base URL that is empty or only blanks leaves the worker
    // without a provisioner, and that is not an error.
    if (!base::trimSpace(builder.package_feed_base_url).empty()) {
      // The workload identity is read from the pod only when a build first
      // needs a feed token.
      worker->setPackages(TRY(eb::NewAzureFeedPackageProvisioner(builder.package_feed_base_url,
                                                                 std::make_shared<eb::LazyWorkloadIdentity>())));
    }
    return worker;
  });
}

base::Result<> runEnvironmentBuilder(const EnvironmentBuilderFlags& flags) {
  auto worker = TRY(buildWorker(flags));
  const auto ctx = base::cancelOnSignals(base::Context::background());
  logging::logf(logging::Level::Info, "trusted environment builder serving group %s", flags.group);
  // Serve hands back an error even for an ordinary stop, so the reason has to be sorted out
  // afterwards. Both tests must hold for a clean exit: a worker that fails for a reason of its own
  // just as a signal arrives still reports that failure.
  const base::Error stopped = worker->Serve(ctx);
  // A signal ends the builder cleanly, as it ends `runner serve`.
  if (ctx.done() && base::is(stopped, base::canceled())) return {};
  return base::fail(stopped);
}

}  // namespace

void registerRunnerEnvironmentBuilder(CLI::App* runner, const RunnerGroup& group) {
  // Registration returns before the command line is parsed. The options write into this object
  // later, and the callback's copy of the pointer keeps it alive until the command runs.
  auto flags = std::make_shared<EnvironmentBuilderFlags>();
  CLI::App* app =
      group.add(runner, {.use = "environment-builder",
                         .shortHelp = "Build and verify immutable coding environments in the trusted parent",
                         .run = [flags](Invocation&) { return runEnvironmentBuilder(*flags); }});
  app->add_option("--group", flags->group, "Runner group UUID whose environment requests may be claimed")->required();
  app->add_option("--config", flags->config, "Absolute trusted environment-builder configuration path")->required();
  addIntFlag(app, "--lease-seconds", flags->leaseSeconds, "Environment build lease duration (default 300)");
  addDurationFlag(app, "--heartbeat-interval", flags->heartbeatInterval,
                  "Environment build heartbeat interval (default one third of lease)");
  addDurationFlag(app, "--claim-interval", flags->claimInterval,
                  "No-work environment build claim interval (default 5s)");
}

}  // namespace cmd
