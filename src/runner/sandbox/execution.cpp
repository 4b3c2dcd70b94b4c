/*
 * Runs a sandbox execution from its uploaded archive to the final report, inside a private
 * directory tree of its own. Execute() derives the layout from the execution's identifier, guards
 * it with a Teardown and hands over to Execution, which prepares the workspace, launches the agent
 * runtime under supervision and completes the assignment. The broker is told of each phase and
 * takes the failure reports, while the transport brings the source and supplies the packaging
 * services. The steps share one layout and one assignment by reference, so both must outlive the
 * run.
 */
#include "runner/sandbox/execution.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/saturating.h"
#include "base/secrets.h"
#include "base/tree.h"
#include "logging/logger.h"
#include "runner/diagnostics.h"
#include "runner/interfaces/run_end.h"
#include "runner/interfaces/runtime_task.h"
#include "runner/sandbox/packager.h"
#include "runner/state/store.h"
#include "runnerprotocol/patterns.h"
#include "sandboxworkspace/error.h"
#include "sandboxworkspace/unpack.h"

namespace runner::sandbox {
namespace {

using runnerprotocol::Assignment;

// Fails if the directory already exists, so SandboxLayout::create() clears the old tree first. The
// chmod is needed because the umask can take bits away from the mode given to mkdir.
base::Result<> makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return base::fail(base::pathError("mkdir", path, errno));
  if (::chmod(path.c_str(), 0700) != 0) return base::fail(base::pathError("chmod", path, errno));
  return {};
}

// A resumed execution past "claimed" cannot pick up its lost agent run.
bool interruptedPhase(std::string_view phase) {
  return phase == state::kPhasePreparing || phase == state::kPhaseReady || phase == state::kPhaseRunning ||
         phase == state::kPhaseVerifying;
}

// Removes the layout on every way out of an execution.
class Teardown {
 public:
  // Keeps a reference to the layout, which therefore has to be declared before this object and
  // live longer.
  Teardown(const SandboxLayout& layout, std::string execution) : layout_(layout), execution_(std::move(execution)) {}
  // A destructor has no way to return the error, and the execution's result is settled by then, so
  // a failed removal is only logged.
  ~Teardown() {
    if (auto removed = layout_.teardown(); !removed) {
      logging::logf(logging::Level::Warn, "sandbox teardown incomplete (execution=%s): %v", execution_,
                    removed.error().text());
    }
  }
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

 private:
  const SandboxLayout& layout_;
  std::string execution_;
};

// One execution: the steps share the assignment, the layout and the broker.
class Execution {
 public:
  // The configuration, assignment, layout and broker are held by reference; the object is meant to
  // live for a single call of run().
  Execution(const SandboxRuntimeConfig& config, const Assignment& assignment, const SandboxLayout& layout,
            runner::interfaces::SandboxBrokerServices& broker)
      : config_(config), assignment_(assignment), layout_(layout), broker_(broker) {}

  base::Result<> run(const base::Context& ctx, std::string_view storedPhase);

 private:
  SandboxExecutionRef ref() const {
    return {assignment_.runner_execution_uuid, broker_.instanceUUID(), assignment_.worktree_uuid};
  }
  // The repository's directory lies beside the workspace and not inside it, so the files the agent
  // works on include no ".git" of this repository.
  sandboxworkspace::Git git() const { return {config_.GitBinary, layout_.GitDir}; }
  base::Result<std::string> prepare(const base::Context& ctx);
  base::Result<> execute(const base::Context& ctx, const std::string& inputCommit);
  base::Result<> supervise(const base::Context& ctx, runner::interfaces::RuntimeLaunchRequest request);
  base::Result<> complete(const base::Context& ctx, const std::string& inputCommit);

