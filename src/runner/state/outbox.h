// Delivery of the durable outbox: pending events go to the control plane
// strictly in queue order, one request each; a failure stops the flush so
// nothing overtakes it, and the next flush starts at the same event. An
// event is retired (acknowledged without delivery) at once on a refusal or at
// its 20th failed delivery, never while the control plane is unavailable;
// only failures that can retire an event count toward the 20, so an outage
// never uses up a report's budget. An event whose delivery succeeded but
// whose acknowledgement could not be stored is never sent again: the
// outcome ledger keeps it delivered, past the process, and the next
// flushes, the stop and the next start store the acknowledgement only.
// Failures that count toward retirement space the event's next attempt with
// a doubling back-off (5 s up to 5 min), so retirement takes about an hour
// of sustained failure rather than a burst of flushes. The back-off outlives
// the process: an event a new outbox finds with k recorded failures waits
// the k-th step (at most 30 s) from the outbox's creation, so a crash loop
// does not spend one attempt per start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"
#include "runner/state/outcome_ledger.h"
#include "runner/state/store.h"
#include "runnerprotocol/execution.h"
#include "runnerprotocol/integration_test.h"

namespace runner::state {

inline constexpr int64_t kOutboxFlushBatch = 100;
inline constexpr int64_t kOutboxMaxAttempts = 20;
inline constexpr size_t kMaxRetiredTextBytes = 512;
inline constexpr base::Duration kOutboxRetryDelay = std::chrono::seconds(5);
inline constexpr base::Duration kOutboxMaxRetryDelay = std::chrono::minutes(5);
// The longest an event with recorded failures waits after a start.
inline constexpr base::Duration kOutboxRestartWaitBound = std::chrono::seconds(30);
// The code of an event whose kind this program does not know.
inline constexpr std::string_view kOutboxKindInvalid = "outbox_kind_invalid";
// The code of a completion the control plane answers as one it holds
// already. It is delivered only when a send of it began before (a repeat of
// a delivery whose answer was lost); on a first send it is a refusal.
inline constexpr std::string_view kExecutionAlreadyCompleted = "execution_already_completed";

// The control-plane operations a flush sends. The control-plane adapter
// implements them; failures carry its codes ("control_plane_unavailable",
// "control_plane_rejected", ...). A flush calls them one at a time.
class OutboxControlPlane {
 public:
  virtual ~OutboxControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::ExecutionCompleteOutput> Complete(
      const base::Context& ctx, const runnerprotocol::ExecutionCompleteInput& input) = 0;
  [[nodiscard]] virtual base::Result<> Observe(const base::Context& ctx,
                                               const runnerprotocol::GitObservationInput& input) = 0;
};

// The integration-test operation; present only when integration tests are
// enabled.
class OutboxIntegrationTestControlPlane {
 public:
  virtual ~OutboxIntegrationTestControlPlane() = default;
  [[nodiscard]] virtual base::Result<runnerprotocol::IntegrationTestCompleteOutput> CompleteIntegrationTest(
      const base::Context& ctx, const runnerprotocol::IntegrationTestCompleteInput& input) = 0;
};

// The instance's current control token, put into completions just before
// they are sent (it is never stored with them).
using ControlTokenSource = std::function<std::string()>;

class Outbox {
 public:
  // REQUIRES: ledger (with its store) and controlPlane (and
  // integrationTests, when given) outlive the outbox. The ledger keeps the
  // deliveries whose acknowledgement is not stored, and moves the rows of
  // retired completions: there is one ledger per store (and kept file), so
  // the outbox has none of its own. time's monotonic clock times the
  // back-off.
  Outbox(OutcomeLedger& ledger, OutboxControlPlane& controlPlane, ControlTokenSource controlToken,
         OutboxIntegrationTestControlPlane* integrationTests = nullptr,
         std::shared_ptr<const base::TimeSource> time = base::realTime());

