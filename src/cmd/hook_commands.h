// The hook group's commands defined in files of their own.
#pragma once

#include "base/result.h"
#include "cmd/command.h"
#include "config/config.h"

namespace cmd {

// config::Load, its failure marked with exit code 10 as "config: <cause>".
[[nodiscard]] base::Result<config::Config> loadHookConfig();

void registerHookRedirect(Tree& tree, CLI::App* hook);

}  // namespace cmd