  const SandboxRuntimeConfig& config_;
  const Assignment& assignment_;
  const SandboxLayout& layout_;
  runner::interfaces::SandboxBrokerServices& broker_;
  // The run's tool session stopped: nothing of the run prints any more.
  bool sessionStopped_ = false;
};

base::Result<> Execution::run(const base::Context& ctx, std::string_view storedPhase) {
  // Checked before anything is created or announced. A stored "running", for example, is reported
  // as interrupted and not started a second time.
  if (interruptedPhase(storedPhase)) {
    const base::Error interrupted =
        newDiagnostic("sandbox_interrupted", "the sandbox was interrupted by a runner restart");
    auto reported = broker_.fail(ctx, interrupted, assignment_);
    // Getting the same error back means that the broker reported it, so the interruption is
    // settled and counts as success here. A different error means the reporting itself went wrong
    // and is passed on.
    if (!reported && reported.error().sameAs(interrupted)) return {};  // the report went out
    return reported;
  }
  TRY(broker_.heartbeat(ctx, state::kPhasePreparing, assignment_));
  // Downloading and unpacking can outlast a heartbeat interval, so the claim is kept alive in the
  // background meanwhile.
  auto stopKeepAlive = broker_.keepClaimAlive(ctx, state::kPhasePreparing, assignment_);
  auto input = prepare(ctx);
  // Stopped before the result is looked at, so that it ends on failure as well as on success and
  // cannot announce "preparing" after a later phase.
  stopKeepAlive();
  if (!input) return broker_.fail(ctx, input.error(), assignment_);
  // The input commit is stored together with the phase; the same commit is later passed on to the
  // running phase and to the completion.
  TRY(broker_.storePhase(ctx, assignment_, state::kPhaseReady, *input));
  TRY(broker_.heartbeat(ctx, state::kPhaseReady, assignment_));
  return execute(ctx, *input);
}

// Returns the identifier of the input commit. The steps build on each other: directories, archive,
// unpacked workspace, commit. A failure leaves what was made so far to the Teardown in Execute().
base::Result<std::string> Execution::prepare(const base::Context& ctx) {
  if (auto made = layout_.create(); !made) {
    return base::fail(
        newDiagnostic("sandbox_workspace_unavailable", "the sandbox workspace could not be created", made.error()));
  }
  const auto& source = assignment_.sandbox->source;
  const std::string archive = base::filepath::join({layout_.Source, "upload.zip"});
  if (auto downloaded = config_.Transport->DownloadSource(ctx, ref(), source, archive); !downloaded) {
    return base::fail(
        newDiagnostic("sandbox_source_unavailable", "the sandbox upload could not be downloaded", downloaded.error()));
  }
  // The archive may be no larger than the size the assignment states, while the other limits are
  // fixed for the runner and bound what the archive may expand to.
  sandboxworkspace::Limits limits{.MaxArchiveBytes = source.size_bytes,
                                  .MaxEntries = kSandboxMaxEntries,
                                  .MaxExpandedBytes = kSandboxMaxExpandedBytes,
                                  .MaxRatio = kSandboxMaxRatio};
  if (auto unpacked = sandboxworkspace::unpack(archive, source.sha256, layout_.Workspace, limits); !unpacked) {
    // A refusal by the unpacker has a message of its own, which becomes the summary; for any other
    // failure the pointer is null and a general text is used. The full error is kept as the cause
    // either way.
    const auto* refusal = sandboxworkspace::findError(unpacked.error());
    return base::fail(newDiagnostic("sandbox_source_refused",
                                    refusal ? refusal->Message : "the sandbox upload could not be unpacked",
                                    unpacked.error()));
  }
  ::unlink(archive.c_str());  // a leftover goes with the layout
  // Recorded before the agent starts, so that the commit holds the upload as it was received.
  auto input = git().initInput(ctx, layout_.Workspace);
  if (!input) {
    return base::fail(
        newDiagnostic("sandbox_input_commit_failed", "the sandbox input commit could not be recorded", input.error()));
  }
  return input;
}

base::Result<> Execution::execute(const base::Context& ctx, const std::string& inputCommit) {
  const auto packaging = config_.Transport->Packaging(ref());
  const auto& block = *assignment_.sandbox;
  // What the packages will say about their origin. It is taken from the assignment and the
  // runner's configuration, not from anything in the workspace that the agent could alter.
  sandboxworkspace::Manifest identity;
  identity.SandboxUUID = assignment_.runner_execution_uuid;
  identity.SourceSHA256 = block.source.sha256;
  identity.ImageDigest = config_.ImageDigest;
  identity.NetworkPolicy = block.network_policy;
  // The approver is passed only when the assignment asks for approval. The package directory is a
  // sibling of the workspace, so packages do not end up among the agent's files.
  auto packager = std::make_shared<SandboxExecutionPackager>(SandboxExecutionPackagerOptions{
      .Git = git(),
      .Workspace = layout_.Workspace,
      .PrivateRoot = layout_.Packages,
      .Identity = std::move(identity),
      .Uploader = packaging.Uploader,
      .RequiresApproval = block.package_requires_tap,
      .Approver = block.package_requires_tap ? packaging.Approver : nullptr,
  });
  // A sandbox has no workspace lease, and LeaseLess has to say so: without the flag the issuer
  // would put the empty lease to its identifier check.
  auto token = broker_.tokenIssuer()->Issue(ctx, {.SessionUUID = assignment_.agent_session_uuid,
                                                  .RunnerInstanceUUID = broker_.instanceUUID(),
                                                  .RunnerExecutionUUID = assignment_.runner_execution_uuid,
                                                  .WorkspaceLeaseUUID = "",
                                                  .WorktreeUUID = assignment_.worktree_uuid,
                                                  .LeaseLess = true});
  if (!token) {
    return broker_.fail(ctx,
                        newDiagnostic("runtime_token_unavailable",
                                      "runtime token could not be issued for the owned sandbox", token.error()),
                        assignment_);
  }
  // A second copy, because the original is moved into the launch request below. This one is still
  // needed after the run to make the masking forget the token, and it is wiped when the function
  // returns.
  std::string agentToken = *token;
  base::secrets::WipeOnExit wipeToken{&agentToken};
  TRY(broker_.heartbeat(ctx, state::kPhaseRunning, assignment_));
  TRY(broker_.storePhase(ctx, assignment_, state::kPhaseRunning, inputCommit));
  auto launch = std::make_shared<runner::interfaces::RuntimeSandbox>(
      runner::interfaces::RuntimeSandbox{layout_.Logs, std::move(packager)});
  // Wrapped in a lambda so that a failing TRY leaves only the lambda. The step after it, which may
  // forget the token, then runs on success and failure alike.
  auto ended = [&]() -> base::Result<> {
    TRY(supervise(ctx, {.Assignment = assignment_,
                        .WorktreePath = layout_.Workspace,
                        .AgentToken = std::move(*token),
                        .LocalToolPolicy = sandboxToolPolicy(assignment_),
                        .Sandbox = std::move(launch)}));
    // Reached only when supervise() succeeded; a failed or lost run returns before the completion
    // is sent.
    return complete(ctx, inputCommit);
  }();
  // The run's report is built and sent or queued, redacted: once no command
  // of the run can still print the token, it need not be remembered.
  if (sessionStopped_) base::secrets::forget(agentToken);
  return ended;
}

// Success means the agent run completed; every failure was reported or the
// assignment dropped before it is returned.
base::Result<> Execution::supervise(const base::Context& ctx, runner::interfaces::RuntimeLaunchRequest request) {
  // The runtime timeout limits the task's context only. Heartbeats and reports use the outer ctx,
  // so they can still go out after the run has timed out.
  runner::interfaces::RuntimeTask task(*broker_.launcher(), broker_.time().withTimeout(ctx, broker_.runtimeTimeout()),
                                       std::move(request));
  // Blocks until the run has ended. The second argument of each saturatingSecondsOr is the
  // runner's fallback for the assignment's own timing. The callbacks capture this call's variables
  // by reference, which holds because they are used while it waits.
  const auto end = runner::interfaces::supervise(
      task,
      {.interval = base::saturatingSecondsOr(assignment_.timings.heartbeat_interval_seconds, kSandboxHeartbeatInterval),
       .grace = base::saturatingSecondsOr(assignment_.timings.lease_timeout_seconds, kSandboxHeartbeatGrace),
       .time = broker_.time(),
       .heartbeat = [&] { return broker_.heartbeat(ctx, state::kPhaseRunning, assignment_); },
       .leaseLost = [this](const base::Error& err) { return broker_.leaseLost(err); },
       .deferred = [this](const base::Error& err) { broker_.logHeartbeatDeferred(err, assignment_); }});
  // Read before the switch, as several of its ways out return at once, and execute() consults the
  // flag after each of them.
  sessionStopped_ = task.outcome().SessionStopped;
  // Nothing of the workspace is taken while a command may still change it,
  // whatever else ended the run (the report says so).
  const auto report = runner::interfaces::reportRunEnd(end, task.outcome(), {task.runContext().err(), ctx.done()});
  switch (report.action) {
    case runner::interfaces::RunEndAction::Complete: return {};
    case runner::interfaces::RunEndAction::Drop:
      // An error from dropping the assignment takes precedence. If the drop succeeds, the loss
      // itself is still returned, so that execute() does not go on to complete().
      TRY(broker_.dropLost(ctx, assignment_, *report.error, report.rowCode));
      return base::fail(*report.error);
    case runner::interfaces::RunEndAction::Fail: break;
  }
  return broker_.fail(ctx, *report.error, assignment_);
}

// The completion is handed to the broker before the outbox is flushed, so that the flush can
// include it; if it fails, no flush is tried.
base::Result<> Execution::complete(const base::Context& ctx, const std::string& inputCommit) {
  TRY(broker_.complete(ctx, assignment_, inputCommit));
  return broker_.flushOutbox(ctx);
}

}  // namespace

