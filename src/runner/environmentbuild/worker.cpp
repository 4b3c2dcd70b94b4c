/*
 * Polls the control plane for an environment build and carries a claimed one through preparing,
 * publishing and verifying. RunOnce claims a build and then cleans up whatever the outcome; Serve
 * repeats it until the context ends. Each phase opens with a heartbeat through advance, whose
 * answer replaces the build used by the calls that follow, and a background keeper renews the
 * lease during materialization and verification. Build failures up to the last heartbeat are
 * reported to the control plane through recordFailure, which turns an error's code into a fixed
 * reason and flags.
 */
#include "runner/environmentbuild/worker.h"

#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/patterns.h"

namespace runner::environmentbuild {
namespace {

using runnerprotocol::EnvironmentBuild;
using namespace std::chrono_literals;

constexpr auto kFailureReportTimeout = 20s;

// Heartbeats one phase's lease in the background; a refused heartbeat
// cancels the phase's context and is kept as lease_expired.
class LeaseKeeper {
 public:
  LeaseKeeper(const base::Context& parent, std::chrono::nanoseconds interval,
              std::function<base::Result<>(const base::Context&)> heartbeat)
      : ctx_(base::Context::withCancel(parent)) {
    // Started in the body, once mu_ and err_ exist, because the thread uses both although they are
    // declared after thread_. The first beat comes one interval after construction, so the caller
    // has to renew the lease just before creating a keeper.
    thread_ = std::thread([this, interval, heartbeat = std::move(heartbeat)] {
      for (;;) {
        if (!ctx_.sleep(interval)) return;
        if (auto beat = heartbeat(ctx_); !beat) {
          if (ctx_.done()) return;  // cut short by Stop: not a lost lease
          std::lock_guard lock(mu_);
          // The thread leaves after the first refusal, so err_ is written at most once. Cancelling
          // ctx_ then tells the phase's work, which runs on context(), to give up.
          err_ = newDiagnostic("lease_expired", "environment build heartbeat failed", beat.error());
          ctx_.cancel();
          return;
        }
      }
    });
  }
  // Covers a scope left without an explicit stop: destroying a std::thread that is still joinable
  // would terminate the process.
  ~LeaseKeeper() { (void)stop(); }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  const base::Context& context() const { return ctx_; }

