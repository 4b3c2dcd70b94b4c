// The command sandbox: validates a CommandSpec against its workspace, then
// runs it under bubblewrap (or the Landlock helper), prlimit and, unless an
// enclosing control group enforces the limits, a systemd-run user scope,
// with a curated environment, a wall-clock deadline and one output budget.
//
// Refusals carry CommandRunnerError with these codes: "command_invalid",
// "command_unavailable", "sandbox_invalid", "sandbox_unavailable",
// "command_output_exceeded", "command_timeout", "command_cancelled".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/subreaper.h"
#include "runnertools/command_runner.h"
#include "runnertools/sandbox_scratch.h"

namespace runnertools {

struct SandboxConfig {
  int64_t MemoryBytes = 0;
  int64_t MaxProcesses = 0;
  int64_t CPUQuotaPercent = 0;
  int64_t MaxFileBytes = 0;
  // An enclosing control group already enforces memory, tasks and CPU, so no
  // systemd-run scope is made.
  bool OuterCgroupEnforced = false;
  // The operator's opt-in (runner_sandbox_without_namespaces) to the Landlock
  // helper's form without namespaces, which leaves the modes and times of
  // the user's own files in reach; without it that form is refused.
  bool WithoutNamespaces = false;
};

// Absolute paths of the helper programs; empty when not found.
struct CommandSandboxHelpers {
  std::string Bubblewrap;
  std::string Landlock;
  std::string Prlimit;
  std::string SystemdRun;
  // quarnel-reaper, which a command runs under where no PID namespace ends
  // its run (SandboxCommandRunner::launch).
  std::string Reaper;
};

inline constexpr std::string_view kBubblewrapBackend = "bubblewrap";
inline constexpr std::string_view kLandlockBackend = "landlock";

// How long a command's output is still read after it ended or was ended.
inline constexpr std::chrono::seconds kCommandOutputGrace{5};
// How long the Landlock helper, told to stop, has to end the command and
// remove the entries it made for its masks before it is killed.
inline constexpr std::chrono::seconds kLandlockHelperStopGrace{2};
// The longest a cancelled command takes to end: the helper's grace, then
// the reaper's stop, then the output's grace.
inline constexpr std::chrono::milliseconds kCommandStopBound =
    kLandlockHelperStopGrace + base::kReaperStopBound + kCommandOutputGrace;

// A specification that passed validation, in canonical form.
struct ValidatedCommand {
  std::string Workspace;                   // symbolic links resolved
  std::string WorkingDirectory;            // absolute, resolved
  std::string RelativeWorkingDirectory;    // "/"-separated, "." for the root
  std::vector<std::string> ReadOnlyRoots;  // resolved, unique, byte order
  std::string NetworkMode;                 // "deny" or "pod-policy"
};

// What is started. The bubblewrap options (which hold environment values)
// never go on a command line that other users can read: they are the
// NUL-terminated items of OptionsFile, handed to bubblewrap as descriptor 3
// through "--args 3", and Argv carries only "--" and the command after them.
// The options name descriptor 4 for the seccomp filter, SeccompFile.
struct CommandSandboxLaunch {
  std::vector<std::string> Argv;
  std::string OptionsFile;  // empty for the Landlock backend
  std::string SeccompFile;  // empty for the Landlock backend
  // Argv runs under the reaper: only where no PID namespace ends every
  // process of the run with its first one (the Landlock helper where it
  // can make none and the operator allowed that form, a setuid bubblewrap,
  // which its parent's death does not reach). Otherwise the Landlock
  // helper is told to refuse to run without its namespaces.
  bool UnderReaper = false;
};

class SandboxCommandRunner final : public CommandRunner {
 public:
  // Fails unless the backend is known, its helper, the reaper and prlimit
  // (and systemd-run unless OuterCgroupEnforced) are absolute executables
  // and every config number is positive.
  [[nodiscard]] static base::Result<SandboxCommandRunner> create(const CommandSandboxHelpers& helpers,
                                                                 std::string backend, SandboxConfig config);

  // A command whose processes the reaper could not confirm ended fails
  // ("sandbox_unavailable", "isolated command processes outlived it", the
  // pids as cause), and processesLeft() says so from then on.
  CommandOutcome Run(const base::Context& ctx, const CommandSpec& spec) const override;
  std::optional<base::Error> processesLeft() const override;

  // The steps of Run, exposed so that tests can check the vectors without
  // launching. validate: steps 1-6 (every refusal before the scratch
  // directory). launch: the vector for a validated command and scratch dir
  // (under bubblewrap it first makes privateDeviceBinds' nodes there; for
  // the Landlock helper it asks the helper once whether it can make its
  // namespaces here, and refuses with "sandbox_unavailable" where it makes
  // none and the config does not allow that form).
  [[nodiscard]] base::Result<ValidatedCommand> validate(const CommandSpec& spec) const;
  [[nodiscard]] base::Result<CommandSandboxLaunch> launch(const ValidatedCommand& command, const CommandSpec& spec,
                                                          const std::string& scratch) const;

