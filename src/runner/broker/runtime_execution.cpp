// Runtime execution: the prepared assignment's local tool policy and
// dependencies, its runtime token, the agent runtime under the time limit
// with execution heartbeats, and every way the run can end.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/saturating.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/tree.h"
#include "logging/logger.h"
#include "logging/metrics.h"
#include "runner/broker/broker.h"
#include "runner/broker/pipeline.h"
#include "runner/diagnostics.h"
#include "runner/interfaces/run_end.h"
#include "runner/interfaces/runtime_task.h"
#include "runner/repositories/command_git_view.h"
#include "runner/repositories/git_command.h"
#include "runnerprotocol/text.h"
#include "runnertools/command_sandbox.h"
#include "solvy/correlation.h"

namespace runner::broker {

namespace {

using logging::Level;

// The fallback that superviseRuntime hands to base::saturatingSecondsOr beside the assignment's
// own heartbeat_interval_seconds.
constexpr base::Duration kDefaultRuntimeHeartbeat = std::chrono::seconds(30);

// This profile decides four things below: a missing local policy hook is an error, dependencies
// are prepared, an exhausted step budget over a dirty worktree gets its own error, and a failed
// run's commits may be captured as an artifact.
bool isSoftwareDevelopment(const runnerprotocol::Assignment& assignment) {
  return assignment.runtime_profile == kSoftwareDevelopmentProfile;
}

// Process-wide log correlation for the run; cleared on every way out.
class RunCorrelation {
 public:
  // Built as the first statement of executeRuntime, so the destructor also covers the early
  // returns hidden in TRY.
  explicit RunCorrelation(const runnerprotocol::Assignment& a) {
    solvy::SetCorrelation({.RunnerExecutionUUID = a.runner_execution_uuid,
                           .WorkspaceLeaseUUID = a.workspace_lease_uuid,
                           .AgentSessionUUID = a.agent_session_uuid,
                           .TicketGitWorkUUID = a.ticket_git_work_uuid,
                           .TicketUUID = a.ticket_uuid,
                           .RepositoryUUID = a.repository_uuid,
                           .RunnerInstanceUUID = a.runner_instance_uuid,
                           .RunnerGroupUUID = a.runner_group_uuid,
                           .OrganizationUUID = a.organization_uuid,
                           .WorktreeUUID = a.worktree_uuid,
                           .Phase = "execute"});
  }
  ~RunCorrelation() { solvy::ClearCorrelation(); }
  // A copy would clear the process-wide correlation at its own end, while the run it was copied
  // from still logs.
  RunCorrelation(const RunCorrelation&) = delete;
  RunCorrelation& operator=(const RunCorrelation&) = delete;
};

// The private common Git directory the run's profile commands see in place
// of the registered repository (repositories::makeCommandGitView): made at
// the first command that asks, removed when the run ends (the policy's
// copies hold it weakly); a runner killed meanwhile leaves it in the
// scratch parent, which its next start clears. Grants only what Git needs
// in the worktree: never the checkout itself, whose working files,
// configuration and other worktrees are the operator's.
class CommandGitViewOnDemand {
 public:
  // The worktree's Git directory is read now: a Landlock runtime holds
  // ".git" aside while its commands run.
  CommandGitViewOnDemand(std::string_view worktree, std::string repository)
      : gitEnvironment_(repositories::worktreeGitCommandEnvironment(worktree, repository)),
        repository_(std::move(repository)) {}
  // Runs when the last owner lets go: normally executeRuntime's local pointer, or a hook call that
  // had already locked the view and is still inside grant. dir_ stays empty until a view was made,
  // so a run whose commands never asked for Git removes nothing.
  ~CommandGitViewOnDemand() {
    if (!dir_.empty()) (void)base::removeTree(dir_);
  }
  // Two objects holding the same dir_ would each remove it, the first while the other still grants
  // access to it.
  CommandGitViewOnDemand(const CommandGitViewOnDemand&) = delete;
  CommandGitViewOnDemand& operator=(const CommandGitViewOnDemand&) = delete;

