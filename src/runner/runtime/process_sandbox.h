// The process sandbox of the agent runtime child: it starts plainly, under
// the Landlock helper, or inside bubblewrap with the workspace's private
// metadata masked and only the run's own tool socket reachable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace runner::runtime {

inline constexpr std::string_view kBubblewrapKind = "bubblewrap";
inline constexpr std::string_view kLandlockKind = "landlock";
inline constexpr std::string_view kBubblewrapProgram = "bwrap";
inline constexpr std::string_view kLandlockProgram = "quarnel-landlock-exec";
inline constexpr std::string_view kRuntimeHostname = "talvendo-runtime";
// Where the agent runtime is installed; bound read-only where the host has it.
inline constexpr std::string_view kRuntimeDirectory = "/opt/quarnel-agent-runner";

// A selected backend: the helper resolved to an executable path and the
// normalised backend name. Both empty for the plain form.
struct ProcessSandbox {
  std::string path;
  std::string kind;  // "bubblewrap" or "landlock"
};

// Trims and lower-cases name, then looks its helper up on PATH (never
// through a relative entry). Coded errors (runtime_process_sandbox_unavailable):
//   "hosted runner requires the bubblewrap for child-process isolation" /
//   "... the Landlock helper ..." (the lookup error as cause)
//   "hosted runner process sandbox backend is unsupported" (no lookup made)
[[nodiscard]] base::Result<ProcessSandbox> selectProcessSandbox(std::string_view backendName);

// How the runtime's processes end with it. Where no PID namespace ends
// them with its first process the run goes under the reaper: the plain
// form, a setuid bubblewrap (which its parent's death does not reach), the
// Landlock helper where it makes no namespaces
// (runnertools::landlockHelperMakesNamespaces). A Landlock helper that
// makes them is told to require them, so that it never drops them silently.
struct RuntimeLifetime {
  bool underReaper = false;
  bool requireNamespaces = false;
};

// Coded error (runtime_process_sandbox_unavailable): "hosted runner process
// sandbox is not allowed without namespaces" (the cause naming the
// setting) where the Landlock helper makes none and withoutNamespaces, the
// operator's opt-in, is off.
[[nodiscard]] base::Result<RuntimeLifetime> runtimeLifetime(const ProcessSandbox& sandbox, bool withoutNamespaces);

// What one run starts.
struct RuntimeCommandForm {
  std::string program;
  std::vector<std::string> args;  // without the program
  std::string dir;
  // What the program reads from descriptors 3, 4, ... (bubblewrap: its
  // seccomp filter).
  std::vector<std::string> inheritedFiles;
};

struct RuntimeCommandInput {
  std::string commandPath;  // the agent runtime, absolute
  std::string controlRoot;  // absolute, cleaned
  ProcessSandbox processSandbox;
  std::string worktreePath;
  std::string scratch;     // the Landlock run's scratch directory
  std::string socketPath;  // the run's tool socket; empty without a session
  // bubblewrap: runnertools::privateDeviceBinds' options for the run.
  std::vector<std::string> deviceBinds;
  // Landlock: "--require-namespaces" first (RuntimeLifetime).
  bool requireNamespaces = false;
};

// Plain: commandPath in worktreePath. Landlock: the helper with
// ["--require-namespaces"] "--workspace" C "--scratch" S ["--control-socket" socketPath] "--" command, in C.
// Bubblewrap: runnertools::bubblewrapBaseOptions, kRuntimeDirectory read-only, C bound at /workspace,
// runnertools::bubblewrapHardening with deviceBinds and "--seccomp" "3" (the filter its one inherited file holds), the
// masks of ".git" and
// ".talvendo", the directories leading to the socket and a bind of the
// socket alone (read-only), then "--chdir" "/workspace" "--" command, in "/". C is the
// canonical workspace. Errors: canonicalRuntimeWorkspace's and
// runtimePrivateMask's, and runtime_process_sandbox_unavailable "hosted
// runtime scratch is unavailable" (Landlock without a scratch directory).
[[nodiscard]] base::Result<RuntimeCommandForm> runtimeCommand(const RuntimeCommandInput& input);

// The absolute directory path with every link resolved. Coded errors
// (runtime_process_sandbox_invalid): "runtime workspace path is invalid",
// "runtime workspace path is unavailable", "runtime workspace must be a
// directory".
[[nodiscard]] base::Result<std::string> canonicalRuntimeWorkspace(const std::string& path);

// The bubblewrap arguments that hide workspace/name: none when missing, an
// empty read-only tmpfs over a directory, /dev/null over a regular file. Coded errors
// (runtime_process_sandbox_invalid): "private workspace metadata could not
// be inspected", "... cannot be a symlink", "... has an unsupported type".
[[nodiscard]] base::Result<std::vector<std::string>> runtimePrivateMask(const std::string& workspace,
                                                                        std::string_view name);

// "--dir" for each directory from the root down to and including dir, except
// those the fixed options already provide (/bin /dev /etc /lib /lib64 /proc
// /tmp /usr themselves).
std::vector<std::string> runtimeSandboxDirectoryArguments(std::string_view dir);

}  // namespace runner::runtime
