// `ticket search|transition|transition-batch|scan-slo|verify`: each gathers
// its flags into the initial data of one remote workflow and prints the
// terminal state's data.
#include <CLI/CLI.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "cmd/print_json.h"
#include "cmd/root.h"
#include "cmd/ticket_commands.h"
#include "exitcode/exitcode.h"
#include "ticket/service.h"

namespace cmd {
namespace {

using ticket::Object;
using Items = std::optional<std::vector<Object>>;

// Far above any batch the workflow API takes; bounds a mistaken path.
constexpr size_t kItemsFileLimit = 64 << 20;

// The initial values are the defaults the workflow receives when a flag is not given. An empty
// status list means no filter, and runSearch then leaves the key out.
struct SearchFlags {
  std::vector<std::string> status;
  int64_t limit = 20;
  std::string sort = "priority";
  bool hydrate = false;
};

// The empty string stands for "not given". For resolution and comment, runTransition relies on
// that to decide whether to send the key at all.
struct TransitionFlags {
  std::string ticket, toStatus, resolution, comment;
};

struct BatchFlags {
  std::string file;
  int64_t limit = 50;
  bool dryRun = false;
};

struct ScanFlags {
  int64_t limit = 100;
  std::string trigger = "manual";
};

struct VerifyFlags {
  std::string ticket, file;
  bool hydrate = false;
};

// Configuration errors pass through with the exit code loadCommandConfig gave them; only a failure
// to construct the service is marked kCredential. Keeping the two steps apart preserves that
// difference for scripts that look at the exit code.
base::Result<ticket::Service> newTicketService() {
  const auto cfg = TRY(loadCommandConfig());
  return withExitCode(exitcode::kCredential, ticket::Service::NewService(cfg));
}

// The file's JSON array of objects; null reads as no list.
base::Result<Items> readItems(const std::string& path, std::string_view what) {
  // The limit is 64 << 20, that is 67108864 bytes, and it applies before any decoding.
  const std::string content = TRY(base::readFileBounded(path, kItemsFileLimit));
  auto items = base::json::decodeLenient<Items>(content);
  // The caller's wording for the file goes into the message, so a bad batch reads "decode batch
  // file: ..." and a bad verify list "decode tickets file: ...".
  if (!items) return base::fail(base::errorf("decode %s: %v", what, items.error()));
  return items;
}

// The common tail of every handler above the flag layer: runs the workflow named by type to its
// end and prints the result. Errors from the run return before anything is printed, so standard
// output holds either one JSON value or nothing. The data is taken by value and moved on, so
// callers hand it over.
base::Result<> runAndPrint(Invocation& inv, ticket::Service& service, const std::string& type, Object data,
                           const std::string& tag) {
  // Absent data prints null; data that is there, even empty, prints as it is.
  const auto state = TRY(service.run(base::Context::background(), type, std::move(data), tag));
  if (!state) return printJSONValue(inv.io, base::json::Value());
  return printJSONValue(inv.io, base::json::toValue(ticket::generic(*state)));
}

// limit, sort and hydrate are sent on each call, defaults included; status is added only when at
// least one value was given, so that no filter differs from an empty one.
base::Result<> runSearch(Invocation& inv, const SearchFlags& flags) {
  auto service = TRY(newTicketService());
  Object data{{"limit", flags.limit}, {"sort", flags.sort}, {"hydrate", flags.hydrate}};
  if (!flags.status.empty()) data["status"] = flags.status;
  return runAndPrint(inv, service, "ticket.search", std::move(data), "sabrel:ticket-search");
}

// The ticket and the target status need no check here because addTransition marks both options as
// required. An empty resolution or comment is treated as absent and its key is not sent.
base::Result<> runTransition(Invocation& inv, const TransitionFlags& flags) {
  auto service = TRY(newTicketService());
  Object data{{"ticket_uuid", flags.ticket}, {"to_status", flags.toStatus}};
  if (!flags.resolution.empty()) data["resolution"] = flags.resolution;
  if (!flags.comment.empty()) data["comment"] = flags.comment;
  return runAndPrint(inv, service, "ticket.transition", std::move(data), "sabrel:ticket-transition");
}

// The file is checked and decoded before the service is created, so a wrong path or malformed JSON
// is reported without needing a configuration or credential. The trimmed copy serves only the
// emptiness test; the path is opened exactly as given.
base::Result<> runTransitionBatch(Invocation& inv, const BatchFlags& flags) {
  if (base::trimSpace(flags.file).empty()) return base::fail("--file is required");
  const Items items = TRY(readItems(flags.file, "batch file"));
  auto service = TRY(newTicketService());
  Object data{{"items", base::json::toValue(items)}, {"limit", flags.limit}, {"dry_run", flags.dryRun}};
  return runAndPrint(inv, service, "ticket.operator.transition-batch", std::move(data),
                     "sabrel:ticket-transition-batch");
}

// Sends both keys on each call; with no flags the data is limit 100 and trigger "manual".
base::Result<> runScanSLO(Invocation& inv, const ScanFlags& flags) {
  auto service = TRY(newTicketService());
  return runAndPrint(inv, service, "audit.software-delivery-slo.scan-and-sync",
                     {{"limit", flags.limit}, {"trigger", flags.trigger}}, "sabrel:ticket-scan-slo");
}

// Either flag is enough and both may be given, in which case ticket_uuid and items travel in the
// same data. The service is created before the file is read here, so a configuration or credential
// error is reported ahead of a bad file.
base::Result<> runVerify(Invocation& inv, const VerifyFlags& flags) {
  if (flags.ticket.empty() && flags.file.empty()) return base::fail("--ticket or --file is required");
  auto service = TRY(newTicketService());
  Object data{{"hydrate", flags.hydrate}};
  if (!flags.ticket.empty()) data["ticket_uuid"] = flags.ticket;
  if (!flags.file.empty()) data["items"] = base::json::toValue(TRY(readItems(flags.file, "tickets file")));
  return runAndPrint(inv, service, "ticket.operator.verify", std::move(data), "sabrel:ticket-verify");
}

// CLI11 keeps references to the bound fields and writes them during parsing, after this function
// has returned. The record is therefore on the heap, and the handler's captured pointer keeps it
// alive; a local struct would leave those references dangling. The other add functions follow the
// same pattern.
void addSearch(Tree& tree, CLI::App* group) {
  auto flags = std::make_shared<SearchFlags>();
  CLI::App* app = tree.add(group, {.use = "search",
                                   .shortHelp = "Search tickets in the authenticated organization",
                                   .run = [flags](Invocation& inv) { return runSearch(inv, *flags); }});
  // A vector option would otherwise take the arguments that follow it as more values. With extra
  // arguments off, each --status takes one argument, which is then split at commas: "--status
  // open,blocked --status closed" gives three values.
  app->add_option("--status", flags->status, "Filter by ticket status (repeatable)")
      ->delimiter(',')
      ->allow_extra_args(false);
  addIntFlag(app, "--limit", flags->limit, "Maximum tickets to return");
  app->add_option("--sort", flags->sort, "Sort field");
  app->add_flag("--hydrate", flags->hydrate, "Hydrate ticket sources");
}

void addTransition(Tree& tree, CLI::App* group) {
  auto flags = std::make_shared<TransitionFlags>();
  CLI::App* app = tree.add(group, {.use = "transition",
                                   .shortHelp = "Transition one ticket status",
                                   .run = [flags](Invocation& inv) { return runTransition(inv, *flags); }});
  app->add_option("--ticket", flags->ticket, "Ticket UUID")->required();
  app->add_option("--to-status", flags->toStatus, "Target status")->required();
  app->add_option("--resolution", flags->resolution, "Resolution when closing");
  app->add_option("--comment", flags->comment, "Optional timeline comment");
}

void addTransitionBatch(Tree& tree, CLI::App* group) {
  auto flags = std::make_shared<BatchFlags>();
  CLI::App* app = tree.add(group, {.use = "transition-batch",
                                   .shortHelp = "Apply many ticket transitions in one workflow run",
                                   .run = [flags](Invocation& inv) { return runTransitionBatch(inv, *flags); }});
  // Not marked as required for the parser; runTransitionBatch rejects a missing or blank path with
  // its own message.
  app->add_option("--file", flags->file, "JSON array of transition items");
  addIntFlag(app, "--limit", flags->limit, "Maximum items to process");
  app->add_flag("--dry-run", flags->dryRun, "Validate without applying");
}

void addScanSLO(Tree& tree, CLI::App* group) {
  auto flags = std::make_shared<ScanFlags>();
  CLI::App* app = tree.add(group, {.use = "scan-slo",
                                   .shortHelp = "Run software-delivery SLO scan-and-sync (audit → tickets)",
                                   .run = [flags](Invocation& inv) { return runScanSLO(inv, *flags); }});
  addIntFlag(app, "--limit", flags->limit, "Active delivery scan limit");
  app->add_option("--trigger", flags->trigger, "Scan trigger label");
}

void addVerify(Tree& tree, CLI::App* group) {
  auto flags = std::make_shared<VerifyFlags>();
  CLI::App* app = tree.add(group, {.use = "verify",
                                   .shortHelp = "Verify ticket status, transitions, and optional source hydration",
                                   .run = [flags](Invocation& inv) { return runVerify(inv, *flags); }});
  // Neither --ticket nor --file can be required alone, since one replaces the other; runVerify
  // checks that at least one is there.
  app->add_option("--ticket", flags->ticket, "Ticket UUID");
  app->add_option("--file", flags->file, "JSON array of {ticket_uuid} objects");
  app->add_flag("--hydrate", flags->hydrate, "Hydrate audit-finding sources");
}

}  // namespace

// Outside the unnamed namespace because the `ticket work` and `vw` commands call it too, which
// gives all three groups the same exit code and message prefix.
base::Result<config::Config> loadCommandConfig() {
  auto cfg = config::Load();
  if (!cfg) return base::fail(exitcode::wrapf(exitcode::kConfig, "config: %w", cfg.error()));
  return cfg;
}

// The group is created first because each subcommand, and the whole `work` subtree, is attached to
// the pointer it returns.
void registerTicket(Tree& tree) {
  CLI::App* group = tree.add(nullptr, {.use = "ticket", .shortHelp = "Work with Talvendo tickets"});
  addSearch(tree, group);
  addTransition(tree, group);
  addTransitionBatch(tree, group);
  addScanSLO(tree, group);
  addVerify(tree, group);
  registerTicketWork(tree, group);
}

}  // namespace cmd
