// `runner`, `runner repositories add|list`, `runner status`, `runner drain`.
#include "cmd/runner.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <vector>

#include "auth/token_source.h"
#include "base/path.h"
#include "cmd/print_json.h"
#include "cmd/root.h"
#include "cmd/runner_commands.h"
#include "exitcode/exitcode.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runner/state/integrity_watch.h"
#include "workflowapi/client.h"

namespace cmd {
namespace {

struct DrainFlags {
  std::string reason = "operator requested drain";
};

struct ListFlags {
  bool verbosePaths = false;
};

struct StatusFlags {
  bool check = false;
};

// A list of rows under the key just written, each printed as it is read;
// no rows print as null or as [] (Empty).
enum class EmptyList { Null, Array };

template <class Row, class ForEach, class Write>
base::Result<> printRows(JSONPrinter& printer, ForEach forEach, Write write, EmptyList empty) {
  bool any = false;
  TRY(forEach([&](const Row& row) -> base::Result<> {
    if (!any) printer.json().beginArray();
    any = true;
    return write(row);
  }));
  if (!any && empty == EmptyList::Null) return printer.value(base::json::Value());
  if (!any) printer.json().beginArray();
  printer.json().end();
  return {};
}

// A free text read back from the database, shown again redacted and
// bounded: the file may hold what an older runner or anyone who can write
// it put there, however long. An empty text stays empty.
std::string shownText(const std::string& stored) { return stored.empty() ? stored : runner::RedactDiagnostic(stored); }

// The runner's identity, its repositories, its assignments not cleaned, the
// count of pending events and the first of them when its delivery failed;
// empty lists are null, and each list is printed row by row.
base::Result<> printStatus(Invocation& inv, runner::state::Store& store, const base::Context& ctx) {
  JSONPrinter printer(inv.io);
  printer.json().beginObject();
  printer.json().key("runner");
  auto meta = TRY(store.meta(ctx));
  meta.DrainReason = shownText(meta.DrainReason);
  TRY(printer.value(runner::state::toJSON(meta)));
  printer.json().key("repositories");
  TRY(printRows<runner::state::Repository>(
      printer, [&](const auto& visit) { return store.forEachRepository(ctx, visit); },
      [&](const runner::state::Repository& r) { return printer.write(r); }, EmptyList::Null));
  printer.json().key("assignments");
  // A row that does not read is named after the rest instead of ending the
  // status.
  std::vector<std::string> unreadable;
  TRY(printRows<runner::state::LocalAssignment>(
      printer, [&](const auto& visit) { return store.forEachRecoverableAssignment(ctx, visit, &unreadable); },
      [&](const runner::state::LocalAssignment& a) {
        runner::state::LocalAssignment shown = a;
        shown.LastErrorCode = shownText(a.LastErrorCode);
        return printer.write(shown);
      },
      EmptyList::Null));
  if (!unreadable.empty()) {
    printer.json().key("unreadable_assignments");
    base::json::Value names = base::json::Value::array();
    for (const auto& execution : unreadable) names.push_back(execution);
    TRY(printer.value(names));
  }
  printer.json().key("pending_events");
  TRY(printer.value(TRY(store.pendingEventCount(ctx))));
  // Every later event, and with them all claiming, waits for this one.
  if (auto held = TRY(store.blockingOutboxEvent(ctx))) {
    held->LastError = shownText(held->LastError);
    printer.json().key("outbox_held_by");
    TRY(printer.value(runner::state::toJSON(*held)));
  }
  // A serve's check that a steady writer keeps from ending; a note that
  // does not read is no reason to withhold the rest.
  if (auto stall = runner::state::integrityStall(store); stall && *stall) {
    printer.json().key("integrity_check_stalled");
    TRY(printer.write(**stall));
  }
  printer.json().end();
  return printer.finish();
}

// The status reads only the pages its rows are on: the whole file only with
// --check, which names a damaged file before anything of it is printed.
// Damage met on the way is named in the same words.
base::Result<> runStatus(Invocation& inv, const RunnerFlags& runnerFlags, const StatusFlags& flags) {
  // A header that does not read is named as the damage it is, with the
  // path and what to do, with or without the check.
  auto setup = TRY(runnerConfigAndStore(runnerFlags, UnreadableHeader::Damage));
  const auto ctx = base::Context::background();
  auto& store = setup.store;
  if (flags.check) TRY(withExitCode(exitcode::kConfig, store.checkIntegrity(ctx)));
  // A stored text may hold the configured key a peer echoed: it is masked
  // like the stored control token. Without a key there is nothing to mask.
  (void)auth::GetAPIToken(&setup.cfg);
  auto printed = printStatus(inv, store, ctx);
  if (!printed) {
    if (auto damage = store.namedDamage(printed.error())) return base::fail(exitcode::make(exitcode::kConfig, *damage));
  }
  return printed;
}

// The path instead of the delivery flag, members in name order.
base::json::Value verboseJSON(const runner::state::Repository& r) {
  base::json::Value item = runner::state::toJSON(r);
  base::json::Value out = base::json::Value::object();
  out["created_at"] = std::move(item["created_at"]);
  out["local_path"] = r.Path;
  out["repository_fingerprint"] = std::move(item["repository_fingerprint"]);
  out["repository_uuid"] = std::move(item["repository_uuid"]);
  out["updated_at"] = std::move(item["updated_at"]);
  return out;
}

base::Result<> runRepositoryList(Invocation& inv, const RunnerFlags& runnerFlags, const ListFlags& flags) {
  auto setup = TRY(runnerConfigAndStore(runnerFlags));
  const auto ctx = base::Context::background();
  JSONPrinter printer(inv.io);
  auto forEach = [&](const auto& visit) { return setup.store.forEachRepository(ctx, visit); };
  if (flags.verbosePaths) {
    TRY(printRows<runner::state::Repository>(
        printer, forEach, [&](const runner::state::Repository& r) { return printer.value(verboseJSON(r)); },
        EmptyList::Array));
  } else {
    // An empty registry is null.
    TRY(printRows<runner::state::Repository>(
        printer, forEach, [&](const runner::state::Repository& r) { return printer.write(r); }, EmptyList::Null));
  }
  return printer.finish();
}

base::Result<> runDrain(Invocation& inv, const RunnerFlags& runnerFlags, const DrainFlags& flags) {
  auto setup = TRY(runnerConfigAndStore(runnerFlags));
  const auto ctx = base::Context::background();
  auto meta = TRY(setup.store.meta(ctx));
  if (meta.RunnerInstanceUUID.empty()) {
    return base::fail(exitcode::make(exitcode::kConfig, base::Error("runner has no registered instance")));
  }
  auto token = TRY(withExitCode(exitcode::kCredential, auth::GetAPIToken(&setup.cfg)));
  runner::controlplane::WorkflowControlPlane control(
      runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(setup.cfg.WorkflowAPIURL(), token)));
  const std::string reason = runner::RedactDiagnostic(flags.reason);
  auto answer = TRY(control.Drain(ctx, {.runner_instance_uuid = meta.RunnerInstanceUUID, .drain_reason = reason}));
  // Only the drain columns: a serve running beside us may have replaced the
  // control token since we read the row.
  TRY(setup.store.saveDrainRequest(ctx, true, reason));
  answer.control_token.clear();
  return printJSON(inv.io, answer);
}

// Every command of the group takes these, bound to the group's one copy:
// they may stand before or after the command's name.
void addRunnerFlags(CLI::App* app, RunnerFlags& flags) {
  app->add_option("--state-db", flags.stateDB,
                  "Private runner SQLite database (default ~/.config/quarnel-sabrel/runner.db, or "
                  "$XDG_CONFIG_HOME/quarnel-sabrel/runner.db)");
  app->add_option("--worktree-root", flags.worktreeRoot, "Private root for isolated assignment worktrees");
  // Every use adds one value, in the order given, whichever command of the
  // group it follows; it never takes the words after its value.
  app->add_option(
         "--allowed-root",
         [&flags](const CLI::results_t& values) {
           flags.allowedRoots.insert(flags.allowedRoots.end(), values.begin(), values.end());
           return true;
         },
         "Canonical root containing repositories (repeatable)")
      ->type_name("TEXT")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->trigger_on_parse();
}

}  // namespace

