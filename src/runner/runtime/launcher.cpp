#include "runner/runtime/launcher.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/run_cgroup.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "logging/level.h"
#include "logging/line_writer.h"
#include "logging/logger.h"
#include "logging/metrics.h"
#include "runner/core_api_url.h"
#include "runner/diagnostics.h"
#include "runner/runtime/environment.h"
#include "runner/runtime/output.h"
#include "runner/worktrees/runtime_git_metadata.h"
#include "runnerprotocol/runtime_profiles.h"
#include "runnertools/bubblewrap_hardening.h"
#include "runnertools/command_sandbox.h"
#include "runnertools/session.h"

namespace runner::runtime {
namespace {

using runner::interfaces::RuntimeLaunchOutcome;
using runner::interfaces::RuntimeLaunchRequest;

using runnerprotocol::kSandboxProfile;
using runnerprotocol::kSoftwareDevelopmentProfile;
using runnerprotocol::kWorkspaceProbeProfile;
constexpr size_t kFailureTailBytes = 2048;
constexpr std::string_view kScratchUnavailable = "runtime_process_sandbox_unavailable";

bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

interfaces::RuntimeLaunchOutcome failed(base::Error err) {
  return interfaces::RuntimeLaunchOutcome{{}, std::move(err)};
}

interfaces::RuntimeLaunchOutcome endedByChild(interfaces::RuntimeLaunchOutcome outcome) {
  outcome.ChildEnded = true;
  return outcome;
}

// The Landlock run's private home and temporary directory (and a root
// bubblewrap run's device nodes).
base::Result<runnertools::SandboxScratch> makeScratch() {
  auto made = runnertools::SandboxScratch::make("talvendo-runtime-sandbox-");
  if (!made) {
    return base::fail(newDiagnostic(std::string(kScratchUnavailable), "hosted runtime " + made.error().text(),
                                    made.error().firstCause()));
  }
  return made;
}

// How the child ended and what it wrote.
struct ChildRun {
  bool succeeded = false;
  // The run's context ended the child (or refused its start); an exit
  // already there when that end was seen is the child's own.
  bool endedByContext = false;
  std::optional<base::Error> waitError;
  // What the runtime started was not confirmed ended: it may still write.
  std::optional<std::string> processesLeft;
  LimitedBuffer stdoutKept;
  LimitedBuffer stderrKept;
  RuntimeSignalScanner scanner;
  base::Duration elapsed{0};
};

// The Landlock helper ends every process of the run when it is told to
// stop, and returns only once they are gone; SIGKILL would end it first.
constexpr std::chrono::seconds kLandlockStopGrace(10);

// The reaper, found once per process beside this executable or on PATH;
// "" when it is nowhere.
const std::string& reaperProgram() {
  static const std::string path = [] {
    const char* list = ::getenv("PATH");
    return runnertools::findReaper(list != nullptr ? list : "", runnertools::runningExecutableDir());
  }();
  return path;
}

// The run's control group, where one can be made: there the run's
// processes are found whatever they do to their environment. Elsewhere (or
// when another holds the name) only the environment marks find them.
std::optional<base::RunGroup> makeRunGroup(const runnerprotocol::Assignment& assignment) {
  auto place = base::findRunGroupPlace();
  if (!place) {
    // A manager that is there and does not answer is worth a word, once.
    static std::atomic<bool> warned{false};
    const bool silentManager = place.error().text().find("user service manager does not answer") != std::string::npos;
    const bool warn = silentManager && !warned.exchange(true);
    logging::logf(warn ? logging::Level::Warn : logging::Level::Debug, "agent runtime runs without a control group: %v",
                  place.error().text());
    return std::nullopt;
  }
  auto group =
      base::RunGroup::create(*place, base::runGroupName(assignment.runner_execution_uuid, assignment.worktree_uuid));
  if (!group) {
    logging::logf(logging::Level::Warn, "agent runtime runs without a control group, found by its marks alone: %v",
                  group.error().text());
    return std::nullopt;
  }
  return std::move(*group);
}

// After the child (and the reaper's own pass): whatever is still in the
// run's group is ended with it. A group that could not be emptied fails
// closed, as processes the reaper could not confirm ended do.
void endGroupAfterChild(std::optional<base::RunGroup>& group, ChildRun& run) {
  if (!group) return;
  auto ended = group->end();
  if (!ended) {
    if (run.processesLeft) return;
    run.processesLeft = ended.error().text();
    run.waitError = base::Error("agent runtime processes outlived it: " + ended.error().text());
    run.succeeded = false;
    return;
  }
  if (!ended->processes.empty()) {
    logging::logf(logging::Level::Warn, "agent runtime left %d process(es) in its control group; they were ended",
                  static_cast<int>(ended->processes.size()));
  }
}

void superviseChild(const base::Context& ctx, const RuntimeCommandForm& form, std::vector<std::string> env,
                    std::chrono::nanoseconds waitDelay, const ProcessSandbox& sandbox, const std::string& reaper,
                    std::optional<base::RunGroup>& group, ChildRun& run) {
  const bool landlock = sandbox.kind == kLandlockKind;
  std::vector<base::UniqueFd> inputs;
  for (const std::string& content : form.inheritedFiles) {
    auto fd = runnertools::bubblewrapInput(content);
    if (!fd) {
      run.waitError = fd.error();
      return;
    }
    inputs.push_back(std::move(*fd));
  }
  auto stdoutLines = logging::NewLineWriter("stdout", "INFO");
  auto stderrLines = logging::NewLineWriter("stderr", "WARNING");
  base::ProcessOptions options;
  options.argv = {form.program};
  options.argv.insert(options.argv.end(), form.args.begin(), form.args.end());
  options.dir = form.dir;
  options.env = std::move(env);
  for (const base::UniqueFd& input : inputs) options.extraFiles.push_back(input.get());
  options.waitDelay = waitDelay;
  if (landlock) options.termGrace = kLandlockStopGrace;
  if (!reaper.empty()) options.reaper = reaper;
  // A descendant that outlives the child and holds its output is ended.
  options.killGroupWhenCut = true;
  // The runner's session keys are not the agent's.
  options.newSessionKeyring = true;
  if (group) {
    if (auto joined = group->joinAtStart(options); !joined) {
      logging::logf(logging::Level::Warn, "agent runtime runs without a control group, found by its marks alone: %v",
                    joined.error().text());
    }
  }
  options.outputSink = [&](int stream, std::string_view bytes) {
    if (stream == 1) {
      run.stdoutKept.write(bytes);
      stdoutLines.Write(bytes);
      run.scanner.write(bytes);
    } else {
      run.stderrKept.write(bytes);
      stderrLines.Write(bytes);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = base::runProcess(ctx, options);
  run.elapsed = std::chrono::steady_clock::now() - start;
  if (group) {
    if (const std::string note = group->takeStartNote(); !note.empty()) {
      logging::logf(logging::Level::Warn, "agent runtime's control group: %s", note);
    }
  }
  stdoutLines.Close();
  stderrLines.Close();
  if (!result) {
    run.waitError = result.error();
    // A start refused because the run had already ended.
    run.endedByContext =
        base::is(result.error(), base::canceled()) || base::is(result.error(), base::deadlineExceeded());
    return;
  }
  run.endedByContext = result->timedOut || result->canceled;
  if (result->reportStrangers > 0) {
    logging::logf(logging::Level::Warn,
                  "agent runtime reaper: %d message(s) on its report from another process ignored",
                  result->reportStrangers);
  }
  if (result->descendantsLeft) {
    // Whatever the runtime's own status: what it started may still run.
    run.processesLeft = *result->descendantsLeft;
    run.waitError = base::Error("agent runtime processes outlived it: still there: " + *result->descendantsLeft);
  } else if (result->success() && (result->outputCut || result->outputHeld)) {
    // A runtime that exits while something it started still holds its output
    // has not finished: cut at the delay, or (under the reaper, which ends
    // such a holder at once) held when it exited.
    run.waitError = base::Error("exec: WaitDelay expired before I/O complete");
  } else if (auto exit = base::checkExit(*result); !exit) {
    run.waitError = exit.error();
  } else {
    run.succeeded = true;
  }
}

// A copy of text without the secrets the runner gave the child.
std::string withoutSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + base::secrets::kMarker.size())) {
      text.replace(at, secret.size(), base::secrets::kMarker);
    }
  }
  return text;
}