  // The first call makes the view while holding the lock, so commands asking at the same time wait
  // and then share one directory. A failed attempt leaves view_ empty, and the next command tries
  // again. The read-only roots are asked for afresh on each call through rootsNow(), whereas the
  // environment is the one stored when the view was made.
  base::Result<runnertools::CommandGitGrant> grant(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (!view_) {
      auto dir = TRY(base::makeTempDir(runnertools::scratchParent(), "talvendo-command-git-"));
      auto made = repositories::makeCommandGitView(ctx, gitEnvironment_, repository_, dir);
      // The directory is not in dir_ yet, so the destructor would not find it; it has to be
      // removed here. dir_ and view_ are set together, after success, which keeps a set view_
      // paired with the directory it lives in.
      if (!made) {
        (void)base::removeTree(dir);
        return base::fail(made.error());
      }
      dir_ = std::move(dir);
      view_ = std::move(*made);
    }
    return runnertools::CommandGitGrant{.ReadOnlyRoots = view_->rootsNow(), .Environment = view_->environment};
  }

  // The policy's hook: asks this view while the run lasts.
  static auto hook(const std::shared_ptr<CommandGitViewOnDemand>& view) {
    return [weak = std::weak_ptr(view)](const base::Context& ctx) -> base::Result<runnertools::CommandGitGrant> {
      // The locked pointer keeps the view alive for the length of this call, so the destructor
      // cannot remove the directory while grant fills or reads it. Once the run's owner is gone, a
      // late command gets an error rather than a new directory that no run would clean up.
      const auto live = weak.lock();
      if (!live) return base::fail("the run has ended");
      return live->grant(ctx);
    };
  }