base::Result<std::string> effectiveRunnerStateDBPath(const RunnerFlags& flags, const config::Config& cfg) {
  if (!flags.stateDB.empty()) return base::filepath::abs(flags.stateDB);
  return cfg.RunnerStateDBPath();
}

base::Result<RunnerSetup> runnerConfigAndStore(const RunnerFlags& flags, UnreadableHeader header) {
  return withExitCode(exitcode::kConfig, [&]() -> base::Result<RunnerSetup> {
    auto cfg = TRY(config::Load());
    const auto path = TRY(effectiveRunnerStateDBPath(flags, cfg));
    auto store = runner::state::Store::open(path);
    if (!store && header == UnreadableHeader::Damage) {
      if (auto damage = runner::state::Store::headerDamage(path, store.error())) return base::fail(*damage);
    }
    return RunnerSetup{std::move(cfg), TRY(std::move(store))};
  });
}

std::vector<std::string> allowedRoots(const RunnerFlags& flags, const config::Config& cfg) {
  return flags.allowedRoots.empty() ? cfg.runner_allowed_roots : flags.allowedRoots;
}

base::Error withWayForward(const base::Error& err) {
  static constexpr std::pair<std::string_view, std::string_view> kWays[] = {
      {"allowed_roots_required",
       "pass --allowed-root <directory>, or set QUARNEL_RUNNER_ALLOWED_ROOTS or runner_allowed_roots in the "
       "configuration file"},
      {"runtime_command_unavailable",
       "pass --runtime-command <executable>, or set QUARNEL_RUNNER_RUNTIME_COMMAND or runner_runtime_command in the "
       "configuration file"},
      {"repository_fingerprint_missing",
       "the runner reads the Git setting talvendo.repositoryFingerprint of the clone, which `ticket work begin` "
       "run in it sets"},
  };
  const runner::DiagnosticError* coded = runner::firstDiagnostic(err);
  if (coded == nullptr) return err;
  for (const auto& [code, way] : kWays) {
    if (coded->Code == code) return base::errorf("%w (%s)", err, way);
  }
  return err;
}