  // Joins before reading err_, so a beat in flight has finished and its result is settled; the
  // call waits for that beat to return. A second call, such as the destructor's, finds nothing to
  // join and gives the same answer.
  std::optional<base::Error> stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  base::Context ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// Each row sets exactly one of the two flags, and its key repeats the code inside it. A new
// diagnostic code needs a row here, or it is reported as internal_error.
const std::map<std::string, EnvironmentFailure>& failureTable() {
  static const std::map<std::string, EnvironmentFailure> table = {
      {"build_failed", {"build_failed", "Environment build contract could not be materialized", false, true}},
      {"lease_expired", {"lease_expired", "Environment build lease expired before completion", true, false}},
      {"publication_failed", {"publication_failed", "Environment publication could not be confirmed", true, false}},
      {"builder_unavailable",
       {"builder_unavailable", "Trusted build daemon became unavailable during the build", true, false}},
      {"verification_failed",
       {"verification_failed", "Provider-blind environment verification failed", false, true}},
      {"registry_unavailable",
       {"registry_unavailable", "Environment image registry is temporarily unavailable", true, false}},
      {"git_source_unavailable",
       {"git_source_unavailable", "Exact repository source is temporarily unavailable", true, false}},
      {"reproducibility_mismatch",
       {"reproducibility_mismatch", "Two isolated builds produced different immutable identities", false, true}},
      {"dependency_resolution_failed",
       {"dependency_resolution_failed", "Locked dependencies could not be resolved exactly", false, true}},
      {"evidence_storage_unavailable",
       {"evidence_storage_unavailable", "Customer evidence storage is temporarily unavailable", true, false}},
      {"package_authority_unavailable",
       {"package_authority_unavailable", "Required package read authority is unavailable", false, true}},
  };
  return table;
}

}  // namespace

// The error's own message is not used: the control plane receives the fixed reason chosen here. A
// code without a row gets the same flags as the temporary failures in the table.
EnvironmentFailure environmentFailure(const base::Error& err) {
  const auto& table = failureTable();
  auto it = table.find(diagnosticCode(err));
  if (it != table.end()) return it->second;
  return {"internal_error", "Trusted environment builder failed internally", true, false};
}

// The lock digest at the top level is the first run's, or an empty string when there are no runs;
// the runs themselves follow under their own key. The encoded text is what publishAndVerify
// uploads before it asks the control plane to publish.
base::Result<std::string> environmentBuildEvidence(const EnvironmentBuild& build,
                                                   const EnvironmentMaterialization& materialization) {
  base::json::Value doc = base::json::Value::object();
  doc["schema"] = "runner-environment-build-evidence-v1";
  doc["environment_build_uuid"] = build.environment_build_uuid;
  doc["request_digest"] = build.request_digest;
  doc["source_oid"] = build.source_oid;
  doc["repository_profile_source_digest"] = build.repository_profile_source_digest;
  doc["base_image_digest"] = build.base_image_digest;
  doc["base_runtime_manifest_digest"] = build.base_runtime_manifest_digest;
  doc["agent_runner_digest"] = build.agent_runner_digest;
  doc["dependency_lock_digest"] =
      materialization.runs.empty() ? "" : materialization.runs.front().dependency_lock_digest;
  doc["toolchain_image_digests"] = base::json::toValue(materialization.toolchain_image_digests);
  doc["runs"] = base::json::toValue(materialization.runs);
  return base::json::encode(doc, {.escaping = base::json::Escaping::Canonical});
}

base::Result<std::unique_ptr<EnvironmentBuildWorker>> EnvironmentBuildWorker::create(
    std::shared_ptr<controlplane::EnvironmentBuildControlPlane> control,
    std::shared_ptr<EnvironmentBuildSourceAcquirer> sources, std::shared_ptr<EnvironmentBuildMaterializer> materializer,
    std::shared_ptr<EnvironmentEvidenceTransport> evidence, EnvironmentBuildWorkerConfig config) {
  if (!control || !sources || !materializer || !evidence ||
      !runnerprotocol::kSafeOpaqueIdentifierPattern.matches(config.RunnerGroupUUID)) {
    return base::fail("environment build worker dependencies are incomplete");
  }
  if (config.LeaseSeconds == 0) config.LeaseSeconds = 300;
  if (config.LeaseSeconds < 60 || config.LeaseSeconds > 1800) {
    return base::fail("environment build worker lease duration is invalid");
  }
  const std::chrono::nanoseconds lease = std::chrono::seconds(config.LeaseSeconds);
  // Zero asks for a default. A 300 second lease gives a 100 second interval, inside the accepted
  // range from 5 up to but not including 150. The default fits each allowed lease: the shortest,
  // 60 seconds, gives 20 with a limit of 30.
  if (config.HeartbeatInterval == 0ns) config.HeartbeatInterval = lease / 3;
  if (config.HeartbeatInterval < 5s || config.HeartbeatInterval >= lease / 2) {
    return base::fail("environment build worker heartbeat interval is invalid");
  }
  if (config.ClaimInterval == 0ns) config.ClaimInterval = 5s;
  if (config.ClaimInterval < 1s || config.ClaimInterval > 60s) {
    return base::fail("environment build worker claim interval is invalid");
  }
  std::unique_ptr<EnvironmentBuildWorker> worker(new EnvironmentBuildWorker());
  worker->control_ = std::move(control);
  worker->sources_ = std::move(sources);
  worker->materializer_ = std::move(materializer);
  worker->evidence_ = std::move(evidence);
  worker->config_ = std::move(config);
  return worker;
}

base::Error EnvironmentBuildWorker::Serve(const base::Context& ctx) {
  for (;;) {
    const Attempt attempt = RunOnce(ctx);
    // An attempt cut short by the loop's own end is not logged as a failure; the caller gets the
    // context's error instead.
    if (attempt.error && ctx.done()) return *ctx.err();
    if (attempt.error) {
      const auto failure = environmentFailure(*attempt.error);
      logging::logf(logging::Level::Warn, "environment builder iteration failed code=%s reason=%s cause=%s",
                    failure.Code, failure.Reason, loggableDiagnosticCause(attempt.error));
    }
    // A finished build is followed at once by another claim. An idle or failed attempt waits for
    // ClaimInterval, which keeps a persistent failure from turning into a tight loop.
    if (!attempt.error && attempt.processed) continue;
    if (!ctx.sleep(config_.ClaimInterval)) return *ctx.err();
  }
}

EnvironmentBuildWorker::Attempt EnvironmentBuildWorker::RunOnce(const base::Context& ctx) {
  auto identity = control_->Whoami(ctx);
  if (!identity) return {false, identity.error()};
  const std::string builder = identity->UserUUID;
  auto claimed = control_->ClaimEnvironmentBuild(ctx, {.runner_group_uuid = config_.RunnerGroupUUID,
                                                       .builder_uuid = builder,
                                                       .lease_seconds = config_.LeaseSeconds});
  if (!claimed) return {false, claimed.error()};
  if (!claimed->claimable) return {false, std::nullopt};
  std::optional<base::Error> err;
  // The error is held rather than returned, so both cleanups below run even after a failed build.
  // Cleanup is given no context, and a cancelled loop does not skip it.
  if (auto processed = process(ctx, builder, *claimed); !processed) err = processed.error();
  if (auto* cleaner = dynamic_cast<EnvironmentBuildMaterializationCleaner*>(materializer_.get())) {
    // The first error wins: a cleanup failure is kept only when nothing failed earlier. By now
    // process has finished, so a cleanup failure goes to Serve but not to FailEnvironmentBuild.
    if (auto cleaned = cleaner->Cleanup(*claimed); !cleaned && !err) {
      err = newDiagnostic("internal_error", "environment materialization cleanup failed", cleaned.error());
    }
  }
  if (auto cleaned = sources_->Cleanup(*claimed); !cleaned && !err) {
    err = newDiagnostic("internal_error", "environment source cleanup failed", cleaned.error());
  }
  return {true, err};
}

base::Result<EnvironmentBuild> EnvironmentBuildWorker::advance(const base::Context& ctx, const std::string& builder,
                                                               std::string_view phase, const EnvironmentBuild& build) {
  // One call both names the phase and asks for a lease of LeaseSeconds, so it serves to enter a
  // phase and to keep it alive. An answer that describes a different request counts as a lost
  // lease.
  auto answer = TRY(control_->HeartbeatEnvironmentBuild(ctx, {.environment_build_uuid = build.environment_build_uuid,
                                                              .builder_uuid = builder,
                                                              .lease_uuid = build.lease_uuid,
                                                              .phase = std::string(phase),
                                                              .lease_seconds = config_.LeaseSeconds}));
  if (auto same = build.ValidateSameRequest(answer); !same) {
    return base::fail(newDiagnostic("lease_expired", "environment heartbeat changed the immutable request", same.error()));
  }
  return answer;
}

base::Error EnvironmentBuildWorker::recordFailure(const std::string& builder, const EnvironmentBuild& build,
                                                  base::Error err) {
  const auto failure = environmentFailure(err);
  // The report still goes out while the loop's context is being cancelled.
  const auto ctx = base::Context::withTimeout(base::Context::background(), kFailureReportTimeout);
  auto reported = control_->FailEnvironmentBuild(ctx, {.environment_build_uuid = build.environment_build_uuid,
                                                       .builder_uuid = builder,
                                                       .lease_uuid = build.lease_uuid,
                                                       .failure_code = failure.Code,
                                                       .failure_reason = failure.Reason,
                                                       .retryable = failure.Retryable,
                                                       .blocked = failure.Blocked});
  // The original error stays in the result when the report fails too, so the caller still learns
  // what stopped the build.
  if (!reported) return base::joinErrors(err, reported.error());
  return err;
}

base::Result<> EnvironmentBuildWorker::process(const base::Context& ctx, const std::string& builder,
                                               const EnvironmentBuild& claimed) {
  auto preparing = advance(ctx, builder, "preparing", claimed);
  if (!preparing) return base::fail(recordFailure(builder, claimed, preparing.error()));
  // Later calls work from the heartbeat's answer, not from the claim. The keeper's lambda captures
  // it by value, so its thread has a copy of its own.
  const EnvironmentBuild build = *preparing;
  std::optional<EnvironmentMaterialization> materialization;
  std::optional<base::Error> stepError;
  std::optional<base::Error> keeperError;
  {
    LeaseKeeper keeper(ctx, config_.HeartbeatInterval, [this, builder, build](const base::Context& kctx) -> base::Result<> {
      TRY(advance(kctx, builder, "preparing", build));
      return {};
    });
    // Run as a lambda called on the spot so that TRY leaves only the steps, not process: the
    // keeper is still stopped and the failure recorded below. The order matters, since
    // provisioning needs the path that Acquire returned and the materializer takes the same source
    // afterwards.
    auto steps = [&]() -> base::Result<EnvironmentMaterialization> {
      const auto source = TRY(sources_->Acquire(keeper.context(), build));
      // create does not set packages_; while it is unset, this step is skipped.
      if (packages_) TRY(packages_->ProvisionPackages(keeper.context(), source.Path));
      auto made = TRY(materializer_->MaterializeEnvironment(keeper.context(), build, source));
      TRY(made.validate(build));
      return made;
    }();
    keeperError = keeper.stop();
    if (steps) {
      materialization = std::move(*steps);
    } else {
      stepError = steps.error();
    }
  }
  // The keeper's error goes first: losing the lease cancels the context the steps run on, so a
  // step error may be only its consequence. A lost lease also discards a materialization that
  // succeeded.
  if (keeperError) return base::fail(recordFailure(builder, build, *keeperError));
  if (stepError) return base::fail(recordFailure(builder, build, *stepError));
  return publishAndVerify(ctx, builder, build, *materialization);
}

// Takes build by value because each accepted answer replaces it, so that later calls carry the
// latest lease_uuid.
base::Result<> EnvironmentBuildWorker::publishAndVerify(const base::Context& ctx, const std::string& builder,
                                                        EnvironmentBuild build,
                                                        const EnvironmentMaterialization& materialization) {
  auto publishing = advance(ctx, builder, "publishing", build);
  if (!publishing) return base::fail(recordFailure(builder, build, publishing.error()));
  build = *publishing;
  auto document = environmentBuildEvidence(build, materialization);
  if (!document) return base::fail(recordFailure(builder, build, document.error()));
  // No keeper runs during the upload and the publish call; the heartbeat that opened this phase
  // has to last through both. The upload comes first because publishing needs its object id and
  // hash.
  auto upload = evidence_->UploadEnvironmentEvidence(ctx, build, *document);
  if (!upload) {
    return base::fail(recordFailure(
        builder, build,
        newDiagnostic("evidence_storage_unavailable", "environment evidence could not be stored", upload.error())));
  }
  // Both indexes need a materialization with at least two runs. The digests of the two go out side
  // by side, for images, runtime manifests, dependency bundles and locks.
  const auto& first = materialization.runs[0];
  const auto& second = materialization.runs[1];
  auto published = control_->PublishEnvironmentBuild(
      ctx, {.environment_build_uuid = build.environment_build_uuid,
            .builder_uuid = builder,
            .lease_uuid = build.lease_uuid,
            .first_image_digest = first.image_digest,
            .second_image_digest = second.image_digest,
            .first_runtime_manifest_digest = first.runtime_manifest_digest,
            .second_runtime_manifest_digest = second.runtime_manifest_digest,
            .first_dependency_bundle_digest = first.dependency_bundle_digest,
            .second_dependency_bundle_digest = second.dependency_bundle_digest,
            .first_dependency_lock_digest = first.dependency_lock_digest,
            .second_dependency_lock_digest = second.dependency_lock_digest,
            .evidence_storage_object_uuid = upload->StorageObjectUUID,
            .evidence_object_sha256 = upload->SHA256});
  if (!published) return base::fail(recordFailure(builder, build, published.error()));
  // An answer for a different request is treated as a failed publication before it can replace
  // build.
  if (auto same = build.ValidateSameRequest(*published); !same) {
    return base::fail(recordFailure(
        builder, build,
        newDiagnostic("publication_failed", "environment publication changed the immutable request", same.error())));
  }
  build = *published;
  auto verifying = advance(ctx, builder, "verifying", build);
  if (!verifying) return base::fail(recordFailure(builder, build, verifying.error()));
  build = *verifying;
  // Starts as a placeholder error because the result has to outlive the keeper's scope; the call
  // inside overwrites it.
  base::Result<EnvironmentVerification> verification = base::fail("not verified");
  std::optional<base::Error> keeperError;
  {
    LeaseKeeper keeper(ctx, config_.HeartbeatInterval, [this, builder, build](const base::Context& kctx) -> base::Result<> {
      TRY(advance(kctx, builder, "verifying", build));
      return {};
    });
    verification = materializer_->VerifyEnvironment(keeper.context(), build, materialization);
    keeperError = keeper.stop();
  }
  if (keeperError) return base::fail(recordFailure(builder, build, *keeperError));
  if (!verification) return base::fail(recordFailure(builder, build, verification.error()));
  if (auto valid = verification->validate(); !valid) return base::fail(recordFailure(builder, build, valid.error()));
  // The keeper has stopped, so one more heartbeat renews the lease and confirms the request before
  // the final call.
  auto last = advance(ctx, builder, "verifying", build);
  if (!last) return base::fail(recordFailure(builder, build, last.error()));
  build = *last;
  const auto& v = *verification;
  // The observed digests are those of the first run, while the flags, the count and the
  // verification digest come from VerifyEnvironment. Errors from here on return straight to the
  // caller, without recordFailure.
  auto ready = TRY(control_->VerifyEnvironmentBuild(ctx, {.environment_build_uuid = build.environment_build_uuid,
                                                          .builder_uuid = builder,
                                                          .lease_uuid = build.lease_uuid,
                                                          .observed_image_digest = first.image_digest,
                                                          .observed_runtime_manifest_digest =
                                                              first.runtime_manifest_digest,
                                                          .observed_dependency_bundle_digest =
                                                              first.dependency_bundle_digest,
                                                          .verification_digest = v.VerificationDigest,
                                                          .network_mode = v.NetworkMode,
                                                          .authority_material_count = v.AuthorityMaterialCount,
                                                          .source_present = v.SourcePresent,
                                                          .git_metadata_present = v.GitMetadataPresent,
                                                          .image_read_only = v.ImageReadOnly,
                                                          .image_runs_as_nonroot = v.ImageRunsAsNonroot,
                                                          .capabilities_dropped = v.CapabilitiesDropped,
                                                          .probe_passed = v.ProbePassed}));
  if (auto same = build.ValidateSameRequest(ready); !same) {
    return base::fail(
        newDiagnostic("verification_failed", "environment verification changed the immutable request", same.error()));
  }
  return {};
}

}  // namespace runner::environmentbuild
