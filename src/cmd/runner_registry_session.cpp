// `runner registry-session azure-refresh`.
#include <CLI/CLI.hpp>

#include "cmd/print_json.h"
#include "cmd/runner_commands.h"
#include "exitcode/exitcode.h"
#include "registrysession/azure.h"

namespace cmd {
namespace {

// Refreshes one registry Secret through registrysession and prints the outcome as JSON. The three
// required options fill this struct, which the callback shares and reads when the command runs.
struct AzureRefreshFlags {
  std::string registry;
  std::string namespace_;
  std::string secret;
};

base::Result<> runAzureRefresh(Invocation& inv, const AzureRefreshFlags& flags) {
  auto result =
      registrysession::refreshAzure(base::Context::background(), flags.registry, flags.namespace_, flags.secret);
  if (!result) {
    // The exit code separates bad settings from a failed refresh: an error matching
    // configurationInvalid exits with kConfig, any other with kFailure. The error itself is kept
    // in both cases.
    const int code =
        base::is(result.error(), registrysession::configurationInvalid()) ? exitcode::kConfig : exitcode::kFailure;
    return base::fail(exitcode::make(code, result.error()));
  }
  return printJSON(inv.io, *result);
}

}  // namespace

void registerRegistrySession(CLI::App* runner, const RunnerGroup& group) {
  // A parent with no run callback of its own; it must exist before azure-refresh can be added
  // below it.
  CLI::App* sessions =
      group.add(runner, {.use = "registry-session", .shortHelp = "Manage trusted short-lived registry sessions"});
  auto flags = std::make_shared<AzureRefreshFlags>();
  CLI::App* refresh =
      group.add(sessions, {.use = "azure-refresh",
                           .shortHelp = "Refresh one managed ACR dockerconfig Secret with workload identity",
                           .run = [flags](Invocation& inv) { return runAzureRefresh(inv, *flags); }});
  refresh->add_option("--registry", flags->registry, "Exact Azure Container Registry login server")->required();
  refresh->add_option("--namespace", flags->namespace_, "Namespace containing the pre-created registry Secret")
      ->required();
  refresh->add_option("--secret", flags->secret, "Pre-created managed dockerconfig Secret name")->required();
}

}  // namespace cmd
