// `runner repositories add <repository-uuid> <path>`.
#include <CLI/CLI.hpp>

#include "cmd/print_json.h"
#include "cmd/runner_commands.h"
#include "exitcode/exitcode.h"
#include "runner/repositories/registry.h"

namespace cmd {
namespace {

struct AddFlags {
  std::string deliveryBindingKey;
  std::string deliveryRemote;
} gAddFlags;

base::Result<> runRepositoryAdd(Invocation& inv) {
  auto setup = TRY(runnerConfigAndStore(runnerFlags()));
  auto registry = runner::repositories::Registry::create(setup.store, allowedRoots(runnerFlags(), setup.cfg));
  if (!registry) return base::fail(exitcode::make(exitcode::kConfig, registry.error()));
  const bool hasKey = !gAddFlags.deliveryBindingKey.empty();
  const bool hasRemote = !gAddFlags.deliveryRemote.empty();
  if (hasKey != hasRemote) {
    return base::fail(
        exitcode::make(exitcode::kConfig, base::Error("delivery-binding-key and delivery-remote are required together")));
  }
  const auto ctx = base::Context::background();
  const std::string& uuid = inv.args[0];
  const std::string& path = inv.args[1];
  auto repo = hasKey ? registry->configureDelivery(ctx, uuid, path, gAddFlags.deliveryBindingKey, gAddFlags.deliveryRemote)
                     : registry->add(ctx, uuid, path);
  if (!repo) return base::fail(repo.error());
  return printJSONValue(inv.io.out, runner::state::toJSON(*repo));
}

}  // namespace

void registerRepositoryAdd(Tree&, CLI::App* repositories, const AddRunnerCommand& add) {
  CLI::App* app = add(repositories, {.use = "add <repository-uuid> <path>",
                                     .shortHelp = "Register a local Git repository under an opaque Talvendo UUID",
                                     .args = ArgCount::exactly(2),
                                     .run = runRepositoryAdd});
  app->add_option("--delivery-binding-key", gAddFlags.deliveryBindingKey, "Opaque trusted Git-delivery binding key");
  app->add_option("--delivery-remote", gAddFlags.deliveryRemote, "Local Git remote name used only by the trusted parent");
}

}  // namespace cmd
