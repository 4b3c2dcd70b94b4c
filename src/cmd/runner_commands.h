// The runner group's commands defined in files of their own.
#pragma once

#include <functional>

#include "cmd/command.h"
#include "cmd/runner.h"

namespace cmd {

// Adds a runner command with the group's persistent flags attached.
using AddRunnerCommand = std::function<CLI::App*(CLI::App* parent, CommandSpec spec)>;

const RunnerFlags& runnerFlags();

void registerRepositoryAdd(Tree& tree, CLI::App* repositories, const AddRunnerCommand& add);
void registerRunnerServe(Tree& tree, CLI::App* runnerGroup, const AddRunnerCommand& add);

}  // namespace cmd
