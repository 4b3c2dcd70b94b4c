// `hook` and `hook list`: the developer's webhook redirects.
#include <CLI/CLI.hpp>
#include <ostream>

#include "api/client.h"
#include "auth/token_source.h"
#include "base/format.h"
#include "cmd/hook_commands.h"
#include "cmd/root.h"
#include "config/config.h"
#include "exitcode/exitcode.h"

namespace cmd {
namespace {

// Registers the hook group with its list command and supplies the configuration loading that the
// redirect command shares. Listing runs in a fixed order: configuration, token, request, table. A
// failing step returns at once, and the first three each mark their failure with an exit code
// constant of their own.
base::Result<> writeRedirectTable(std::ostream& out, const std::vector<api::Redirect>& redirects) {
  if (redirects.empty()) {
    out << "No redirects found.\n";
  } else {
    out << "Redirect UUID                          Name / Target\n";
    out << "-------------------------------------- ----------------------------------------\n";
    // The uuid is padded to 38 columns, the width of the dashes above; a redirect without a name
    // shows its target URL instead.
    for (const auto& r : redirects) out << base::sprintf("%-38s %s\n", r.uuid, r.name.empty() ? r.target_url : r.name);
    out << "\nUse: quarnel-sabrel hook redirect <redirect-uuid>\n";
  }
  out.flush();
  // Tested after the flush, since buffered text may fail only when it is pushed out.
  if (!out) return base::fail("write output: the stream failed");
  return {};
}

base::Result<> runRedirectList(Invocation& inv) {
  auto cfg = TRY(loadHookConfig());
  auto token = TRY(withExitCode(exitcode::kCredential, auth::GetAPIToken(&cfg)));
  const api::Client client(api::coreAPIBaseURL(cfg), token);
  auto redirects = client.ListRedirects(base::Context::background());
  if (!redirects) return base::fail(exitcode::wrapf(exitcode::kRemote, "list redirects: %w", redirects.error()));
  return writeRedirectTable(inv.io.out, *redirects);
}

}  // namespace

base::Result<config::Config> loadHookConfig() {
  auto cfg = config::Load();
  if (!cfg) return base::fail(exitcode::wrapf(exitcode::kConfig, "config: %w", cfg.error()));
  return cfg;
}

void registerHook(Tree& tree) {
  // No run handler is given, so a bare `hook` makes Tree::execute print help and return 0.
  CLI::App* hook = tree.add(
      nullptr,
      {.use = "hook", .shortHelp = "Hook redirect: poll Quarnel for webhook events and forward to local server"});
  tree.add(hook,
           {.use = "list",
            .shortHelp = "List your hook redirects",
            .longHelp = "Call the Quarnel API to list redirects so you can pick a redirect UUID for 'hook redirect'.",
            .args = ArgCount::any(),
            .run = runRedirectList});
  registerHookRedirect(tree, hook);
}

}  // namespace cmd