std::string_view lastBytes(std::string_view s, size_t n) { return s.substr(s.size() - std::min(n, s.size())); }

// The profile and the request's own fields, before anything is made.
std::optional<base::Error> refuseRequest(const interfaces::RuntimeLaunchRequest& request) {
  const std::string& profile = request.Assignment.runtime_profile;
  if (profile != kWorkspaceProbeProfile && profile != kSoftwareDevelopmentProfile && profile != kSandboxProfile) {
    return newDiagnostic("runtime_profile_unsupported",
                         "configured agent runtime does not support the requested profile");
  }
  if (isBlank(request.WorktreePath) || isBlank(request.AgentToken) ||
      (profile == kSandboxProfile && (!request.Sandbox || !request.LocalToolPolicy.isSandbox()))) {
    return newDiagnostic("runtime_request_invalid", "agent runtime request is incomplete");
  }
  return std::nullopt;
}

// The run's local tool session over the worktree, with a fresh command runner.
base::Result<std::unique_ptr<runnertools::Session>> startToolSession(const base::Context& ctx,
                                                                     const interfaces::RuntimeLaunchRequest& request,
                                                                     const std::string& controlRoot,
                                                                     const CommandSandboxFactory& factory,
                                                                     std::chrono::milliseconds stopBound) {
  if (request.LocalToolPolicy.enabledToolNames().empty()) {
    return base::fail(newDiagnostic("runner_local_policy_unavailable",
                                    "software development requires an explicit server-derived local tool policy"));
  }
  if (!factory) {
    return base::fail(newDiagnostic("command_executor_unavailable", "runner-local command sandbox is not configured"));
  }
  auto commandRunner = factory();
  if (!commandRunner) {
    return base::fail(newDiagnostic("command_executor_unavailable", "runner-local command sandbox is unavailable",
                                    commandRunner.error()));
  }
  // What the next start's recovery looks for in environments, to end what
  // a run left.
  auto commands = runnertools::markCommands(
      std::move(*commandRunner), {{"QUARNEL_RUNNER_EXECUTION_UUID", request.Assignment.runner_execution_uuid},
                                  {"QUARNEL_WORKTREE_UUID", request.Assignment.worktree_uuid}});
  runnertools::SessionOptions options{.ControlRoot = controlRoot,
                                      .ExecutionIdentity = request.Assignment.runner_execution_uuid,
                                      .WorkspaceRoot = request.WorktreePath,
                                      .Policy = request.LocalToolPolicy,
                                      .CommandRunner = std::move(commands),
                                      .StopBound = stopBound};
  if (request.Assignment.runtime_profile == kSandboxProfile) {
    options.SandboxLogRoot = request.Sandbox->LogRoot;
    options.SandboxPackager = request.Sandbox->Packager;
  }
  auto started = runnertools::Session::start(ctx, std::move(options));
  if (!started) {
    return base::fail(newDiagnostic("runner_local_server_unavailable",
                                    "execution-scoped local tool server could not start", started.error()));
  }
  return std::move(*started);
}

