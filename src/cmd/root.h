// The program's command tree and its entry point.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"

namespace cmd {

// Builds the tree with every command group attached.
void buildTree(Tree& tree);

// Runs the command line (without the program name) on the process's standard
// streams and returns the exit code. Once per process: the tree it builds
// (only the group the line names, when it names one) lives until the end.
int Execute(const std::vector<std::string>& args);

// Command groups attach themselves through these.
void registerConfigure(Tree& tree);
void registerRunner(Tree& tree);
void registerTicket(Tree& tree);
void registerVW(Tree& tree);
void registerHook(Tree& tree);

}  // namespace cmd