base::Result<> SandboxLayout::create() const {
  // Clears what an earlier attempt with the same identifier left behind; makeDir() would refuse a
  // directory that is still there.
  TRY(base::removeTree(Root));
  // Root comes first because the others lie inside it. GitDir is absent from the list and is left
  // to the git step in prepare().
  for (const std::string* dir : {&Root, &Source, &Workspace, &Logs, &Packages}) TRY(makeDir(*dir));
  return {};
}

base::Result<> SandboxLayout::teardown() const { return base::removeTree(Root); }

base::Result<SandboxLayout> sandboxLayout(std::string_view root, std::string_view executionUUID) {
  // The identifier becomes a directory name, and that directory is later removed with everything
  // in it. Checking it before the join keeps an unsuitable name from steering the removal
  // elsewhere.
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(executionUUID)) {
    return base::fail("sandbox execution identity is unsafe");
  }
  SandboxLayout layout;
  layout.Root = base::filepath::join({root, executionUUID});
  layout.Source = base::filepath::join({layout.Root, "source"});
  layout.Workspace = base::filepath::join({layout.Root, "workspace"});
  layout.GitDir = base::filepath::join({layout.Root, "git"});
  layout.Logs = base::filepath::join({layout.Root, "logs"});
  layout.Packages = base::filepath::join({layout.Root, "packages"});
  return layout;
}