void recordChildMetrics(const std::string& profile, const ChildRun& child) {
  logging::Timing("sabrel.runner.runtime_duration_seconds", child.elapsed, {{"profile", profile}});
  const bool truncated = child.stdoutKept.truncated() || child.stderrKept.truncated();
  logging::Gauge("sabrel.runner.runtime_output_bytes", {{"truncated", truncated}},
                 static_cast<double>(child.stdoutKept.bytes().size() + child.stderrKept.bytes().size()));
}

// What the clean-up after the child gave.
struct RunEnding {
  base::Result<> restored;
  base::Result<> closed;
  std::vector<runnerprotocol::CommandEvidence> evidence;
  bool sessionStopped = true;
  bool linkRestored = true;
};

// Hands the worktree back: every command of the session is ended and
// reaped first, then the masks' placeholders go and the Git link comes
// back. A server that did not stop may still run commands: the
// placeholders and the isolation stay (the run fails with the close's
// error) for the worktree manager's recovery. So do they where the
// runtime's own processes were not confirmed ended.
RunEnding endRun(runnertools::Session* session, base::Placeholders& placeholders,
                 const worktrees::RestoreGitMetadata& restore, const ChildRun& child) {
  RunEnding ending;
  if (session) {
    ending.closed = session->close();
    ending.evidence = session->validationEvidence();
  }
  if (child.processesLeft && ending.closed) {
    ending.closed = base::fail("agent runtime processes may still run: " + *child.processesLeft);
  }
  if ((session && !session->stopped()) || child.processesLeft) {
    placeholders.keep();
    ending.sessionStopped = false;
    ending.linkRestored = !restore;
    return ending;
  }
  placeholders.remove();
  if (restore) {
    ending.restored = restore();
    ending.linkRestored = ending.restored.has_value();
  }
  return ending;
}

