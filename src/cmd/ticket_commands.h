// Shared by the `ticket`, `ticket work` and `vw` groups: the configuration
// and service set-up of commands that run remote workflows.
#pragma once

#include <CLI/CLI.hpp>

#include "base/result.h"
#include "cmd/command.h"
#include "config/config.h"

namespace cmd {

// config::Load, failing with exit 10 and "config: <cause>".
[[nodiscard]] base::Result<config::Config> loadCommandConfig();

// `ticket work` and its subcommands, under the ticket group.
void registerTicketWork(Tree& tree, CLI::App* ticket);

}  // namespace cmd