// Narrows the sandbox's own tool surface by the assignment; the assignment cannot widen it. Both
// the local tool policy and the sandbox block have to be present, as they are read without a
// check.
runnertools::Policy sandboxToolPolicy(const Assignment& assignment) {
  const auto& given = *assignment.local_tool_policy;
  const runnertools::Policy surface = runnertools::sandboxPolicy(given.code_exec_enabled, given.shell_exec_enabled);
  runnertools::Policy policy = surface;
  // The copy starts with the surface's full tool list, so it is emptied and refilled with the
  // overlap. If the surface allows A and B and the assignment lists B and C, only B remains; an
  // empty list allows none.
  policy.AllowedTools.clear();
  for (const auto& name : given.allowed_tools) {
    if (auto allowed = surface.AllowedTools.find(name); allowed != surface.AllowedTools.end() && allowed->second) {
      policy.AllowedTools[name] = true;
    }
  }
  policy.SandboxPackageNeedsApproval = assignment.sandbox->package_requires_tap;
  policy.MaxRequestBytes = given.max_request_bytes;
  policy.MaxResponseBytes = given.max_response_bytes;
  policy.MaxFileBytes = given.max_file_bytes;
  policy.MaxSearchFileBytes = given.max_search_file_bytes;
  policy.MaxSearchMatches = given.max_search_matches;
  policy.MaxDirectoryEntries = given.max_directory_entries;
  policy.MaxGitOutputBytes = given.max_git_output_bytes;
  policy.MaxCommandOutputBytes = given.max_command_output_bytes;
  // Normalising comes last, so that it sees the assignment's bounds and not those of the surface
  // they replaced.
  return policy.normalized();
}

// Settles the private root once for all executions. It must be absolute, since a relative one
// would change its meaning with the process's working directory.
base::Result<std::shared_ptr<SandboxExecutionRuntime>> SandboxExecutionRuntime::create(SandboxRuntimeConfig config) {
  if (!config.Transport || !base::filepath::isAbs(config.Root)) {
    return base::fail("sandbox runtime needs a transport and an absolute private root");
  }
  config.Root = base::filepath::clean(config.Root);
  // The mode is set again with chmod, so the root ends up at 0700 whatever mode it had before;
  // failing to set it counts as failing to create it.
  if (auto made = base::makePrivateDir(config.Root); !made || ::chmod(config.Root.c_str(), 0700) != 0) {
    return base::fail("sandbox private root could not be created");
  }
  return std::shared_ptr<SandboxExecutionRuntime>(new SandboxExecutionRuntime(std::move(config)));
}

base::Result<> SandboxExecutionRuntime::Execute(const base::Context& ctx, std::string_view storedPhase,
                                                const Assignment& assignment,
                                                runner::interfaces::SandboxBrokerServices& broker) {
  // Checked before the layout is made, as execute() dereferences both the launcher and the token
  // issuer.
  if (!broker.launcher() || !broker.tokenIssuer()) {
    return broker.fail(ctx, newDiagnostic("sandbox_unavailable", "this runner cannot run sandbox-v1 executions"),
                       assignment);
  }
  auto layout = sandboxLayout(config_.Root, assignment.runner_execution_uuid);
  if (!layout) {
    return broker.fail(ctx, newDiagnostic("sandbox_unavailable", RedactDiagnostic(layout.error().text())), assignment);
  }
  // Declared after the layout, so it is destroyed first, while its reference is still valid. It
  // exists before run() creates any directory, so a half-made layout is removed too, and by then
  // the run's result has been computed.
  Teardown teardown(*layout, assignment.runner_execution_uuid);
  return Execution(config_, assignment, *layout, broker).run(ctx, storedPhase);
}

// Rebuilds the layout from the stored identifier alone, so it works without a live Execution.
// Unlike Teardown, it returns a failed removal to the caller, who can act on it.
base::Result<> SandboxExecutionRuntime::Remove(const base::Context&, const state::LocalAssignment& row) {
  auto layout = TRY(sandboxLayout(config_.Root, row.Assignment.runner_execution_uuid));
  return layout.teardown();
}

}  // namespace runner::sandbox