 private:
  SandboxCommandRunner(const CommandSandboxHelpers& helpers, std::string backend, SandboxConfig config)
      : bubblewrapPath_(helpers.Bubblewrap),
        landlockPath_(helpers.Landlock),
        prlimitPath_(helpers.Prlimit),
        systemdRunPath_(helpers.SystemdRun),
        reaperPath_(helpers.Reaper),
        backend_(std::move(backend)),
        config_(config) {}

  struct LeftProcesses;

  std::string bubblewrapPath_;
  std::string landlockPath_;
  std::string prlimitPath_;
  std::string systemdRunPath_;
  std::string reaperPath_;
  std::string backend_;
  SandboxConfig config_;
  std::shared_ptr<LeftProcesses> left_;
};

// Whether path is a setuid or setgid program (or cannot be checked): such a
// bubblewrap loses the parent-death signal at its exec, so the runner's
// death would not end it, nor its PID namespace.
bool setuidProgram(const std::string& path);

// Whether the Landlock helper at path makes its mount, PID and IPC
// namespaces on this host: asked once per process, path and effective user
// (--probe-namespaces; only "namespaces" on its standard output is yes).
bool landlockHelperMakesNamespaces(const std::string& path);

// The refusal of the form without namespaces where the operator did not
// allow it, naming the setting: "the Landlock helper gets no namespaces
// here (...)". Its text is the one `runner serve` stops with.
base::Error withoutNamespacesRefused();

// The process's answer for runners the factory makes (off until set): the
// operator's runner_sandbox_without_namespaces, set once at the start.
void allowSandboxWithoutNamespaces(bool allowed);
bool sandboxWithoutNamespacesAllowed();

inline constexpr std::string_view kLandlockHelperName = "quarnel-landlock-exec";
inline constexpr std::string_view kReaperName = "quarnel-reaper";

// Looks the helpers up in the absolute entries of pathList (relative and
// empty entries are skipped, so the working directory never supplies one).
// The Landlock helper and the reaper are taken from executableDir first,
// where they are built and installed beside this program, then from pathList.
CommandSandboxHelpers findCommandSandboxHelpers(std::string_view pathList, std::string_view executableDir = "");

// The reaper as findCommandSandboxHelpers finds it; "" when it is nowhere.
std::string findReaper(std::string_view pathList, std::string_view executableDir);

// The directory of the running executable, or "" when it cannot be told.
std::string runningExecutableDir();

// The limits the factory gives every runner, with OuterCgroupEnforced unset.
SandboxConfig defaultCommandSandboxConfig();

// The factory: helpers found once per process (findCommandSandboxHelpers with
// $PATH and runningExecutableDir()), bubblewrap preferred
// over the Landlock helper, WithoutNamespaces from
// sandboxWithoutNamespacesAllowed(), OuterCgroupEnforced from
// QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED ("1", "t", "true"... as a boolean; any
// other value leaves it off). Fails when no usable runner can be made.
[[nodiscard]] base::Result<std::unique_ptr<SandboxCommandRunner>> newCommandSandbox();

// The backend newCommandSandbox picks and its helper's path: "bubblewrap"
// or "landlock", and "" for both when neither is found.
std::pair<std::string, std::string> commandSandboxBackend();

// bubblewrap's "--dev" binds the host's null, zero, full, random, urandom and
// tty nodes writable, so a command run as root could change their mode on
// the host. As root this makes private copies of them (same device, mode and
// owner) in scratch/dev and returns the "--dev-bind" options that put them
// over bubblewrap's, to follow "--dev /dev". Returns none, leaving the host's
// nodes in place, when not root or when they cannot be made (no CAP_MKNOD,
// scratch on a nodev file system).
std::vector<std::string> privateDeviceBinds(const std::string& scratch);

// How the probe's command runs: as the local tools run commands (no network,
// writable workspace) or as an integration test runs (the pod's network
// policy, read-only workspace).
enum class ProbeShape { LocalTools, IntegrationTest };

// The bound of one probe.
inline constexpr std::chrono::seconds kProbeTimeout{30};

// Runs a confined /bin/true in a fresh empty workspace: only that shows that
// the backend can create its namespaces (and, without an outer control
// group, its systemd-run scope) on this host. Errors: "command sandbox
// probe: " and the runner's error, or "exit status N: <its standard error>".
[[nodiscard]] base::Result<> probeCommandSandbox(const base::Context& ctx, const CommandRunner& runner,
                                                 ProbeShape shape = ProbeShape::LocalTools);

// Whether local tools can be offered: a runner can be made and its probe
// passes. Otherwise logs at WARN "runner-local-tools-v2 withheld: sandbox
// unavailable: <reason>" and answers false; when the limits were to be set
// through systemd-run and a probe without it passes, the line adds " (no
// user service manager to set its limits through systemd-run: inside a
// container whose control group already enforces them, set
// QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED=true)".
bool RunnerLocalToolsAvailable();

}  // namespace runnertools
