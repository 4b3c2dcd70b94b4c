// The command line of quarnel-landlock-exec, in two forms:
//   agent runtime: --workspace C --scratch S [--control-socket K] -- argv
//   command:       --workspace C --working-directory W --scratch S
//                  [--deny-network] [--workspace-writable]
//                  [--read-only-root R]... -- argv
// Both take "--deny-entry NAME" (repeatable): the workspace's top-level
// entry NAME stays out of reach; and "--unset-env NAME" (repeatable): the
// variable NAME, which only the launchers before this helper need, is
// removed from the command's environment. --control-socket names the
// run's own tool socket, the one Unix socket outside the grants the agent
// runtime may reach. --working-directory selects the command form, whose
// workspace is read-only unless --workspace-writable is given; the agent
// runtime's workspace is always writable. --require-namespaces refuses to
// run without the PID namespace (for a caller that puts no reaper above
// the helper).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace landlockexec {

struct Options {
  std::string workspace;         // absolute
  std::string scratch;           // absolute
  std::string controlSocket;     // absolute, or empty
  std::string workingDirectory;  // relative to the workspace; empty in the runtime form
  bool commandForm = false;
  bool denyNetwork = false;
  bool workspaceWritable = false;
  bool requireNamespaces = false;
  std::vector<std::string> readOnlyRoots;  // absolute
  std::vector<std::string> deniedEntries;  // single path elements
  std::vector<std::string> unsetEnvironment;
  std::vector<std::string> argv;           // at least the program
};

// Parses the arguments after the program name. Errors name the offending
// option: "missing --workspace", "--scratch must be an absolute path",
// "--workspace given twice", "unknown option \"-x\"", "--deny-entry must
// name one entry of the workspace", "--working-directory must stay inside
// the workspace", "no command after --".
[[nodiscard]] base::Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace landlockexec