  // Sends up to kOutboxFlushBatch pending events in order. Succeeds when
  // each was delivered and acknowledged or retired; otherwise returns the
  // error that stopped it, leaving that event and all later ones pending.
  // Each failed delivery leaves its redacted text on the event's row.
  // A payload that does not decode and an integration-test completion
  // without its control plane ("integration_test_worker_unavailable") stop
  // every flush at that event without counting an attempt. An event of a
  // kind this program does not know is set aside at once: retired
  // ("outbox_kind_invalid", logged at ERROR), its row and payload kept. Flushes run one at a time; a flush waiting
  // for another gives up with ctx's error when ctx ends. Queueing never
  // waits for a flush. An event still in its back-off stops the flush with
  // "outbox_retry_backoff" without an attempt. A completion's row is marked
  // before its first request; when the mark cannot be stored nothing is
  // sent and the flush stops there, as for any store fault.
  [[nodiscard]] base::Result<> Flush(const base::Context& ctx);
  // The same, but each request, once sent, and the writes of its answer run
  // on sending: ctx ending stops the flush before the next event, never
  // between a request and the record of its answer, so a stop does not make
  // a delivered event look undelivered.
  [[nodiscard]] base::Result<> Flush(const base::Context& ctx, const base::Context& sending);

  // The text of the last retired event (at most 512 bytes), empty until
  // one was retired; never cleared. Safe from any thread.
  std::string lastRetired() const;

 private:
  struct Delivery;
  [[nodiscard]] base::Result<Delivery> deliver(const base::Context& ctx, const OutboxEvent& event);
  [[nodiscard]] base::Result<Delivery> deliverObservation(const base::Context& ctx, const OutboxEvent& event);
  [[nodiscard]] base::Result<Delivery> deliverCompletion(const base::Context& ctx, const OutboxEvent& event);
  [[nodiscard]] base::Result<Delivery> deliverIntegrationTest(const base::Context& ctx, const OutboxEvent& event);
  [[nodiscard]] base::Result<> retire(const base::Context& ctx, const OutboxEvent& event, const base::Error& failure,
                                      const std::optional<runnerprotocol::ExecutionCompleteInput>& completion);
  // Stores that the control plane took the event (for a completion, with
  // its execution settled, in one transaction); when that fails, the ledger
  // keeps the event as delivered (on its row too, where the store takes
  // that much), and the failure is returned.
  [[nodiscard]] base::Result<> acknowledgeDelivered(
      const base::Context& ctx, const OutboxEvent& event,
      const std::optional<runnerprotocol::ExecutionCompleteInput>& completion);
  void markCompletionRetired(const base::Context& ctx, const std::string& executionUUID,
                             const runnerprotocol::ExecutionCompleteInput& completion);
  void recordRetired(const std::string& text);
  void spaceNextAttempt(int64_t id);

  Store& store_;
  OutboxControlPlane& controlPlane_;
  ControlTokenSource controlToken_;
  OutboxIntegrationTestControlPlane* integrationTests_;
  std::shared_ptr<const base::TimeSource> time_;
  std::timed_mutex flushMu_;
  base::Clock::time_point created_;
  // Per event id, under flushMu_: when the next attempt may go, and the
  // delay after that one fails. An entry marks an event this outbox tried.
  struct Backoff {
    base::Clock::time_point notBefore;
    base::Duration delay{0};
  };
  std::map<int64_t, Backoff> backoff_;
  OutcomeLedger& ledger_;
  // The back-off entry of an event, seeded from its recorded failures when
  // this outbox has not tried it yet.
  Backoff& backoffOf(const OutboxEvent& event);
  mutable std::shared_mutex retiredMu_;
  std::string lastRetired_;
};

// The sequence a refusal of an out-of-order observation expects: the first
// "expected observation sequence N, got M" in the error's DiagnosticDetail,
// else in its text, when N is above 0.
std::optional<int64_t> expectedObservationSequence(const base::Error& err);

// Whether an event that just failed with err stays pending (true) or is
// retired: a refusal or an unknown kind retires at once, an unavailable
// control plane never does, any other failure does at the event's
// kOutboxMaxAttempts-th failure.
// event.Attempts counts the failures before this one that could retire it.
bool outboxEventIsDeliverable(const base::Error& err, const OutboxEvent& event);

}  // namespace runner::state