// The WARN line of a failed child: tails of its output without the
// secrets the runner gave it.
void logExitFailure(const base::Error& waitError, const ChildRun& child,
                    std::initializer_list<std::string_view> secrets) {
  const std::string out = withoutSecrets(child.stdoutKept.bytes(), secrets);
  const std::string err = withoutSecrets(child.stderrKept.bytes(), secrets);
  logging::logf(logging::Level::Warn, "agent runtime exit failure cause=%v stdout_tail=%q stderr_tail=%q",
                waitError.text(), std::string(lastBytes(out, kFailureTailBytes)),
                std::string(lastBytes(err, kFailureTailBytes)));
}

interfaces::RuntimeLaunchOutcome classify(const base::Context& ctx, const interfaces::RuntimeLaunchRequest& request,
                                          ChildRun& child, RunEnding ending, std::string_view toolToken) {
  if (!ending.closed) {
    return failed(newDiagnostic(interfaces::kLocalServerShutdownFailed,
                                "runner-local server did not stop before runtime completion", ending.closed.error()));
  }
  if (!ending.restored) {
    if (diagnosticCode(ending.restored.error()) == worktrees::kGitLinkInvalid) return failed(ending.restored.error());
    return failed(newDiagnostic("runtime_private_metadata_unavailable",
                                "private Git metadata was not restored after runtime completion",
                                ending.restored.error()));
  }
  std::string stopReason = child.scanner.stopReason();
  if (child.succeeded) {
    if (child.stdoutKept.truncated() || child.stderrKept.truncated()) {
      return endedByChild(failed(newDiagnostic("runtime_output_exceeded", "agent runtime output exceeded its bound")));
    }
    if (request.Assignment.runtime_profile == kWorkspaceProbeProfile) {
      if (auto probe = validateRuntimeProbe(child.stdoutKept.bytes(), request.Assignment); !probe) {
        return endedByChild(failed(probe.error()));
      }
    }
    logging::Count("sabrel.runner.runtime_exit_total", {{"outcome", "completed"}}, 1);
    return endedByChild(interfaces::RuntimeLaunchOutcome{
        {"completed", std::move(ending.evidence), std::move(stopReason)}, std::nullopt});
  }
  // Not ctx.err(): a context that ended after the child exited (the runner
  // was paused past the bound) did not end it.
  if (child.endedByContext) {
    return failed(newDiagnostic("runtime_timeout", "agent runtime exceeded its bounded execution time",
                                ctx.err().value_or(base::deadlineExceeded())));
  }
  const base::Error waitError = child.waitError.value_or(base::Error("agent runtime failed"));
  logExitFailure(waitError, child, {request.AgentToken, toolToken});
  logging::Count("sabrel.runner.runtime_exit_total",
                 {{"outcome", "failed"},
                  {"code", "runtime_exit_failed"},
                  {"duration_seconds", std::chrono::duration<double>(child.elapsed).count()}},
                 1);
  interfaces::RuntimeLaunchOutcome outcome;
  outcome.Result.StopReason = std::move(stopReason);
  outcome.Error = newDiagnostic("runtime_exit_failed", "agent runtime exited unsuccessfully", waitError);
  return endedByChild(std::move(outcome));
}

}  // namespace

