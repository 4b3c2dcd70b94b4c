#include "runner/state/outbox.h"

#include <re2/re2.h>

#include <charconv>
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "logging/metrics.h"
#include "runner/diagnostics.h"
#include "runner/patterns.h"
#include "runnerprotocol/outside_text.h"

namespace runner::state {
namespace {

constexpr auto kFlushWaitSlice = std::chrono::milliseconds(50);

template <class T>
base::Result<T> decodePayload(const OutboxEvent& event) {
  return base::json::decodeLenient<T>(event.Payload);
}

// What the row keeps of a failure: it may be read by anyone who reads the
// file, so it is redacted.
std::string failureText(const base::Error& err) { return RedactDiagnostic(RedactedDiagnosticDetail(err)); }

}  // namespace

// What one delivery attempt came to: no failure (delivered), or the failure
// to count. A completion carries its decoded record for retirement.
struct Outbox::Delivery {
  std::optional<base::Error> failure;
  std::optional<runnerprotocol::ExecutionCompleteInput> completion;
};

Outbox::Outbox(OutcomeLedger& ledger, OutboxControlPlane& controlPlane, ControlTokenSource controlToken,
               OutboxIntegrationTestControlPlane* integrationTests, std::shared_ptr<const base::TimeSource> time)
    : store_(ledger.store()),
      controlPlane_(controlPlane),
      controlToken_(std::move(controlToken)),
      integrationTests_(integrationTests),
      time_(time ? std::move(time) : base::realTime()),
      created_(time_->now()),
      ledger_(ledger) {}

base::Result<> Outbox::Flush(const base::Context& ctx) { return Flush(ctx, ctx); }

base::Result<> Outbox::Flush(const base::Context& ctx, const base::Context& sending) {
  // One flush at a time, requests included, so no event is sent twice at
  // once and the order holds across the whole table.
  std::unique_lock lock(flushMu_, std::defer_lock);
  while (!lock.try_lock_for(kFlushWaitSlice)) {
    if (auto err = ctx.err()) return base::fail(*err);
  }
  const auto events = TRY(store_.pendingOutbox(ctx, kOutboxFlushBatch));
  for (const auto& event : events) {
    // Stop before sending rather than spend an attempt on a dead context.
    if (auto err = ctx.err()) return base::fail(*err);
    // Delivered already: only its acknowledgement is due.
    if (auto delivered = ledger_.delivery(event.ID)) {
      TRY(acknowledgeDelivered(sending, event, delivered->Completion));
      continue;
    }
    if (time_->now() < backoffOf(event).notBefore) {
      return base::fail(newDiagnostic("outbox_retry_backoff", "outbox event waits for its next attempt"));
    }
    auto delivery = deliver(sending, event);
    if (!delivery) {
      // Nothing was sent: the event holds the outbox without using up its
      // budget; the row says why.
      (void)store_.recordOutboxFailure(sending, event.ID, false, failureText(delivery.error()));
      return base::fail(delivery.error());
    }
    if (!delivery->failure) {
      backoff_.erase(event.ID);
      TRY(acknowledgeDelivered(sending, event, delivery->completion));
      continue;
    }
    // A lost record only delays a retirement.
    const bool counted = diagnosticCode(*delivery->failure) != "control_plane_unavailable";
    (void)store_.recordOutboxFailure(sending, event.ID, counted, failureText(*delivery->failure));
    if (outboxEventIsDeliverable(*delivery->failure, event)) {
      if (counted) spaceNextAttempt(event.ID);
      return base::fail(*delivery->failure);
    }
    backoff_.erase(event.ID);
    TRY(retire(sending, event, *delivery->failure, delivery->completion));
  }
  return {};
}

base::Result<> Outbox::acknowledgeDelivered(const base::Context& ctx, const OutboxEvent& event,
                                            const std::optional<runnerprotocol::ExecutionCompleteInput>& completion) {
  auto stored = ledger_.acknowledgeDelivery(
      ctx, {event.ID, event.RunnerExecutionUUID, event.Kind, event.IdempotencyKey, completion});
  if (stored) return {};
  // The control plane has it: sending it again would say nothing new, and
  // its failures are no reason to retire it. The ledger marked the row
  // delivered where the store takes that much; the row says why it waits.
  (void)store_.recordOutboxFailure(ctx, event.ID, false,
                                   "delivered; acknowledgement not stored: " + failureText(stored.error()));
  return stored;
}

Outbox::Backoff& Outbox::backoffOf(const OutboxEvent& event) {
  auto [it, added] = backoff_.try_emplace(event.ID);
  if (added && event.Attempts > 0) {
    // Failures of an earlier process: its back-off goes on from this start.
    base::Duration delay = kOutboxRetryDelay;
    for (int64_t i = 1; i < event.Attempts && delay < kOutboxMaxRetryDelay; ++i) delay *= 2;
    it->second.delay = std::min(delay, kOutboxMaxRetryDelay);
    // The first wait is bounded: recorded failures include those of an
    // outage, and a completion held long after a restart could outlive its
    // lease. A crash loop faster than the bound still spends no attempt.
    it->second.notBefore = created_ + std::min(it->second.delay, kOutboxRestartWaitBound);
  }
  return it->second;
}

void Outbox::spaceNextAttempt(int64_t id) {
  auto& next = backoff_[id];
  next.delay = next.delay.count() == 0 ? kOutboxRetryDelay : std::min(next.delay * 2, kOutboxMaxRetryDelay);
  next.notBefore = time_->now() + next.delay;
}

std::string Outbox::lastRetired() const {
  std::shared_lock lock(retiredMu_);
  return lastRetired_;
}

base::Result<Outbox::Delivery> Outbox::deliver(const base::Context& ctx, const OutboxEvent& event) {
  if (event.Kind == kOutboxGitObservation) return deliverObservation(ctx, event);
  if (event.Kind == kOutboxExecutionCompletion) return deliverCompletion(ctx, event);
  if (event.Kind == kOutboxIntegrationTestCompletion) return deliverIntegrationTest(ctx, event);
  // No version of this program sends it: kept waiting, it would hold every
  // later report, and with them all claiming, for good.
  return Delivery{newDiagnostic(std::string(kOutboxKindInvalid), "durable outbox contains an unsupported event kind")};
}

base::Result<Outbox::Delivery> Outbox::deliverObservation(const base::Context& ctx, const OutboxEvent& event) {
  const auto observation = TRY(decodePayload<runnerprotocol::GitObservationInput>(event));
  auto sent = controlPlane_.Observe(ctx, observation);
  if (sent) return Delivery{};
  // The control plane saw a later observation of this work (an earlier one
  // was minimized away locally): move this one after it and try once more.
  const auto expected = expectedObservationSequence(sent.error());
  if (!expected || *expected <= observation.sequence) return Delivery{sent.error()};
  auto rewritten = store_.resequenceObservation(ctx, event.ID, observation, *expected);
  if (!rewritten) return Delivery{sent.error()};
  logging::logf(logging::Level::Warn, "runner Git observation resequenced %d -> %d (execution=%s): %s",
                observation.sequence, rewritten->sequence, event.RunnerExecutionUUID, DiagnosticDetail(sent.error()));
  auto again = controlPlane_.Observe(ctx, *rewritten);
  if (again) return Delivery{};
  return Delivery{again.error()};
}

base::Result<Outbox::Delivery> Outbox::deliverCompletion(const base::Context& ctx, const OutboxEvent& event) {
  const auto completion = TRY(decodePayload<runnerprotocol::ExecutionCompleteInput>(event));
  // Durable before the request: a conflict is a repeat only when an earlier
  // send may have reached the control plane, a process kill included.
  if (!event.SendStarted) TRY(store_.markSendStarted(ctx, event.ID));
  runnerprotocol::ExecutionCompleteInput input = completion;
  input.control_token = controlToken_();
  auto sent = controlPlane_.Complete(ctx, input);
  if (!sent && diagnosticCode(sent.error()) == kExecutionAlreadyCompleted) {
    if (!event.SendStarted && event.Attempts == 0) {
      // Nothing of ours reached it before: it holds someone else's outcome,
      // and counting this report delivered would lose it unseen.
      return Delivery{newDiagnostic("control_plane_rejected",
                                    "control plane refused a first completion of the execution", sent.error()),
                      completion};
    }
    // An earlier send reached it and its answer was lost: sending again
    // would be answered the same for ever.
    logging::logf(logging::Level::Info,
                  "runner completion already held by the control plane; settled as delivered (execution=%s)",
                  event.RunnerExecutionUUID);
    return Delivery{std::nullopt, completion};
  }
  if (!sent) return Delivery{sent.error(), completion};
  return Delivery{std::nullopt, completion};
}

base::Result<Outbox::Delivery> Outbox::deliverIntegrationTest(const base::Context& ctx, const OutboxEvent& event) {
  auto input = TRY(decodePayload<runnerprotocol::IntegrationTestCompleteInput>(event));
  if (!integrationTests_) {
    return base::fail(newDiagnostic("integration_test_worker_unavailable",
                                    "durable integration test completion has no control plane"));
  }
  input.control_token = controlToken_();
  if (auto sent = integrationTests_->CompleteIntegrationTest(ctx, input); !sent) return Delivery{sent.error()};
  return Delivery{};
}

base::Result<> Outbox::retire(const base::Context& ctx, const OutboxEvent& event, const base::Error& failure,
                              const std::optional<runnerprotocol::ExecutionCompleteInput>& completion) {
  const std::string text = base::sprintf("kind=%s execution=%s attempts=%d: %s", event.Kind, event.RunnerExecutionUUID,
                                         event.Attempts + 1, DiagnosticDetail(failure));
  const bool isCompletion = event.Kind == kOutboxExecutionCompletion;
  const bool known =
      isCompletion || event.Kind == kOutboxGitObservation || event.Kind == kOutboxIntegrationTestCompletion;
  logging::logf(isCompletion || !known ? logging::Level::Error : logging::Level::Warn,
                "runner outbox event retired as undeliverable (%s)", text);
  logging::Count("runner.outbox.retired", {{"kind", event.Kind}}, 1);
  recordRetired(text);
  TRY(store_.retireOutbox(ctx, event.ID));
  if (isCompletion && completion) markCompletionRetired(ctx, event.RunnerExecutionUUID, *completion);
  return {};
}

void Outbox::markCompletionRetired(const base::Context& ctx, const std::string& executionUUID,
                                   const runnerprotocol::ExecutionCompleteInput& completion) {
  // Settled locally so that recovery does not wait for it forever.
  AssignmentUpdate update;
  update.Phase = completion.outcome.empty() ? std::string(kPhaseAbandoned) : completion.outcome;
  update.HeadOID = completion.head_oid;
  update.CleanupState = std::string(kCleanupRetained);
  update.LastErrorCode = "completion_undeliverable";
  update.TerminalAcknowledged = true;
  if (auto marked = ledger_.move(ctx, executionUUID, update); !marked) {
    logging::logf(logging::Level::Warn, "runner could not mark retired completion terminal (execution=%s): %s",
                  executionUUID, DiagnosticDetail(marked.error()));
  }
}

void Outbox::recordRetired(const std::string& text) {
  // Credentials go before the cut, which could leave a piece of one that
  // the heartbeat's redaction no longer recognises.
  std::string kept =
      runnerprotocol::outsideText(text, {.bound = kMaxRetiredTextBytes, .sink = runnerprotocol::Sink::Log});
  std::unique_lock lock(retiredMu_);
  lastRetired_ = std::move(kept);
}

std::optional<int64_t> expectedObservationSequence(const base::Error& err) {
  std::string digits;
  const auto& pattern = kObservationSequencePattern.regex();
  if (!RE2::PartialMatch(DiagnosticDetail(err), pattern, &digits) && !RE2::PartialMatch(err.text(), pattern, &digits)) {
    return std::nullopt;
  }
  int64_t sequence = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  if (ec != std::errc() || end != digits.data() + digits.size() || sequence <= 0) return std::nullopt;
  return sequence;
}

bool outboxEventIsDeliverable(const base::Error& err, const OutboxEvent& event) {
  const std::string code = diagnosticCode(err);
  if (code == "control_plane_rejected" || code == kOutboxKindInvalid) return false;
  if (code == "control_plane_unavailable") return true;
  return event.Attempts + 1 < kOutboxMaxAttempts;
}

}  // namespace runner::state
