// Starts the agent runtime child for one assignment run and supervises it
// to the end: request checks, the Landlock scratch directory, the local tool
// session, Git link isolation, the command form, a curated environment,
// bounded output, the stop-signal line, the probe check and one classified
// outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runner/interfaces/collaborators.h"
#include "runner/runtime/process_sandbox.h"
#include "runnertools/command_runner.h"
#include "runnertools/session.h"

namespace runner::runtime {

inline constexpr std::string_view kDefaultRuntimeCommand = "quarnel-agent-runner";
// How long output is still captured after the child exited or was killed.
inline constexpr std::chrono::seconds kRuntimeWaitDelay{15};

// Makes the command runner of one run's local tool session.
using CommandSandboxFactory = std::function<base::Result<std::shared_ptr<runnertools::CommandRunner>>()>;

// The host's factory: a command sandbox per run (runnertools::newCommandSandbox).
CommandSandboxFactory hostCommandSandboxFactory();

class CommandRuntimeLauncher final : public runner::interfaces::RuntimeLauncher {
 public:
  // Checks, in this order: "runner runtime command is required"; the
  // command resolved as a shell does and made absolute (coded
  // runtime_command_unavailable "configured agent runtime command is
  // unavailable", the lookup error as cause); normalizeCoreAPIBaseURL's
  // error; "workflow API URL is required"; "runner-local control root must
  // be absolute". The launcher has the host's command-sandbox factory and
  // runs the child plainly until a backend is selected. waitDelay bounds
  // the capture of output after the child ended.
  [[nodiscard]] static base::Result<std::shared_ptr<CommandRuntimeLauncher>> create(
      std::string_view command, std::string_view coreAPIURL, std::string_view workflowAPIURL,
      std::string_view controlRoot, std::chrono::nanoseconds waitDelay = kRuntimeWaitDelay);

  // Selects the process sandbox backend (selectProcessSandbox); on failure
  // the launcher is unchanged. REQUIRES: called during assembly, before any
  // run.
  [[nodiscard]] base::Result<> requireProcessSandboxBackend(std::string_view backendName);

  // For tests; an empty factory means no command sandbox.
  void setCommandSandboxFactory(CommandSandboxFactory factory) { commandSandboxFactory_ = std::move(factory); }
  // For tests: how long a run's end waits for its tool session to stop
  // (runnertools::kSessionStopBound), so that a command can outlast it.
  void setSessionStopBound(std::chrono::milliseconds bound) { sessionStopBound_ = bound; }
  // For tests: the reaper a run that needs one goes under, instead of the
  // one found beside the executable or on PATH.
  void setReaperProgram(std::string path) { reaperOverride_ = std::move(path); }

  // Synchronous: returns once the child has ended, capture has stopped and
  // the run is cleaned up: the tool session closed (every command ended and
  // reaped) before the masks' placeholders go and the Git link comes back.
  // A session that did not stop keeps both (SessionStopped and
  // GitLinkRestored false) and fails runner_local_server_shutdown_failed.
  // Only Status "completed" is success; the stop reason comes with success
  // and with runtime_exit_failed. A restored link that is not the isolated
  // one fails with worktree_git_link_invalid (GitLinkRestored false).
  // Where a control group can be made (base/run_cgroup.h) the child runs in
  // one named after the execution, which is ended and removed before the
  // clean-up (and on every earlier return); a group that could not be
  // emptied counts as processes left, as the reaper's word does.
  [[nodiscard]] runner::interfaces::RuntimeLaunchOutcome Run(
      const base::Context& ctx, const runner::interfaces::RuntimeLaunchRequest& request) override;

  const std::string& commandPath() const { return commandPath_; }
  const std::string& coreAPIURL() const { return coreAPIURL_; }
  const std::string& workflowAPIURL() const { return workflowAPIURL_; }
  const std::string& controlRoot() const { return controlRoot_; }
  const ProcessSandbox& processSandbox() const { return processSandbox_; }

 private:
  CommandRuntimeLauncher() = default;

  std::string commandPath_;
  std::string coreAPIURL_;
  std::string workflowAPIURL_;
  std::string controlRoot_;
  CommandSandboxFactory commandSandboxFactory_;
  ProcessSandbox processSandbox_;
  std::chrono::nanoseconds waitDelay_ = kRuntimeWaitDelay;
  std::chrono::milliseconds sessionStopBound_ = runnertools::kSessionStopBound;
  std::string reaperOverride_;
};

}  // namespace runner::runtime