std::vector<std::string> uniqueSortedStrings(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& s) { return s.empty(); });
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

void registerRunner(Tree& tree) {
  auto runnerFlags = std::make_shared<RunnerFlags>();
  CLI::App* runner = tree.add(nullptr, {.use = "runner",
                                        .shortHelp = "Run provider-blind local coding workspaces",
                                        .longHelp = "Register local Git repositories and serve provider-blind coding "
                                                    "assignments. The runner uses local Git objects only and never "
                                                    "gives an agent GitHub or GitLab credentials."});
  addRunnerFlags(runner, *runnerFlags);
  const RunnerGroup group{.flags = runnerFlags, .add = [&tree, runnerFlags](CLI::App* parent, CommandSpec spec) {
                            CLI::App* app = tree.add(parent, std::move(spec));
                            addRunnerFlags(app, *runnerFlags);
                            return app;
                          }};
  struct Child {
    std::string_view name;
    std::function<void()> build;
  };
  const Child children[] = {
      {"repositories",
       [&] {
         CLI::App* repos = group.add(
             runner, {.use = "repositories", .shortHelp = "Manage the local provider-neutral repository registry"});
         registerRepositoryAdd(repos, group);
         auto listFlags = std::make_shared<ListFlags>();
         CLI::App* list =
             group.add(repos, {.use = "list",
                               .shortHelp = "List registered repository UUIDs with paths redacted by default",
                               .run = [runnerFlags, listFlags](Invocation& inv) {
                                 return runRepositoryList(inv, *runnerFlags, *listFlags);
                               }});
         list->add_flag("--verbose-paths", listFlags->verbosePaths, "Show local paths in this terminal only");
       }},
      {"status",
       [&] {
         auto statusFlags = std::make_shared<StatusFlags>();
         CLI::App* status = group.add(runner, {.use = "status",
                                               .shortHelp = "Show path-redacted runner, assignment, and outbox state",
                                               .run = [runnerFlags, statusFlags](Invocation& inv) {
                                                 return runStatus(inv, *runnerFlags, *statusFlags);
                                               }});
         status->add_flag("--check", statusFlags->check,
                          "First read every page of the state database and fail when it is damaged");
       }},
      {"drain",
       [&] {
         auto drainFlags = std::make_shared<DrainFlags>();
         CLI::App* drain = group.add(runner, {.use = "drain",
                                              .shortHelp = "Stop a registered Sabrel instance from claiming new work",
                                              .run = [runnerFlags, drainFlags](Invocation& inv) {
                                                return runDrain(inv, *runnerFlags, *drainFlags);
                                              }});
         drain->add_option("--reason", drainFlags->reason, "Bounded provider-neutral drain reason")
             ->capture_default_str();
       }},
      {"serve", [&] { registerRunnerServe(runner, group); }},
      {"environment", [&] { registerRunnerEnvironment(runner, group); }},
      {"integration-test-worker", [&] { registerIntegrationTestWorker(runner, group); }},
      {"registry-session", [&] { registerRegistrySession(runner, group); }},
      {"environment-builder", [&] { registerRunnerEnvironmentBuilder(runner, group); }},
  };
  // A command line that names one of these builds it alone.
  std::vector<std::string_view> names;
  for (const Child& child : children) names.push_back(child.name);
  const auto only = tree.narrowedAmong(names);
  for (const Child& child : children) {
    if (!only || *only == child.name) child.build();
  }
}

}  // namespace cmd
