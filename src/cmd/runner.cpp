// `runner`, `runner repositories add|list`, `runner status`, `runner drain`.
#include "cmd/runner.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "auth/token_source.h"
#include "base/path.h"
#include "cmd/print_json.h"
#include "cmd/root.h"
#include "cmd/runner_commands.h"
#include "exitcode/exitcode.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "workflowapi/client.h"

namespace cmd {
namespace {

RunnerFlags gRunnerFlags;

struct DrainFlags {
  std::string reason = "operator requested drain";
} gDrainFlags;

struct ListFlags {
  bool verbosePaths = false;
} gListFlags;

base::Result<> runStatus(Invocation& inv) {
  auto setup = TRY(runnerConfigAndStore(gRunnerFlags));
  const auto ctx = base::Context::background();
  auto status = setup.store.status(ctx);
  if (!status) return base::fail(status.error());
  return printJSONValue(inv.io.out, runner::state::toJSON(*status));
}

base::Result<> runRepositoryList(Invocation& inv) {
  auto setup = TRY(runnerConfigAndStore(gRunnerFlags));
  const auto ctx = base::Context::background();
  auto repos = TRY(setup.store.repositories(ctx));
  if (gListFlags.verbosePaths) {
    base::json::Value list = base::json::Value::array();
    for (const auto& r : repos) {
      base::json::Value item = runner::state::toJSON(r);
      base::json::Value out = base::json::Value::object();
      out["created_at"] = item["created_at"];
      out["local_path"] = r.Path;
      out["repository_fingerprint"] = item["repository_fingerprint"];
      out["repository_uuid"] = item["repository_uuid"];
      out["updated_at"] = item["updated_at"];
      list.push_back(std::move(out));
    }
    return printJSONValue(inv.io.out, list);
  }
  if (repos.empty()) return printJSONValue(inv.io.out, base::json::Value());  // an empty registry is null
  base::json::Value list = base::json::Value::array();
  for (const auto& r : repos) list.push_back(runner::state::toJSON(r));
  return printJSONValue(inv.io.out, list);
}

base::Result<> runDrain(Invocation& inv) {
  auto setup = TRY(runnerConfigAndStore(gRunnerFlags));
  const auto ctx = base::Context::background();
  auto meta = TRY(setup.store.meta(ctx));
  if (meta.RunnerInstanceUUID.empty()) {
    return base::fail(exitcode::make(exitcode::kConfig, base::Error("runner has no registered instance")));
  }
  auto token = auth::GetAPIToken(&setup.cfg);
  if (!token) return base::fail(exitcode::make(exitcode::kCredential, token.error()));
  runner::controlplane::WorkflowControlPlane control(
      runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(setup.cfg.WorkflowAPIURL(), *token)));
  const std::string reason = runner::RedactDiagnostic(gDrainFlags.reason);
  auto answer = TRY(control.Drain(ctx, {.runner_instance_uuid = meta.RunnerInstanceUUID, .drain_reason = reason}));
  // Only the drain columns: a serve running beside us may have replaced the
  // control token since we read the row.
  TRY(setup.store.saveDrainRequest(ctx, true, reason));
  answer.control_token.clear();
  return printJSON(inv.io.out, answer);
}

void addRunnerFlags(CLI::App* app) {
  app->add_option("--state-db", gRunnerFlags.stateDB, "Private runner SQLite database (defaults to user state directory)");
  app->add_option("--worktree-root", gRunnerFlags.worktreeRoot, "Private root for isolated assignment worktrees");
  app->add_option("--allowed-root", gRunnerFlags.allowedRoots, "Canonical root containing repositories (repeatable)")
      ->take_all()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

base::Result<std::string> effectiveRunnerStateDBPath(const RunnerFlags& flags, const config::Config& cfg) {
  if (!flags.stateDB.empty()) return base::filepath::abs(flags.stateDB);
  return cfg.RunnerStateDBPath();
}

base::Result<RunnerSetup> runnerConfigAndStore(const RunnerFlags& flags) {
  auto cfg = config::Load();
  if (!cfg) return base::fail(exitcode::make(exitcode::kConfig, cfg.error()));
  auto path = effectiveRunnerStateDBPath(flags, *cfg);
  if (!path) return base::fail(exitcode::make(exitcode::kConfig, path.error()));
  auto store = runner::state::Store::open(*path);
  if (!store) return base::fail(exitcode::make(exitcode::kConfig, store.error()));
  return RunnerSetup{*std::move(cfg), *std::move(store)};
}

std::vector<std::string> allowedRoots(const RunnerFlags& flags, const config::Config& cfg) {
  return flags.allowedRoots.empty() ? cfg.runner_allowed_roots : flags.allowedRoots;
}

std::vector<std::string> uniqueSortedStrings(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& s) { return s.empty(); });
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

const RunnerFlags& runnerFlags() { return gRunnerFlags; }

void registerRunner(Tree& tree) {
  CLI::App* group = tree.add(nullptr, {.use = "runner",
                                       .shortHelp = "Run provider-blind local coding workspaces",
                                       .longHelp = "Register local Git repositories and serve provider-blind coding "
                                                   "assignments. The runner uses local Git objects only and never "
                                                   "gives an agent GitHub or GitLab credentials."});
  addRunnerFlags(group);
  auto add = [&](CLI::App* parent, CommandSpec spec) {
    CLI::App* app = tree.add(parent, std::move(spec));
    addRunnerFlags(app);
    return app;
  };
  CLI::App* repos =
      add(group, {.use = "repositories", .shortHelp = "Manage the local provider-neutral repository registry"});
  registerRepositoryAdd(tree, repos, add);
  CLI::App* list = add(repos, {.use = "list",
                               .shortHelp = "List registered repository UUIDs with paths redacted by default",
                               .run = runRepositoryList});
  list->add_flag("--verbose-paths", gListFlags.verbosePaths, "Show local paths in this terminal only");
  add(group, {.use = "status", .shortHelp = "Show path-redacted runner, assignment, and outbox state", .run = runStatus});
  CLI::App* drain =
      add(group, {.use = "drain", .shortHelp = "Stop a registered Sabrel instance from claiming new work", .run = runDrain});
  drain->add_option("--reason", gDrainFlags.reason, "Bounded provider-neutral drain reason");
  registerRunnerServe(tree, group, add);
}

}  // namespace cmd
