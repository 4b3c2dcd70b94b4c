// `runner repositories add <repository-uuid> <path>`.
#include <CLI/CLI.hpp>

#include "cmd/print_json.h"
#include "cmd/runner_commands.h"
#include "exitcode/exitcode.h"
#include "runner/repositories/registry.h"

namespace cmd {
namespace {

// Registers a local repository, with or without a delivery binding, and prints the stored record
// as JSON. The two positional arguments name the repository, and these optional flags choose
// between the registry's add and configureDelivery.
struct AddFlags {
  std::string deliveryBindingKey;
  std::string deliveryRemote;
};

base::Result<> runRepositoryAdd(Invocation& inv, const RunnerFlags& runnerFlags, const AddFlags& flags) {
  auto setup = TRY(runnerConfigAndStore(runnerFlags));
  auto registry = TRY(withExitCode(exitcode::kConfig, withWayForward(runner::repositories::Registry::create(
                                                          setup.store, allowedRoots(runnerFlags, setup.cfg)))));
  const bool hasKey = !flags.deliveryBindingKey.empty();
  const bool hasRemote = !flags.deliveryRemote.empty();
  // True when exactly one of the two was given: a key without a remote compares true with false
  // and is refused, while both or neither pass. It runs before the registry call below, so a
  // refused pair registers nothing.
  if (hasKey != hasRemote) {
    return base::fail(exitcode::make(exitcode::kConfig,
                                     base::Error("delivery-binding-key and delivery-remote are required together")));
  }
  const auto ctx = base::Context::background();
  // Indexing is in range because the command is registered with exactly two arguments.
  const std::string& uuid = inv.args[0];
  const std::string& path = inv.args[1];
  // Testing hasKey alone is enough, since the check above made it equal to hasRemote.
  auto repo = TRY(withWayForward(
      hasKey ? registry.configureDelivery(ctx, uuid, path, flags.deliveryBindingKey, flags.deliveryRemote)
             : registry.add(ctx, uuid, path)));
  return printJSONValue(inv.io, runner::state::toJSON(repo));
}

}  // namespace

void registerRepositoryAdd(CLI::App* repositories, const RunnerGroup& group) {
  auto flags = std::make_shared<AddFlags>();
  CLI::App* app = group.add(repositories, {.use = "add <repository-uuid> <path>",
                                           .shortHelp = "Register a local Git repository under an opaque Talvendo UUID",
                                           .args = ArgCount::exactly(2),
                                           .run = [runnerFlags = group.flags, flags](Invocation& inv) {
                                             return runRepositoryAdd(inv, *runnerFlags, *flags);
                                           }});
  app->add_option("--delivery-binding-key", flags->deliveryBindingKey, "Opaque trusted Git-delivery binding key");
  app->add_option("--delivery-remote", flags->deliveryRemote, "Local Git remote name used only by the trusted parent");
}

}  // namespace cmd
