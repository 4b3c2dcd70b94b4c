// `vw validate|plan|import|promote`: workflow definitions kept in a local
// repository, checked and published by remote composition workflows. Each
// prints fixed text lines; remote failures exit 12.
#include <CLI/CLI.hpp>

#include "base/format.h"
#include "base/oserror.h"
#include "cmd/root.h"
#include "cmd/ticket_commands.h"
#include "exitcode/exitcode.h"
#include "vw/service.h"

namespace cmd {
namespace {

// Shared by all `vw` subcommands, each of which binds only the fields it uses. A version of 0
// means no --version was given, and runPromote passes it on unchanged.
struct VWFlags {
  std::string dir = ".";
  std::string manifest;
  bool release = false;
  std::string connection, repo, repoUUID, ref;
  std::string target;
  int64_t version = 0;
  bool all = false;
  bool dryRun = false;
};

// Called by the handlers only after their local checks, so usage errors and unreadable catalog
// files are reported without a configuration or credential.
base::Result<vw::Service> newVWService() {
  const auto cfg = TRY(loadCommandConfig());
  return withExitCode(exitcode::kCredential, vw::Service::NewService(cfg));
}

// An explicit --manifest is used as it stands and is not joined to --dir. With "--dir work" and no
// --manifest the result is "work/manifest.json".
std::string manifestPath(const VWFlags& flags) {
  return flags.manifest.empty() ? flags.dir + "/manifest.json" : flags.manifest;
}

// Takes a braced list so that calls can mix strings and numbers; the values must match the
// format's verbs in order.
void print(Invocation& inv, std::string_view format, std::initializer_list<base::Arg> args) {
  inv.io.out << base::sprintf(format, args);
}

// Turns the target flags into the list of names runValidate walks. The list is never empty on
// success.
base::Result<std::vector<std::string>> targetNames(const VWFlags& flags) {
  // The two sides differ exactly in the wrong cases. With neither flag, true != false fails; with
  // both, false != true fails. With only --target both sides are false, and with only --all both
  // are true, so the check passes.
  if (flags.target.empty() != flags.all) {
    return base::fail(exitcode::wrapf(exitcode::kUsage, "specify exactly one of --target or --all"));
  }
  // A single name does not need catalog.json, so one definition can be validated without loading
  // the catalog.
  if (!flags.all) return std::vector<std::string>{flags.target};
  auto catalog = vw::LoadCatalog(flags.dir);
  if (!catalog) return base::fail(exitcode::wrapf(exitcode::kConfig, "load catalog.json: %w", catalog.error()));
  // Without this check an empty catalog would run no validation and still report "All 0
  // definition(s) valid." with success.
  if (catalog->definitions.empty())
    return base::fail(exitcode::wrapf(exitcode::kConfig, "catalog.json lists no definitions"));
  return catalog->definitions;
}

// Errors, warnings and repairs are listed whatever the verdict, so a definition that passed can
// still show warnings under its line.
void printValidation(Invocation& inv, const std::string& name, const vw::ValidateResult& result) {
  if (result.passed) {
    print(inv, "✓ %s — valid\n", {name});
  } else {
    print(inv, "✗ %s — %d error(s)\n", {name, result.errors.size()});
  }
  for (const auto& e : result.errors) print(inv, "    error: %s\n", {e});
  for (const auto& w : result.warnings) print(inv, "    warn:  %s\n", {w});
  for (const auto& repair : result.repairs) {
    // Repairs are loosely shaped JSON from the server. A candidates value that is not an array
    // counts as 0, so the line is still printed instead of taking the size of some other kind of
    // value.
    const auto& candidates = ticket::member(repair, "candidates");
    const size_t count = candidates.is_array() ? candidates.size() : 0;
    print(inv, "    fix:   step %s param %s (%d candidate(s))\n",
          {ticket::plainText(ticket::member(repair, "step_name")), ticket::plainText(ticket::member(repair, "param")),
           count});
  }
}

// A definition that fails validation is only counted, so the rest are still checked. A load error
// or a remote failure ends the run at once, with the results already printed left in place. Each
// definition is loaded just before its turn, so a broken file late in the catalog shows up only
// after the earlier ones have been sent.
base::Result<> runValidate(Invocation& inv, const VWFlags& flags) {
  const auto names = TRY(targetNames(flags));
  auto service = TRY(newVWService());
  size_t failed = 0;
  for (const auto& name : names) {
    auto definition = vw::LoadDefinition(flags.dir, "", name);
    if (!definition) return base::fail(exitcode::wrapf(exitcode::kConfig, "load %s: %w", name, definition.error()));
    const auto result =
        TRY(withExitCode(exitcode::kRemote, service.Validate(base::Context::background(), *definition, flags.dryRun)));
    printValidation(inv, name, result);
    if (!result.passed) ++failed;
  }
  // With three names and one failure the message is "1 of 3 definition(s) failed validation". This
  // error is not marked kRemote, since the workflow itself ran and gave an answer.
  if (failed > 0) return base::fail(base::errorf("%d of %d definition(s) failed validation", failed, names.size()));
  print(inv, "All %d definition(s) valid.\n", {names.size()});
  return {};
}

// Either version may be absent, and a dash takes its place. An entry at version 2, active, with 3
// to follow gives "(current v2/active → next v3)"; a new one gives "(current — → next v1)". The
// current status is shown only together with a current version.
std::string planDetail(const vw::PlanEntry& entry) {
  const std::string current =
      entry.current_version ? base::sprintf("v%d/%s", *entry.current_version, entry.current_status) : std::string("—");
  const std::string next = entry.next_version ? base::sprintf("v%d", *entry.next_version) : std::string("—");
  return base::sprintf("(current %s → next %s)", current, next);
}

// A manifest is optional for a plan: a missing one is normal, a broken one
// is named on standard error and left out.
std::map<std::string, std::string> planActiveMap(Invocation& inv, const VWFlags& flags) {
  const std::string path = manifestPath(flags);
  auto manifest = vw::LoadManifest(path);
  // A manifest without an active map is treated like one whose map is empty.
  if (manifest) return manifest->active.value_or(std::map<std::string, std::string>{});
  // Only errors other than a missing file earn the warning. It goes to standard error so that the
  // plan on standard output stays free of it.
  if (!base::isNotExist(manifest.error())) {
    inv.io.err << base::sprintf("warning: manifest %s ignored: %v\n", path, manifest.error());
  }
  return {};
}

// The name column is padded to 40 characters and not cut, so a longer name shifts the rest of its
// line. The summary figures come from the server's own counts and are not recomputed from the
// entries.
void printPlan(Invocation& inv, const vw::PlanResult& result) {
  for (const auto& entry : result.plan) {
    print(inv, "%-10s %-40s %s\n", {entry.action, entry.name, planDetail(entry)});
    for (const auto& e : entry.errors) print(inv, "    error: %s\n", {e});
  }
  // Looks keys up without inserting them; a key the server left out of the summary reads as 0.
  auto count = [&](const char* key) {
    auto it = result.summary.find(key);
    return it == result.summary.end() ? int64_t{0} : it->second;
  };
  print(inv, "\nPlan: %d create, %d update, %d promote, %d no-op",
        {count("create"), count("update"), count("promote"), count("no_op")});
  // The error count is appended only when there is one, which is why the summary's line break is
  // written separately afterwards.
  if (count("error") > 0) print(inv, ", %d error", {count("error")});
  inv.io.out << "\n";
}

// Everything local is loaded before the service is created, so a bad catalog or definition stops
// the plan without a remote call. The definitions go to the server in one request, unlike
// runValidate's call per definition. Errors inside plan entries are printed as part of the plan
// and do not fail the command.
base::Result<> runPlan(Invocation& inv, const VWFlags& flags) {
  auto catalog = vw::LoadCatalog(flags.dir);
  if (!catalog) return base::fail(exitcode::wrapf(exitcode::kConfig, "load catalog.json: %w", catalog.error()));
  auto definitions = vw::CollectDefinitions(flags.dir, catalog->definitions_path, catalog->definitions);
  if (!definitions) {
    return base::fail(exitcode::wrapf(exitcode::kConfig, "load definitions: %w", definitions.error()));
  }
  const auto active = planActiveMap(inv, flags);
  auto service = TRY(newVWService());
  const auto result = TRY(withExitCode(exitcode::kRemote, service.Plan(base::Context::background(), *definitions, active)));
  printPlan(inv, result);
  return {};
}

// Here the manifest must load, unlike in runPlan, because it is what gets sent. The flags are
// merged into the loaded copy only; nothing is written back to the file.
base::Result<vw::Manifest> importManifest(const VWFlags& flags) {
  auto manifest = vw::LoadManifest(manifestPath(flags));
  if (!manifest) return base::fail(exitcode::wrapf(exitcode::kConfig, "load manifest: %w", manifest.error()));
  vw::RepoRef& repo = manifest->repo;
  // Pairs each flag with the manifest field it overrides, by pointer, so the assignment below
  // changes the manifest itself.
  for (const auto& [flag, field] : {std::pair{&flags.repoUUID, &repo.github_repository_uuid},
                                    std::pair{&flags.connection, &repo.github_connection_uuid},
                                    std::pair{&flags.repo, &repo.repository}, std::pair{&flags.ref, &repo.ref}}) {
    // Overrides work field by field, and an empty flag keeps the manifest's value. A flag can
    // therefore replace a value but not clear it.
    if (!flag->empty()) *field = *flag;
  }
  // Judged after the merge, so the halves may come from different places: a connection in the
  // manifest and --repo on the command line are enough together. A repository UUID is enough by
  // itself. The ref is optional in either form.
  if (repo.github_repository_uuid.empty() && (repo.github_connection_uuid.empty() || repo.repository.empty())) {
    return base::fail(exitcode::wrapf(
        exitcode::kUsage, "repo identity required: --repo-uuid OR (--connection + --repo), or set manifest.repo"));
  }
  return manifest;
}

// The items and the summary are loosely shaped JSON, so each value, numbers included, is rendered
// through plainText and printed with %s.
void printImport(Invocation& inv, const vw::ImportResult& result) {
  using ticket::member, ticket::plainText;
  for (const auto& item : result.imported) {
    print(inv, "  %-40s v%s  %s\n",
          {plainText(member(item, "name")), plainText(member(item, "version")), plainText(member(item, "status"))});
  }
  print(inv, "Imported %s definition(s) from %s/%s@%s",
        {plainText(member(result.summary, "imported")), plainText(member(result.repo, "owner")),
         plainText(member(result.repo, "name")), plainText(member(result.repo, "ref"))});
  // The activation part is added only when something was activated, as a count followed by the
  // list itself.
  if (!result.activated.empty()) print(inv, "; activated %d: %v", {result.activated.size(), result.activated});
  inv.io.out << "\n";
}

// The release flag is passed beside the manifest and decides whether the versions in its active
// map are activated.
base::Result<> runImport(Invocation& inv, const VWFlags& flags) {
  const auto manifest = TRY(importManifest(flags));
  auto service = TRY(newVWService());
  const auto result = TRY(withExitCode(exitcode::kRemote, service.Import(base::Context::background(), manifest, flags.release)));
  printImport(inv, result);
  return {};
}

// The missing target is caught here and not by the parser, which gives it the kUsage exit code and
// avoids creating the service.
base::Result<> runPromote(Invocation& inv, const VWFlags& flags) {
  if (flags.target.empty()) return base::fail(exitcode::wrapf(exitcode::kUsage, "--target is required"));
  auto service = TRY(newVWService());
  const auto result =
      TRY(withExitCode(exitcode::kRemote, service.Promote(base::Context::background(), flags.target, flags.version)));
  // A call that returns without error does not mean the version went live. Both conditions must
  // hold; a passed validation with another status, for instance, is reported as not activated.
  if (result.validation_passed && result.status == "active") {
    print(inv, "✓ %s is now %s (%s)\n", {flags.target, result.status, result.workflow_type});
    return {};
  }
  print(inv, "✗ %s not activated (status %s)\n", {flags.target, result.status});
  for (const auto& e : result.validation_errors) print(inv, "    error: %s\n", {e});
  // The details are already on standard output; this error is what makes the command fail.
  return base::fail(base::errorf("composition %q did not activate", flags.target));
}

constexpr const char* kManifestHelp = "Path to manifest.json (default <dir>/manifest.json)";

// All of these are optional for the parser. importManifest decides whether the flags and the
// manifest together name a repository.
void importFlags(CLI::App* app, VWFlags& flags) {
  app->add_option("--manifest", flags.manifest, kManifestHelp);
  app->add_flag("--release", flags.release, "Activate versions named in the manifest active map");
  app->add_option("--connection", flags.connection, "GitHub CloudConnection UUID (with --repo)");
  app->add_option("--repo", flags.repo, "Repository 'owner/name' (with --connection)");
  app->add_option("--repo-uuid", flags.repoUUID, "Synced GitHubRepository UUID");
  app->add_option("--ref", flags.ref, "Branch/tag/SHA override");
}

void planFlags(CLI::App* app, VWFlags& flags) { app->add_option("--manifest", flags.manifest, kManifestHelp); }

// Without --version the field keeps its 0; the field is signed and no range is checked here.
void promoteFlags(CLI::App* app, VWFlags& flags) {
  app->add_option("--target", flags.target, "Composition lineage name to activate");
  addIntFlag(app, "--version", flags.version, "Specific version to activate (default: highest)");
}

// The parser accepts any combination of --target and --all; the rule that exactly one is given
// lives in targetNames.
void validateFlags(CLI::App* app, VWFlags& flags) {
  app->add_option("--target", flags.target, "Definition name to validate");
  app->add_flag("--all", flags.all, "Validate every definition in catalog.json");
  app->add_flag("--dry-run", flags.dryRun, "Also run the server-side data-flow dry-run gate");
}

// Each row carries its own function for adding flags, so a new subcommand needs a row and its two
// functions but no change to registerVW.
struct VWLeaf {
  const char* use;
  const char* shortHelp;
  const char* longHelp;
  base::Result<> (*run)(Invocation&, const VWFlags&);
  void (*addFlags)(CLI::App*, VWFlags&);
};

const VWLeaf kVWLeaves[] = {
    {"import", "Import a repo's definitions via a GitHub connection (drafts; --release activates)",
     "Run the remote composition.import workflow. Sabrel forwards the manifest and\na repo pointer; the SERVER "
     "fetches the definition bodies from GitHub through one\nof the org's GitHub connections (provenance + "
     "permission stay server-side).\n\nRepo identity (accept-both) comes from the manifest's repo block or "
     "these flags:\n  --repo-uuid <uuid>                       (a synced GitHubRepository), or\n  "
     "--connection <uuid> --repo owner/name    (a GitHub CloudConnection + repository)\n\nBy default every "
     "definition is saved as a draft. --release additionally activates\nthe versions named in the manifest's "
     "active map.",
     runImport, importFlags},
    {"plan", "Diff local definitions against saved state (read-only)",
     "Run the remote composition.plan workflow: compares every definition in\ncatalog.json (plus the "
     "manifest's active map, if present) against the org's saved\ncompositions and reports what "
     "import/promote WOULD do — create, update, no_op or\npromote — without writing anything.",
     runPlan, planFlags},
    {"promote", "Activate a saved composition version (draft → active)",
     "Run the remote composition.activate workflow: resolve a composition by lineage\nname (--target) and "
     "activate the requested --version (or the highest version).",
     runPromote, promoteFlags},
    {"validate", "Validate composition definitions against the live registry (no persist)",
     "Run the remote composition.validate workflow for one definition (--target)\nor every definition in "
     "catalog.json (--all). Nothing is persisted; errors,\nwarnings and repair suggestions are printed. Exits "
     "non-zero if any fail.",
     runValidate, validateFlags},
};

}  // namespace

// The flags live in a shared record because the parser fills it after this function returns, and
// the handlers own it jointly from then on. Subcommands with a flag of the same name, such as
// --target or --manifest, bind the same field.
void registerVW(Tree& tree) {
  auto flags = std::make_shared<VWFlags>();
  const char* dirHelp = "Repo root (contains catalog.json / manifest.json / definitions/)";
  CLI::App* group = tree.add(
      nullptr,
      {.use = "vw",
       .shortHelp = "Manage virtual workflow definitions (compositions) via api-workflow",
       .longHelp =
           "Validate, plan, import and promote virtual workflow (composition) definitions.\n\nEvery action runs "
           "as a remote composition.* workflow on quarnel-api-workflow,\nauthenticated with your Sabrel API "
           "token. Sabrel is a thin proxy: all validation,\npersistence and permission enforcement happen "
           "server-side.",
       .args = ArgCount::any()});
  // The group's flag, also accepted after any subcommand's name.
  group->add_option("--dir", flags->dir, dirHelp);
  for (const VWLeaf& leaf : kVWLeaves) {
    CLI::App* app = tree.add(group, {.use = leaf.use,
                                     .shortHelp = leaf.shortHelp,
                                     .longHelp = leaf.longHelp,
                                     .args = ArgCount::any(),
                                     .run = [flags, run = leaf.run](Invocation& inv) { return run(inv, *flags); }});
    // The same field as the group's option, so --dir works on either side of the subcommand's name
    // and the "." default holds when it is absent.
    app->add_option("--dir", flags->dir, dirHelp);
    leaf.addFlags(app, *flags);
  }
}

}  // namespace cmd