CommandSandboxFactory hostCommandSandboxFactory() {
  return []() -> base::Result<std::shared_ptr<runnertools::CommandRunner>> {
    auto runner = TRY(runnertools::newCommandSandbox());
    return std::shared_ptr<runnertools::CommandRunner>(std::move(runner));
  };
}

base::Result<std::shared_ptr<CommandRuntimeLauncher>> CommandRuntimeLauncher::create(
    std::string_view command, std::string_view coreAPIURL, std::string_view workflowAPIURL,
    std::string_view controlRoot, std::chrono::nanoseconds waitDelay) {
  const std::string_view trimmed = base::trimSpace(command);
  if (trimmed.empty()) return base::fail("runner runtime command is required");
  auto found = base::lookPath(trimmed);
  if (found) found = base::filepath::abs(*found);
  if (!found) {
    return base::fail(
        newDiagnostic("runtime_command_unavailable", "configured agent runtime command is unavailable", found.error()));
  }
  auto launcher = std::shared_ptr<CommandRuntimeLauncher>(new CommandRuntimeLauncher());
  launcher->commandPath_ = std::move(*found);
  launcher->coreAPIURL_ = TRY(normalizeCoreAPIBaseURL(coreAPIURL));
  if (base::trimSpace(workflowAPIURL).empty()) return base::fail("workflow API URL is required");
  if (workflowAPIURL.ends_with('/')) workflowAPIURL.remove_suffix(1);
  launcher->workflowAPIURL_ = std::string(workflowAPIURL);
  if (!base::filepath::isAbs(controlRoot)) return base::fail("runner-local control root must be absolute");
  launcher->controlRoot_ = base::filepath::clean(controlRoot);
  launcher->commandSandboxFactory_ = hostCommandSandboxFactory();
  launcher->waitDelay_ = waitDelay;
  return launcher;
}

base::Result<> CommandRuntimeLauncher::requireProcessSandboxBackend(std::string_view backendName) {
  processSandbox_ = TRY(selectProcessSandbox(backendName));
  return {};
}

