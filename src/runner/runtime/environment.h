// The agent runtime child's environment: a few inherited variables, the
// assignment's identities, the local tool session and, for a Landlock run,
// a private home and temporary directory. Nothing else of the runner's
// environment (no HOME, USER or credentials) reaches the child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runnerprotocol/assignment.h"

namespace runner::runtime {

// The local tool session as the child sees it.
struct RuntimeLocalTools {
  std::string Protocol;
  std::string SocketPath;
  std::string Authorization;
  std::string ToolNamesJSON;
  int64_t TimeoutSeconds = 0;
};

struct RuntimeEnvironmentInput {
  std::vector<std::string> RunnerEnvironment;  // "NAME=value" entries
  std::string CoreAPIURL;
  std::string WorkflowAPIURL;
  std::string LogLevel;  // "DEBUG", "INFO", "WARN" or "ERROR"
  const runnerprotocol::Assignment* Assignment = nullptr;
  std::string AgentToken;
  const RuntimeLocalTools* LocalTools = nullptr;  // tool profiles with a session only
  std::string Scratch;                            // Landlock runs only
};

// "NAME=value" entries, one per name, sorted by name in byte order.
std::vector<std::string> runtimeEnvironment(const RuntimeEnvironmentInput& input);

// This process's environment as "NAME=value" entries.
std::vector<std::string> processEnvironment();

}  // namespace runner::runtime
