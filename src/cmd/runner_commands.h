// The runner group's commands defined in files of their own.
#pragma once

#include <functional>
#include <memory>

#include "cmd/command.h"
#include "cmd/runner.h"

namespace cmd {

// What the group hands each of its commands: the persistent flags, filled in
// by the parse before any handler runs, and the way to add a command that
// carries them.
struct RunnerGroup {
  std::shared_ptr<const RunnerFlags> flags;
  std::function<CLI::App*(CLI::App* parent, CommandSpec spec)> add;
};

void registerRepositoryAdd(CLI::App* repositories, const RunnerGroup& group);
void registerRunnerServe(CLI::App* runner, const RunnerGroup& group);
void registerRunnerEnvironment(CLI::App* runner, const RunnerGroup& group);
void registerRegistrySession(CLI::App* runner, const RunnerGroup& group);
void registerRunnerEnvironmentBuilder(CLI::App* runner, const RunnerGroup& group);
void registerIntegrationTestWorker(CLI::App* runner, const RunnerGroup& group);

}  // namespace cmd