interfaces::RuntimeLaunchOutcome CommandRuntimeLauncher::Run(const base::Context& ctx,
                                                             const interfaces::RuntimeLaunchRequest& request) {
  if (auto refused = refuseRequest(request)) return failed(*refused);
  // Ends and removes itself on every return before the child's end.
  std::optional<base::RunGroup> group = makeRunGroup(request.Assignment);
  const auto lifetime = runtimeLifetime(processSandbox_, runnertools::sandboxWithoutNamespacesAllowed());
  if (!lifetime) return failed(lifetime.error());
  const std::string reaper =
      !lifetime->underReaper ? "" : (reaperOverride_.empty() ? reaperProgram() : reaperOverride_);
  if (lifetime->underReaper && reaper.empty()) {
    return failed(newDiagnostic(std::string(kScratchUnavailable),
                                "hosted runner requires the reaper for child-process supervision",
                                base::Error(std::string(runnertools::kReaperName) + " is neither beside " +
                                            runnertools::runningExecutableDir() + " nor on PATH")));
  }
  const std::string& profile = request.Assignment.runtime_profile;
  const bool landlock = processSandbox_.kind == kLandlockKind;

  // As root bubblewrap's device nodes need a private place too.
  const bool bubblewrapAsRoot = processSandbox_.kind == kBubblewrapKind && ::geteuid() == 0;
  std::optional<runnertools::SandboxScratch> scratch;  // removed last, whatever the outcome
  if (landlock || bubblewrapAsRoot) {
    auto made = makeScratch();
    if (!made) return failed(made.error());
    scratch.emplace(std::move(*made));
  }
  // A failing exit closes the session by destroying it (its error ignored).
  std::unique_ptr<runnertools::Session> session;
  RuntimeLocalTools tools;
  if (profile != kWorkspaceProbeProfile) {
    auto started = startToolSession(ctx, request, controlRoot_, commandSandboxFactory_, sessionStopBound_);
    if (!started) return failed(started.error());
    session = std::move(*started);
    tools = RuntimeLocalTools{session->protocol(), session->socketPath(), session->authorization(),
                              session->toolNamesJSON(), session->toolTimeoutSeconds()};
  }
  worktrees::RestoreGitMetadata restore;
  if (landlock && profile != kSandboxProfile) {
    auto isolated = worktrees::protectRuntimeGitMetadata(request.WorktreePath);
    if (!isolated) return failed(isolated.error());
    restore = std::move(*isolated);
  }
  const std::string scratchPath = landlock ? scratch->path() : "";
  // Mount points for the masks, the runner's for the whole run: a helper
  // that made its own would remove them when the runtime ends, and the
  // kernel would then detach the masks of the commands still running.
  base::Placeholders placeholders;
  if (!processSandbox_.path.empty()) {
    auto made = runnertools::privateEntryPlaceholders(request.WorktreePath);
    if (!made) {
      return failed(newDiagnostic("runtime_process_sandbox_invalid", "private workspace metadata could not be masked",
                                  made.error()));
    }
    placeholders = std::move(*made);
  }
  std::vector<std::string> deviceBinds;
  if (bubblewrapAsRoot) deviceBinds = runnertools::privateDeviceBinds(scratch->path());
  auto form =
      runtimeCommand(RuntimeCommandInput{commandPath_, controlRoot_, processSandbox_, request.WorktreePath, scratchPath,
                                         tools.SocketPath, std::move(deviceBinds), lifetime->requireNamespaces});
  if (!form) {
    auto outcome = failed(form.error());
    if (restore) outcome.GitLinkRestored = restore().has_value();
    return outcome;
  }

  ChildRun child;
  auto env = runtimeEnvironment(RuntimeEnvironmentInput{
      .RunnerEnvironment = processEnvironment(),
      .CoreAPIURL = coreAPIURL_,
      .WorkflowAPIURL = workflowAPIURL_,
      .LogLevel = logging::levelName(logging::level()),
      .Assignment = &request.Assignment,
      .AgentToken = request.AgentToken,
      .LocalTools = session ? &tools : nullptr,
      .Scratch = scratchPath,
  });
  superviseChild(ctx, *form, std::move(env), waitDelay_, processSandbox_, reaper, group, child);
  endGroupAfterChild(group, child);
  recordChildMetrics(profile, child);

  RunEnding ending = endRun(session.get(), placeholders, restore, child);
  const bool sessionStopped = ending.sessionStopped;
  const bool linkRestored = ending.linkRestored;
  auto outcome = classify(ctx, request, child, std::move(ending), tools.Authorization);
  outcome.SessionStopped = sessionStopped;
  outcome.GitLinkRestored = linkRestored;
  return outcome;
}

}  // namespace runner::runtime
