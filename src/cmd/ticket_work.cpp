// `ticket work begin|sync|status|verify|deliver`: bind the current branch
// and worktree to a ticket and keep the platform's view of it in step.
#include <CLI/CLI.hpp>

#include "cmd/print_json.h"
#include "cmd/ticket_commands.h"
#include "exitcode/exitcode.h"
#include "gitwork/service.h"

namespace cmd {
namespace {

// One record serves all the `work` subcommands; fields a subcommand has no flag for stay at their
// initial values. The default repo is the current directory.
struct WorkFlags {
  std::string repo = ".";
  std::string ticket, target, policy;
};

// Keeps configuration errors apart from credential errors by exit code, as the `ticket` commands
// do.
base::Result<gitwork::Service> newTicketWorkService() {
  const auto cfg = TRY(loadCommandConfig());
  return withExitCode(exitcode::kCredential, gitwork::Service::NewService(cfg));
}

using Operation = std::function<base::Result<>(Invocation&, gitwork::Service&, const WorkFlags&)>;

// Creates the service for the one operation that was chosen, at run time and not at registration,
// so showing help needs no configuration or credential. If the service cannot be created, the
// operation is not called.
base::Result<> runOperation(Invocation& inv, const WorkFlags& flags, const Operation& operation) {
  auto service = TRY(newTicketWorkService());
  return operation(inv, service, flags);
}

// The target is optional and is passed on as an empty string when --target is absent; the ticket
// has been enforced by the parser.
base::Result<> runBegin(Invocation& inv, gitwork::Service& service, const WorkFlags& flags) {
  return printJSON(inv.io, TRY(service.Begin(base::Context::background(), flags.repo, flags.ticket, flags.target)));
}

base::Result<> runSync(Invocation& inv, gitwork::Service& service, const WorkFlags& flags) {
  return printJSON(inv.io, TRY(service.Sync(base::Context::background(), flags.repo)));
}

base::Result<> runWorkStatus(Invocation& inv, gitwork::Service& service, const WorkFlags& flags) {
  return printJSON(inv.io, TRY(service.Status(base::Context::background(), flags.repo)));
}

// The status is printed before the match is judged, so a mismatch still leaves the full record on
// standard output while the command fails. Swapping the two steps would hide the very state that
// explains the failure.
base::Result<> runWorkVerify(Invocation& inv, gitwork::Service& service, const WorkFlags& flags) {
  const auto result = TRY(service.Verify(base::Context::background(), flags.repo));
  TRY(printJSON(inv.io, result.status));
  if (!result.matches) return base::fail("verification failed: local HEAD is not the Talvendo-acknowledged HEAD");
  return {};
}

// The policy comes from a required option, so it has been given by the time this runs.
base::Result<> runDeliver(Invocation& inv, gitwork::Service& service, const WorkFlags& flags) {
  return printJSON(inv.io, TRY(service.Deliver(base::Context::background(), flags.repo, flags.policy)));
}

// One row per subcommand. The handlers share a signature so that registerTicketWork can wire them
// all in one loop.
struct WorkLeaf {
  const char* use;
  const char* shortHelp;
  const char* longHelp;
  base::Result<> (*run)(Invocation&, gitwork::Service&, const WorkFlags&);
};

// The use string is both the command's name and the key that addLeafFlags compares, so a rename
// has to be made in both places. An empty long help means the row has no text beyond the short
// one.
const WorkLeaf kWorkLeaves[] = {
    {"begin", "Bind the current branch and worktree to a ticket", "", runBegin},
    {"sync", "Append the current local Git observation", "", runSync},
    {"status", "Show local Git state and its ticket projection", "", runWorkStatus},
    {"verify", "Verify local HEAD equals the Talvendo-acknowledged HEAD", "", runWorkVerify},
    {"deliver", "Hand the verified head to trusted delivery",
     "Create the delivery lifecycle and raise one publication attempt for the Talvendo-acknowledged HEAD.\n\n"
     "This command does not push. It produces an exact object ID for a trusted broker to publish, and never "
     "learns a remote URL or credential. Delivery is refused when the worktree is dirty or the local HEAD has "
     "drifted from the acknowledged HEAD.",
     runDeliver},
};

// Adds the flags that belong to one subcommand only; names other than "begin" and "deliver" get
// none. A new subcommand with its own flags needs a branch here as well as a row in the table.
void addLeafFlags(std::string_view use, CLI::App* app, WorkFlags& flags) {
  if (use == "begin") {
    app->add_option("--ticket", flags.ticket, "Ticket UUID")->required();
    app->add_option("--target", flags.target, "Local target ref used for ahead/behind, for example refs/heads/master");
  } else if (use == "deliver") {
    app->add_option("--policy", flags.policy, "Repository delivery policy version UUID to snapshot for this delivery")
        ->required();
  }
}

}  // namespace

// The flags record is shared by the group and its subcommands, and each handler holds a reference
// to it, because the parser writes into it after this function returns.
void registerTicketWork(Tree& tree, CLI::App* ticket) {
  auto flags = std::make_shared<WorkFlags>();
  const char* repoHelp = "Local Git worktree";
  CLI::App* work = tree.add(
      ticket,
      {.use = "work",
       .shortHelp = "Synchronize local Git work with a ticket",
       .longHelp = "Bind and synchronize local Git state through Talvendo.\n\nThese commands inspect only local "
                   "refs and objects. They never fetch from or authenticate to GitHub, GitLab, or another Git "
                   "provider."});
  // The group's flag, also accepted after any subcommand's name.
  work->add_option("--repo", flags->repo, repoHelp);
  // The handler copies the function pointer out of the row and shares ownership of the flags, so
  // it does not depend on the loop variable.
  for (const WorkLeaf& leaf : kWorkLeaves) {
    CLI::App* app =
        tree.add(work, {.use = leaf.use,
                        .shortHelp = leaf.shortHelp,
                        .longHelp = leaf.longHelp,
                        .run = [flags, run = leaf.run](Invocation& inv) { return runOperation(inv, *flags, run); }});
    // Bound to the same field as the group's option, so "work --repo x sync" and "work sync --repo
    // x" reach the handler with the same value.
    app->add_option("--repo", flags->repo, repoHelp);
    addLeafFlags(leaf.use, app, *flags);
  }
}

}  // namespace cmd
