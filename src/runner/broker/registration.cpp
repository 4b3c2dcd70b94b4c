// Start-up of the broker: who the credential is, registration or
// resumption of the instance, executor-key rotation after a terminal
// refusal, and binding of the identities the workers act under.
#include <algorithm>
#include <optional>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/diagnostics.h"
#include "runner/executor_identity.h"
#include "runner/interfaces/runtime_task.h"
#include "runner/patterns.h"
#include "runner/state/store_retry.h"
#include "runnerprotocol/outside_text.h"
#include "runnerprotocol/patterns.h"

namespace runner::broker {

namespace {

base::Error groupMismatch() {
  return newDiagnostic("registration_group_mismatch", "registration returned another runner group");
}

base::Error missingControlToken() {
  return newDiagnostic("registration_contract_mismatch", "runner registration returned no control token");
}

// The longest cause the operator's line carries; a server's answer body
// may be far longer.
constexpr size_t kMaxShownCause = 512;

// The coded error with its direct cause added to its text, for the
// operator's "Error:" line: an unreachable or mistyped control plane
// (the request's URL without user information) is then told from a
// refused key. Code, summary and chain are kept.
base::Error withShownCause(const base::Error& err) {
  if (err.causes().empty()) return err;
  // One byte past the bound tells a cut text, cut again after redaction.
  const std::string cause = runnerprotocol::outsideText(
      err.causes().front().text(), {.bound = kMaxShownCause + 1, .sink = runnerprotocol::Sink::Log});
  std::string shown(base::cutAtCharBoundary(cause, kMaxShownCause));
  if (shown.size() < cause.size()) shown += "...";
  return base::Error::wrap(err.text() + ": " + shown, {err});
}

// What leaves the runner is redacted; an empty text stays empty.
std::string redactedOrEmpty(const std::string& text) { return text.empty() ? text : RedactDiagnostic(text); }

}  // namespace

bool terminalInstanceRefused(const base::Error& err) {
  return kTerminalInstancePattern.matches(err.text());
}

base::Result<> Broker::Initialize(const base::Context& ctx) {
  auto whoami = parts_.control->Whoami(ctx);
  if (!whoami) {
    logging::logf(logging::Level::Debug, "runner identity lookup failed: %s", DiagnosticDetail(whoami.error()));
    return base::fail(withShownCause(whoami.error()));
  }
  const controlplane::Identity identity = std::move(*whoami);
  state::RunnerMeta stored = TRY(parts_.store->meta(ctx));
  parts_.config.ExecutorKey =
      TRY(settleExecutorKeyRotation(parts_.config.ExecutorIdentityDir, parts_.config.ExecutorKey, stored.ExecutorKey));
  if (!stored.ExecutorKey.empty() && stored.ExecutorKey != parts_.config.ExecutorKey) {
    return base::fail(newDiagnostic("executor_key_mismatch", "runner state belongs to another executor identity"));
  }

  auto reply = TRY(registerInstance(ctx, stored));
  if (reply.runner_group_uuid != parts_.config.RunnerGroupUUID) return base::fail(groupMismatch());
  std::string token = reply.control_token.empty() ? stored.ControlToken : reply.control_token;
  if (token.empty()) return base::fail(missingControlToken());

  // A drain this runner recorded itself (or one without a reason) is undone
  // at start; a drain with any other recorded reason stays in force.
  const bool ownDrain = stored.DrainReason.empty() || stored.DrainReason == kLocalShutdownReason;
  // The last stop's drain request may still be on its way to the control
  // plane, which then drains this serve after its registration.
  ownDrainMayLand_ = !reply.drain && stored.DrainRequested && ownDrain;
  if (reply.drain && ownDrain) {
    auto resumed = TRY(parts_.control->Resume(ctx, {reply.runner_instance_uuid, token}));
    if (!resumed.control_token.empty()) token = resumed.control_token;
    reply = std::move(resumed);
  }
  reply.control_token = token;

  TRY(bindRegistration(ctx, identity, stored, reply));
  return recoverAssignments(ctx);
}

runnerprotocol::InstanceRegisterInput Broker::registerInput(const std::string& controlToken) const {
  const BrokerConfig& config = parts_.config;
  return {.runner_group_uuid = config.RunnerGroupUUID,
          .executor_key = config.ExecutorKey,
          .control_token = controlToken,
          .protocol_version = std::string(runnerprotocol::kProtocolVersion),
          .software_version = config.SoftwareVersion,
          .capabilities = config.Capabilities,
          .max_concurrency = config.MaxConcurrency};
}

base::Result<runnerprotocol::InstanceRegisterOutput> Broker::registerInstance(const base::Context& ctx,
                                                                              state::RunnerMeta& stored) {
  auto reply = parts_.control->Register(ctx, registerInput(stored.ControlToken));
  if (reply || !terminalInstanceRefused(reply.error())) return reply;

  logging::logf(logging::Level::Warn, "runner instance refused as terminal; taking a fresh executor identity: %s",
                DiagnosticDetail(reply.error()));
  TRY(rotateExecutorKey(ctx, stored));
  return parts_.control->Register(ctx, registerInput(""));
}

// The identity file changes only through a staged sibling that is committed
// after the row took the new key, so a stop at any point leaves a state the
// next start can settle (see settleExecutorKeyRotation).
base::Result<> Broker::rotateExecutorKey(const base::Context& ctx, state::RunnerMeta& stored) {
  if (executorIdentityIsPinned()) {
    return base::fail(
        newDiagnostic("runner_instance_terminal", "runner instance is terminal and its identity is pinned by the platform"));
  }
  const std::string newKey = TRY(randomUUID());
  if (newKey.size() > kMaxSuppliedExecutorKeyBytes || !runnerprotocol::kSafeOpaqueIdentifierPattern.matches(newKey)) {
    return base::fail(newDiagnostic("executor_key_rotation_failed", "runner could not mint a replacement executor key"));
  }

  const std::string& dir = parts_.config.ExecutorIdentityDir;
  const bool staged = TRY(stageExecutorKey(dir, parts_.config.ExecutorKey, newKey));
  state::RunnerMeta rotated = stored;
  rotated.ExecutorKey = newKey;
  rotated.ControlToken.clear();
  if (auto saved = parts_.store->saveMeta(ctx, rotated); !saved) {
    if (staged) (void)discardStagedExecutorKey(dir);
    return saved;
  }
  if (staged) {
    if (auto committed = commitExecutorKey(dir); !committed) {
      // The row holds the new key and the sibling too: the next start
      // finishes the replacement.
      logging::logf(logging::Level::Warn, "runner executor identity file not yet replaced: %s",
                    DiagnosticDetail(committed.error()));
    }
  }

  stored = std::move(rotated);
  parts_.config.ExecutorKey = newKey;
  return {};
}

base::Result<> Broker::recoverTerminalInstance(const base::Context& ctx) {
  state::RunnerMeta stored = TRY(parts_.store->meta(ctx));
  TRY(rotateExecutorKey(ctx, stored));
  auto reply = TRY(parts_.control->Register(ctx, registerInput("")));
  if (reply.runner_group_uuid != parts_.config.RunnerGroupUUID) return base::fail(groupMismatch());
  if (reply.control_token.empty()) return base::fail(missingControlToken());

  // A new instance that the control plane does not drain does not end a
  // local drain.
  const bool wasDraining = isDraining();
  TRY(bindRegistration(ctx, identity_, stored, reply));
  if (wasDraining) setDraining(true);
  return {};
}

base::Result<> Broker::bindRegistration(const base::Context& ctx, const controlplane::Identity& identity, const state::RunnerMeta& stored,
                                        const runnerprotocol::InstanceRegisterOutput& reply) {
  identity_ = identity;
  instance_ = reply;
  controlToken_ = reply.control_token;

  const std::string brokerIdentity = identity.AgentUUID.empty() ? reply.runner_instance_uuid : identity.AgentUUID;
  TRY(bindWorkers(brokerIdentity, reply.runner_instance_uuid, reply.control_token));
  setDraining(reply.drain);

  state::RunnerMeta row;
  row.ExecutorKey = parts_.config.ExecutorKey;
  row.OrganizationUUID = identity.OrganizationUUID;
  row.RunnerGroupUUID = parts_.config.RunnerGroupUUID;
  row.RunnerInstanceUUID = reply.runner_instance_uuid;
  row.DrainRequested = reply.drain;
  row.DrainReason = reply.drain ? stored.DrainReason : "";
  row.ControlToken = reply.control_token;
  // Another process holding the write lock past the busy timeout, or a
  // passing fault, is outlasted as a run's store steps outlast it: the
  // instance is registered already, and only a store that stays refusing
  // ends the start.
  return state::retryWithin(
             ctx, *parts_.time,
             {.delay = kStoreRetryDelay, .maxDelay = kStoreRetryMaxDelay, .budget = kDefaultHeartbeatGrace},
             [&] { return parts_.store->saveMeta(ctx, row); },
             {.deferred =
                  [](const base::Error& err, base::Duration delay) {
                    logging::logf(logging::Level::Warn, "runner identity not stored yet, retrying in %s: %s",
                                  base::formatDuration(delay), DiagnosticDetail(err));
                  }})
      .result;
}

base::Result<> Broker::bindWorkers(const std::string& brokerIdentity, const std::string& instanceUUID,
                                   const std::string& controlToken) {
  if (parts_.publisher) {
    if (auto bound = parts_.publisher->BindIdentity(brokerIdentity, instanceUUID); !bound) {
      return base::fail(newDiagnostic("git_delivery_identity_invalid",
                                      "trusted Git delivery could not bind its broker identities", bound.error()));
    }
  }
  if (parts_.janitor) {
    if (auto bound = parts_.janitor->BindWorkerUUID(instanceUUID); !bound) {
      return base::fail(newDiagnostic("coding_artifact_janitor_identity_invalid",
                                      "artifact janitor could not bind to the runner instance", bound.error()));
    }
  }
  if (parts_.deliveryJanitor) {
    if (auto bound = parts_.deliveryJanitor->Bind(instanceUUID, brokerIdentity, controlToken); !bound) {
      return base::fail(newDiagnostic("delivery_cleanup_janitor_authority_invalid",
                                      "local Git cleanup could not bind registered runner authority", bound.error()));
    }
  }
  return {};
}

runnerprotocol::InstanceHeartbeatInput Broker::heartbeatInput(const std::string& requestedStatus) const {
  const BrokerConfig& config = parts_.config;
  return {.runner_instance_uuid = instance_.runner_instance_uuid,
          .control_token = controlToken_,
          .protocol_version = std::string(runnerprotocol::kProtocolVersion),
          .software_version = config.SoftwareVersion,
          .capabilities = config.Capabilities,
          .max_concurrency = config.MaxConcurrency,
          .requested_status = requestedStatus,
          .last_claim_error = redactedOrEmpty(claimError()),
          .last_outbox_retired = redactedOrEmpty(outboxRetired())};
}

}  // namespace runner::broker