 private:
  // Guards dir_ and view_; the two const members are set by the constructor and need no lock.
  std::mutex mu_;
  // Must stay declared before repository_: members are initialised in declaration order, and the
  // constructor reads its repository argument for this map before moving it into repository_.
  // Swapped, the map would be built from a moved-from string.
  const std::map<std::string, std::string> gitEnvironment_;
  const std::string repository_;
  std::string dir_;
  // Empty means that no view has been made yet, or that the attempts so far failed.
  std::optional<repositories::CommandGitView> view_;
};

}  // namespace

// Prepares the policy, the token and the running phase, in that order, and only then launches the
// agent through superviseRuntime. The ways out differ by step: a policy error goes through
// failRuntimeStopped, a token error through block, and an error from the heartbeat or the ledger
// step is returned to the caller as it is. In each of these cases no runtime has been started.
base::Result<> Broker::executeRuntime(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                      const state::Repository& repository,
                                      const interfaces::WorktreeSnapshot& snapshot) {
  RunCorrelation correlation(assignment);
  auto policy = runtimePolicy(ctx, assignment, repository, snapshot);
  // The stop reason is empty because no agent has run. The worktree is still inspected again on
  // this path, since preparing dependencies may already have changed it.
  if (!policy) return failRuntimeStopped(ctx, policy.error(), "", assignment, repository, snapshot);
  std::shared_ptr<CommandGitViewOnDemand> gitView;
  // A repository without a path gets no hook, and policy->CommandGit stays as runtimePolicy left
  // it. The local gitView is the owner that keeps the view alive through supervision and the
  // ending of the run, because the hook holds it weakly; narrowing its scope would make commands
  // fail with "the run has ended".
  if (!repository.Path.empty()) {
    gitView = std::make_shared<CommandGitViewOnDemand>(snapshot.Path, repository.Path);
    policy->CommandGit = CommandGitViewOnDemand::hook(gitView);
  }

  auto token = parts_.tokenIssuer->Issue(ctx, {.SessionUUID = assignment.agent_session_uuid,
                                               .RunnerInstanceUUID = instance_.runner_instance_uuid,
                                               .RunnerExecutionUUID = assignment.runner_execution_uuid,
                                               .WorkspaceLeaseUUID = assignment.workspace_lease_uuid,
                                               .WorktreeUUID = assignment.worktree_uuid,
                                               .LeaseLess = false});
  if (!token) {
    return block(ctx,
                 newDiagnostic("runtime_token_unavailable",
                               "runtime token could not be issued for the owned assignment", token.error()),
                 assignment);
  }
  // Sent before the row moves and before the launch: if this heartbeat fails, the ledger is not
  // moved to the running phase here and no agent starts.
  TRY(sendExecutionHeartbeat(ctx, state::kPhaseRunning, assignment, snapshot.HeadOID));
  TRY(retryStoreStep(ctx, assignment, std::string(state::kPhaseRunning), [&] {
    return ledger_->move(ctx, assignment.runner_execution_uuid,
                         {.Phase = std::string(state::kPhaseRunning),
                          .WorktreePath = snapshot.Path,
                          .HeadOID = snapshot.HeadOID,
                          .CleanupState = std::string(state::kCleanupRetained)});
  }));
  // Token and policy are moved into the request, so neither local may be read after this call.
  return superviseRuntime(ctx, assignment, repository, snapshot,
                          {.Assignment = assignment,
                           .WorktreePath = snapshot.Path,
                           .AgentToken = std::move(*token),
                           .LocalToolPolicy = std::move(*policy),
                           .Sandbox = nullptr});
}

// A configured hook is asked whatever the profile. Without one, a software development assignment
// is refused, while another profile goes on with a default-constructed policy.
base::Result<runnertools::Policy> Broker::runtimePolicy(const base::Context& ctx,
                                                        const runnerprotocol::Assignment& assignment,
                                                        const state::Repository& repository,
                                                        const interfaces::WorktreeSnapshot& snapshot) {
  runnertools::Policy policy;
  if (parts_.hooks.localToolPolicy) {
    policy = TRY(parts_.hooks.localToolPolicy(assignment, repository, snapshot));
  } else if (isSoftwareDevelopment(assignment)) {
    return base::fail(newDiagnostic("runner_local_policy_unavailable", "runner-local tool policy is unavailable"));
  }
  // Has to follow the hook: prepareDependencies edits the policy in place, and assigning the
  // hook's result afterwards would throw away the roots and environment it added.
  if (isSoftwareDevelopment(assignment)) TRY(prepareDependencies(ctx, assignment, snapshot.Path, policy));
  return policy;
}

// Takes one of two routes. With the "session-prepared" mode the hook prepares dependencies for
// this worktree and its results are merged into the policy; otherwise an existing bundle is looked
// up by lock digest, checked against the worktree and linked into it. Both write to the policy
// only after their checks have succeeded.
base::Result<> Broker::prepareDependencies(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                           const std::string& worktreePath, runnertools::Policy& policy) {
  const auto& profile = assignment.execution_profile;
  // An assignment without an execution profile also falls through to the bundle route, where the
  // next check refuses it.
  if (profile && profile->dependency_mode == "session-prepared") {
    const auto started = parts_.time->now();
    // A missing hook is turned into an ordinary error result, so it is timed, logged and reported
    // just like a preparation that failed.
    auto prepared = parts_.hooks.prepareSessionDependencies
                        ? parts_.hooks.prepareSessionDependencies(ctx, worktreePath, *profile)
                        : base::Result<interfaces::SessionDependencies>(
                              base::fail("session dependency preparation is not available on this runner"));
    // Recorded before the result is checked, so failed preparations are measured too and told
    // apart by the "failed" label.
    logging::Timing("sabrel.runner.dependency_prepare_seconds", parts_.time->now() - started,
                    {{"dependency_kind", profile->dependency_kind}, {"failed", !prepared}});
    if (!prepared) {
      logging::logf(Level::Warn, "dependency preparation failed for session=%s: %s", assignment.agent_session_uuid,
                    DiagnosticDetail(prepared.error()));
      return base::fail(
          newDiagnostic("repository_dependency_preparation_failed",
                        "repository dependencies could not be prepared for this session: " + prepared.error().text(),
                        prepared.error()));
    }
    logging::logf(Level::Info, "prepared %s dependencies for session=%s lock_digest=%s in %s", prepared->Kind,
                  assignment.agent_session_uuid, prepared->LockDigest,
                  base::formatDuration(std::chrono::round<std::chrono::milliseconds>(prepared->Duration)));
    policy.PreparedDependencyKind = prepared->Kind;
    policy.PreparedDependencyLockDigest = prepared->LockDigest;
    // Either root may be empty, and an empty path is not added as a read-only root.
    if (!prepared->DependencyRoot.empty()) policy.CommandReadOnlyRoots.push_back(prepared->DependencyRoot);
    if (!prepared->ToolchainRoot.empty()) policy.CommandReadOnlyRoots.push_back(prepared->ToolchainRoot);
    // Merged name by name: a prepared value replaces one of the same name from the policy hook,
    // and the hook's other variables remain.
    for (const auto& [name, value] : prepared->Environment) policy.CommandEnvironment[name] = value;
    return {};
  }

  const auto& environment = parts_.runtimeEnvironment;
  if (!profile || !environment) {
    return base::fail(newDiagnostic("execution_environment_unavailable",
                                    "verified repository dependency environment is unavailable"));
  }
  const auto bundle = environment->Bundle(profile->dependency_lock_digest);
  if (!bundle) {
    return base::fail(
        newDiagnostic("repository_dependency_bundle_missing", "verified repository dependency bundle is unavailable"));
  }
  // The lock check comes before the links, so a worktree whose declarations do not match the
  // digest is refused before the bundle is projected into it.
  if (auto verified = environment->VerifyRepositoryLock(profile->dependency_lock_digest, worktreePath); !verified) {
    return base::fail(newDiagnostic("repository_dependency_lock_mismatch",
                                    "repository dependency declarations do not match the verified execution profile",
                                    verified.error()));
  }
  if (auto linked = environment->MaterializeWorkspaceLinks(ctx, worktreePath, *bundle); !linked) {
    return base::fail(newDiagnostic("repository_dependency_projection_failed",
                                    "verified repository dependencies could not be projected into the worktree",
                                    linked.error()));
  }
  policy.CommandReadOnlyRoots.push_back(bundle->Root);
  // Replaces the whole map, unlike the session-prepared route: variables the policy hook had set
  // are gone unless the bundle sets them too. The read-only roots, by contrast, are added to.
  policy.CommandEnvironment = bundle->CommandEnvironment;
  return {};
}

// Runs the agent under a context limited by RuntimeTimeout, while heartbeats, store probes and the
// final report use the caller's ctx. The time limit can therefore end the agent without also
// cutting off the reporting of that end.
base::Result<> Broker::superviseRuntime(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                        const state::Repository& repository,
                                        const interfaces::WorktreeSnapshot& snapshot,
                                        interfaces::RuntimeLaunchRequest request) {
  // Copied before the request is moved into the task, because the value is needed again after the
  // run to forget it as a secret. wipeToken covers this copy on the way out.
  std::string agentToken = request.AgentToken;
  base::secrets::WipeOnExit wipeToken{&agentToken};
  interfaces::RuntimeTask task(*parts_.runtime, parts_.time->withTimeout(ctx, parts_.config.RuntimeTimeout),
                               std::move(request));
  const auto end = interfaces::supervise(
      task,
      {.interval = base::saturatingSecondsOr(assignment.timings.heartbeat_interval_seconds, kDefaultRuntimeHeartbeat),
       .grace = base::saturatingSecondsOr(assignment.timings.lease_timeout_seconds, kDefaultHeartbeatGrace),
       .time = *parts_.time,
       .heartbeat = [&]() -> base::Result<> {
         // The control plane is told first; if that fails, the store is not probed in this beat
         // and the heartbeat's own error is what supervise sees.
         TRY(sendExecutionHeartbeat(ctx, state::kPhaseRunning, assignment, snapshot.HeadOID));
         // A store that refuses writes (its file system filled, as an
         // agent may fill it) fails the beat: within the grace a
         // passing fault is outlasted, past it the run is ended.
         if (auto writable = parts_.store->probeWrite(ctx); !writable) {
           return base::fail(newDiagnostic(interfaces::kStateUnwritableCode, "the runner state store refuses writes",
                                           writable.error()));
         }
         return {};
       },
       .leaseLost = executionLeaseLost,
       .deferred = [&](const base::Error& err) { logHeartbeatDeferred(err, assignment); }});
  // The result is held in a local rather than returned directly, so that the report is finished
  // before the token may be forgotten.
  auto ended = endRuntime(ctx, task, end, assignment, repository, snapshot);
  // Its report is built and sent or queued, redacted: once no command of
  // the run can still print it, the token need not be remembered.
  if (task.outcome().SessionStopped) base::secrets::forget(agentToken);
  return ended;
}

// Turns the end of supervision, the runtime's outcome and the state of both contexts into one
// action, then carries it out. Complete goes on to finalisation, Drop gives up the assignment, and
// Fail leaves the switch for one of two failure routes, depending on whether Git may still be used
// in the worktree.
base::Result<> Broker::endRuntime(const base::Context& ctx, interfaces::RuntimeTask& task,
                                  const interfaces::SupervisionEnd& end, const runnerprotocol::Assignment& assignment,
                                  const state::Repository& repository, const interfaces::WorktreeSnapshot& snapshot) {
  const interfaces::RuntimeLaunchOutcome outcome = task.outcome();
  // Both contexts are passed because they can end separately: the run context carries the time
  // limit, ctx does not.
  const interfaces::RunEndReport report = interfaces::reportRunEnd(end, outcome, {task.runContext().err(), ctx.done()});
  switch (report.action) {
    case interfaces::RunEndAction::Complete: return completeRuntime(ctx, outcome, assignment, repository, snapshot);
    case interfaces::RunEndAction::Drop:
      // No failure is reported through fail on this route. The caller gets the report's error, or
      // the error of the drop itself if that did not succeed.
      TRY(dropLostAssignment(ctx, assignment.runner_execution_uuid, *report.error, report.rowCode));
      return base::fail(*report.error);
    case interfaces::RunEndAction::Fail: break;
  }
  // Its commands may still run in the worktree, which stays isolated and
  // masked, or its link is set aside still or forged: no Git of the
  // runner's own follows (the manager's re-verification would move the
  // link back), and the row's last error keeps the clean-ups away.
  if (report.end == interfaces::RunEnd::ProcessesMayLive || report.end == interfaces::RunEnd::GitLinkNotRestored) {
    return fail(ctx, snapshot.HeadOID, *report.error, assignment);
  }
  // The stop reason counts only if the runtime finished or its child ended. Say the runner ended
  // the agent, ChildEnded is false and StopReason holds kStepBudgetExhausted: an empty text is
  // passed on, and failRuntimeStopped reports the supervision error instead of an exhausted step
  // budget.
  const bool childsOwn = end.reason == interfaces::SupervisionEnd::Reason::Finished || outcome.ChildEnded;
  return failRuntimeStopped(ctx, *report.error, childsOwn ? outcome.Result.StopReason : "", assignment, repository,
                            snapshot);
}

// Stores the validation evidence first, then provisions the worktree again and finalises with that
// fresh snapshot. The snapshot passed in dates from before the agent ran, so its HeadOID serves
// only the failure paths here.
base::Result<> Broker::completeRuntime(const base::Context& ctx, const interfaces::RuntimeLaunchOutcome& outcome,
                                       const runnerprotocol::Assignment& assignment,
                                       const state::Repository& repository,
                                       const interfaces::WorktreeSnapshot& snapshot) {
  const std::string& execution = assignment.runner_execution_uuid;
  const auto& evidence = outcome.Result.ValidationEvidence;
  auto saveEvidence = [&] { return parts_.store->saveValidationEvidence(ctx, execution, evidence); };
  // More evidence than the catalog allows is the run's own fault; a store
  // error is no verdict on a run that succeeded, and is retried as
  // finalisation's are.
  if (evidence.size() > state::kMaxValidationEvidence) {
    // Called once, without retries, to obtain the store's own error for the report. This relies on
    // the store refusing the same kMaxValidationEvidence bound, since error() is read without a
    // check. A list of exactly that size is not refused here and takes the retried path below.
    return failRuntimeStopped(ctx, saveEvidence().error(), "", assignment, repository, snapshot);
  }
  TRY(retryFinalize(ctx, snapshot.HeadOID, saveEvidence, assignment));
  // The agent may have moved HEAD or left changes, so finalisation needs the worktree's present
  // state.
  auto fresh = parts_.worktrees->Provision(ctx, repository, assignment);
  if (!fresh) return fail(ctx, snapshot.HeadOID, fresh.error(), assignment);
  return finalizeRuntimeBounded(ctx, outcome.Result.StopReason, assignment, *fresh);
}

// Handed to supervise as its deferred callback; it writes a log line and changes nothing about the
// run.
void Broker::logHeartbeatDeferred(const base::Error& err, const runnerprotocol::Assignment& assignment) {
  logging::logf(Level::Warn, "execution heartbeat deferred, agent still running (execution=%s): %s",
                assignment.runner_execution_uuid, DiagnosticDetail(err));
}

// The common failure path for a run whose worktree may be inspected: take a fresh snapshot, queue
// a last Git observation, try to capture an artifact, then report through fail. The two middle
// steps only log their errors, so neither can replace or hold up the report.
base::Result<> Broker::failRuntimeStopped(const base::Context& ctx, const base::Error& err,
                                          const std::string& stopReason, const runnerprotocol::Assignment& assignment,
                                          const state::Repository& repository,
                                          const interfaces::WorktreeSnapshot& snapshot) {
  auto fresh = parts_.worktrees->Provision(ctx, repository, assignment);
  // Without a fresh snapshot the remaining steps have nothing to work on, so the run is failed
  // with the inspection error and the HEAD known before the runtime started.
  if (!fresh) {
    return fail(ctx, snapshot.HeadOID,
                newDiagnostic("runtime_final_inspection_failed",
                              "Git state could not be verified after agent runtime termination", fresh.error()),
                assignment);
  }
  const std::string& execution = assignment.runner_execution_uuid;
  // The final observation is worth having, the report is not to be missed:
  // a store that refuses the first still gets the second, or holds it.
  auto observed = [&]() -> base::Result<> {
    // With no or one observation stored, another is queued; with two or more, this step is done
    // already. The TRY returns from the immediately called lambda, not from the method, so a store
    // error ends up in observed and the report still follows.
    if (TRY(parts_.store->observationCount(ctx, execution)) >= 2) return {};
    return queueObservation(ctx, assignment, *fresh,
                            headContainsBase(ctx, fresh->Path, assignment.base_oid, fresh->HeadOID));
  }();
  if (!observed) {
    logging::logf(Level::Warn, "runner final Git observation skipped (execution=%s): %s", execution,
                  DiagnosticDetail(observed.error()));
  }
  captureFailedRuntimeArtifact(ctx, assignment, *fresh);
  // The step budget error replaces err only when uncommitted changes remain. With the same stop
  // reason and a clean worktree, the caller's err is reported.
  if (isSoftwareDevelopment(assignment) && fresh->Dirty && stopReason == kStepBudgetExhausted) {
    return fail(ctx, fresh->HeadOID, newDiagnostic(std::string(kStepBudgetExhausted), kStepBudgetExhaustedSummary),
                assignment);
  }
  return fail(ctx, fresh->HeadOID, err, assignment);
}

// Keeps the commits of a failed run where there are some to keep. It returns nothing, so the
// failure reported afterwards is the same whether the capture worked or not.
void Broker::captureFailedRuntimeArtifact(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                                          const interfaces::WorktreeSnapshot& snapshot) {
  if (!parts_.artifacts || !isSoftwareDevelopment(assignment)) return;
  // Passes only a clean worktree whose HEAD differs from the base. The comparison ignores ASCII
  // case: HEAD "ABC1" over base "abc1" counts as no new commit, and nothing is captured.
  if (snapshot.Dirty || snapshot.HeadOID.empty() || base::equalFoldASCII(snapshot.HeadOID, assignment.base_oid)) {
    return;
  }
  if (auto captured = parts_.artifacts->Capture(ctx, assignment, snapshot); !captured) {
    logging::logf(Level::Warn, "coding artifact capture after failed runtime skipped (execution=%s head=%s): %s",
                  assignment.runner_execution_uuid, snapshot.HeadOID, DiagnosticDetail(captured.error()));
  }
}

}  // namespace runner::broker
