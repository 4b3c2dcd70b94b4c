// The runner's private state database (runner.db): its identity and drain
// state, the registry of local repositories, one row per claimed assignment
// and the durable outbox of reports to the control plane. The store is the
// only code that touches the file; it holds one connection for its life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/time_source.h"
#include "base/timefmt.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/execution.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/outside_text.h"
#include "runnerprotocol/redaction.h"

namespace runner::state {

inline constexpr int64_t kStoreSchemaVersion = 5;
inline constexpr size_t kMaxValidationEvidence = 32;
// The free room below which the state's file system counts as full: a
// claim and the rows that follow it need far less.
inline constexpr uint64_t kMinStateRoomBytes = 256 * 1024;

// What one integrity check read and spent.
struct IntegrityCheckCost {
  int64_t bytesRead = 0;
  std::chrono::nanoseconds cpu{};  // the checking thread's
  std::chrono::nanoseconds paused{};
  int64_t walGrowth = 0;  // how far the write-ahead log grew beside the check, when it gave way
};

// How Store::findDamage shares the machine and the file.
struct IntegrityCheckPace {
  double cpuShare = 1;   // of one core
  int64_t walBound = 0;  // bytes; 0: no bound
};

// The cause Store::findDamage fails with when it gave way to the
// write-ahead log: "the write-ahead log grew past the check's bound".
const base::Error& checkGaveWay();

// The cause Store::moveAssignment's kin fail with when the row is in a
// stage the write may not start from: "the row is in another stage".
const base::Error& moveRefused();

// What a stored time that does not parse reads as; written as
// "0001-01-01T00:00:00Z".
inline constexpr base::SystemTime kZeroTime = base::json::kZeroTime;

// Local phases of an assignment: in flight, then terminal.
inline constexpr std::string_view kPhaseClaimed = "claimed";
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseBlocked = "blocked";
inline constexpr std::string_view kPhaseAbandoned = "abandoned";

// Clean-up states of an assignment's retained work.
inline constexpr std::string_view kCleanupRetained = "retained";
inline constexpr std::string_view kCleanupRetryPending = "retry_pending";
inline constexpr std::string_view kCleanupCleaned = "cleaned";

// Kinds of outbox events.
inline constexpr std::string_view kOutboxGitObservation = "git_observation";
inline constexpr std::string_view kOutboxExecutionCompletion = "execution_completion";
inline constexpr std::string_view kOutboxIntegrationTestCompletion = "integration_test_completion";
// The longest failure text an outbox row keeps.
inline constexpr size_t kMaxOutboxErrorBytes = 512;
// The most of a stored free text (a drain reason, an error code, an outbox
// row's last error) a read returns: a file anyone could write may hold one
// of any size. What is shown is redacted from a window of this size
// (runnerprotocol/outside_text.h); the byte past it tells it went on.
inline constexpr size_t kStoredTextReadBytes =
    runnerprotocol::kMaxRedactedBytes + runnerprotocol::kOutsideTextMargin + 1;

// The JSON forms below are what `runner status` prints: fields in the order
// of kFields, times as RFC 3339 with up to nine fraction digits.

// The runner's identity row.
struct RunnerMeta {
  std::string ExecutorKey;
  std::string OrganizationUUID;
  std::string RunnerGroupUUID;
  std::string RunnerInstanceUUID;
  bool DrainRequested = false;
  std::string DrainReason;
  std::string ControlToken;  // never part of the JSON form

  static constexpr auto kFields = std::make_tuple(
      base::json::field("executor_key", &RunnerMeta::ExecutorKey),
      base::json::field("organization_uuid", &RunnerMeta::OrganizationUUID, base::json::OmitEmpty),
      base::json::field("runner_group_uuid", &RunnerMeta::RunnerGroupUUID, base::json::OmitEmpty),
      base::json::field("runner_instance_uuid", &RunnerMeta::RunnerInstanceUUID, base::json::OmitEmpty),
      base::json::field("drain_requested", &RunnerMeta::DrainRequested),
      base::json::field("drain_reason", &RunnerMeta::DrainReason, base::json::OmitEmpty));
};

// A drain recorded in the identity row, with the time of the row's last
// write, which tells it from the same drain requested again.
struct DrainMark {
  bool requested = false;
  std::string reason;
  std::string updatedAt;  // as stored
};

// One registry row. DeliveryEnabled is true when both delivery columns are
// set. WorkHeadOID and HeadContainsBase are never stored; repository
// acquisition fills them. The JSON form leaves out the path and every
// delivery and acquisition detail.
struct Repository {
  std::string UUID;
  std::string Path;
  std::string Fingerprint;
  bool DeliveryEnabled = false;
  std::string DeliveryBindingKey;
  std::string DeliveryRemote;
  std::string WorkHeadOID;
  std::optional<bool> HeadContainsBase;
  base::SystemTime CreatedAt = kZeroTime;
  base::SystemTime UpdatedAt = kZeroTime;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("repository_uuid", &Repository::UUID),
      base::json::field("repository_fingerprint", &Repository::Fingerprint),
      base::json::field("delivery_enabled", &Repository::DeliveryEnabled),
      base::json::field("created_at", &Repository::CreatedAt),
      base::json::field("updated_at", &Repository::UpdatedAt));
};

// One claimed execution as stored. HeadOID is the last head the runner
// recorded, not the head inside the assignment. The JSON form leaves out
// the worktree path.
struct LocalAssignment {
  runnerprotocol::Assignment Assignment;
  std::string Phase;
  std::string WorktreePath;
  std::string HeadOID;
  int64_t ObservationSequence = 0;
  bool TerminalAcknowledged = false;
  std::string CleanupState;
  std::string LastErrorCode;
  std::vector<runnerprotocol::CommandEvidence> ValidationEvidence;
  base::SystemTime UpdatedAt = kZeroTime;
  // A process of its run may still live (a killed serve's run that did not
  // end): nothing removes its worktree or resumes it until none is left.
  bool RunMayLive = false;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("assignment", &LocalAssignment::Assignment),
      base::json::field("phase", &LocalAssignment::Phase),
      base::json::field("head_oid", &LocalAssignment::HeadOID, base::json::OmitEmpty),
      base::json::field("observation_sequence", &LocalAssignment::ObservationSequence),
      base::json::field("terminal_acknowledged", &LocalAssignment::TerminalAcknowledged),
      base::json::field("cleanup_state", &LocalAssignment::CleanupState),
      base::json::field("last_error_code", &LocalAssignment::LastErrorCode, base::json::OmitEmpty),
      base::json::field("validation_evidence", &LocalAssignment::ValidationEvidence, base::json::OmitEmpty),
      base::json::field("updated_at", &LocalAssignment::UpdatedAt));
};

// A change of one assignment row. Phase is always written; the texts below
// it are written only when non-empty; TerminalAcknowledged raises the flag
// and never clears it; RunMayLive is written only when given.
struct AssignmentUpdate {
  std::string Phase;
  std::string WorktreePath;
  std::string HeadOID;
  std::string CleanupState;
  std::string LastErrorCode;
  bool TerminalAcknowledged = false;
  std::optional<bool> RunMayLive;  // never kept in the held-outcomes file

  static constexpr auto kFields =
      std::make_tuple(base::json::field("phase", &AssignmentUpdate::Phase),
                      base::json::field("worktree_path", &AssignmentUpdate::WorktreePath, base::json::OmitEmpty),
                      base::json::field("head_oid", &AssignmentUpdate::HeadOID, base::json::OmitEmpty),
                      base::json::field("cleanup_state", &AssignmentUpdate::CleanupState, base::json::OmitEmpty),
                      base::json::field("last_error_code", &AssignmentUpdate::LastErrorCode, base::json::OmitEmpty),
                      base::json::field("terminal_acknowledged", &AssignmentUpdate::TerminalAcknowledged));
};

// An outcome decided while the store refused it: what Store::queueOutcome
// is to store once it can. Its completion is kept without the control token.
struct KeptOutcome {
  std::string ExecutionUUID;
  AssignmentUpdate Update;
  runnerprotocol::ExecutionCompleteInput Completion;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_execution_uuid", &KeptOutcome::ExecutionUUID),
      base::json::field("update", &KeptOutcome::Update), base::json::field("completion", &KeptOutcome::Completion));
};

// An outbox event the control plane took whose acknowledgement the store
// refused: acknowledged, never sent again. A completion carries its record,
// whose outcome settles the row.
struct KeptDelivery {
  int64_t EventID = 0;
  std::string ExecutionUUID;
  std::string Kind;
  std::string IdempotencyKey;
  std::optional<runnerprotocol::ExecutionCompleteInput> Completion;

  static constexpr auto kFields =
      std::make_tuple(base::json::field("event_id", &KeptDelivery::EventID),
                      base::json::field("runner_execution_uuid", &KeptDelivery::ExecutionUUID),
                      base::json::field("kind", &KeptDelivery::Kind),
                      base::json::field("idempotency_key", &KeptDelivery::IdempotencyKey),
                      base::json::field("completion", &KeptDelivery::Completion, base::json::OmitEmpty));
};

// Everything kept past the process, as the file beside the database holds
// it (see Store::keepOutcomes).
struct KeptState {
  std::vector<runnerprotocol::Assignment> Claims;
  std::vector<KeptOutcome> Outcomes;
  std::vector<KeptDelivery> Deliveries;

  bool empty() const { return Claims.empty() && Outcomes.empty() && Deliveries.empty(); }
};

// One outbox row in memory. Payload is the stored JSON. Attempts counts the
// failures that can retire the event; LastError is the redacted text of its
// last failed delivery of any kind, empty until one failed. The JSON form
// (what `runner status` shows of the event that holds the outbox) leaves out
// the key and the payload.
struct OutboxEvent {
  int64_t ID = 0;
  std::string RunnerExecutionUUID;
  std::string Kind;
  std::string IdempotencyKey;
  std::string Payload;
  int64_t Attempts = 0;
  base::SystemTime CreatedAt = kZeroTime;
  std::string LastError;
  bool Acknowledged = false;  // delivered or retired; never part of the JSON form
  // The control plane took it (acknowledged or not); never part of the JSON form.
  bool Delivered = false;
  // A send of it began before it was read, whatever came of it; never part
  // of the JSON form.
  bool SendStarted = false;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("id", &OutboxEvent::ID), base::json::field("kind", &OutboxEvent::Kind),
      base::json::field("runner_execution_uuid", &OutboxEvent::RunnerExecutionUUID),
      base::json::field("attempts", &OutboxEvent::Attempts), base::json::field("created_at", &OutboxEvent::CreatedAt),
      base::json::field("last_error", &OutboxEvent::LastError, base::json::OmitEmpty));
};

// The evidence of a retention clean-up: rows whose payload became "{}", the
// bytes that removed, and the tombstone digest of the execution's events.
struct OutboxMinimization {
  int64_t Rows = 0;
  int64_t BytesRemoved = 0;
  std::string Digest;
};

class Store {
 public:
  // Opens (creating when absent) the database at path, sets up and upgrades
  // its schema to version 5, and makes the file and its -wal and -shm
  // siblings mode 0600; missing parent directories are created 0700.
  // A missing file is created with mode 0600 before SQLite opens it (through
  // a dangling link, its target, as SQLite would). Nothing but a regular
  // file is opened, and none without blocking; modes change only once the
  // schema step has proved the file a database, so a directory, FIFO,
  // device or other file given by mistake is left exactly as it was.
  // Errors: "runner state database path is required", "resolve runner state
  // database: ...", "create runner state directory: ...", "open runner state
  // database: ..." ("open <path>: not a regular file" among them),
  // "initialize runner state schema: ...", "unsupported runner state schema
  // N", "migrate runner state schema to version N: ...", "enforce unique Git
  // delivery bindings: ...", "secure runner state database: ...". A failed
  // open leaves no connection behind. Every written time is time's wall
  // time.
  [[nodiscard]] static base::Result<Store> open(std::string_view path,
                                                std::shared_ptr<const base::TimeSource> time = base::realTime());

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  ~Store();

  // Closes the connection; later operations fail. Idempotent.
  void close();

  // Every operation below waits for the single connection; all are safe to
  // call from any thread. A context that ends interrupts the statement, and
  // the operation fails with its error wrapped in the operation's text.

  // Replaces the identity row whole. Empty texts are stored as NULL.
  [[nodiscard]] base::Result<> saveMeta(const base::Context& ctx, const RunnerMeta& meta);
  // The identity row, control token included; the zero record when absent.
  [[nodiscard]] base::Result<RunnerMeta> meta(const base::Context& ctx);
  // Whether the database takes a write now: its file system is writable
  // with at least kMinStateRoomBytes free, and one committed transaction
  // that changes a page (the file header's user version, which counts the
  // probes) goes through with the sync a claim's commit has. Fails with "probe runner state writes: <cause>":
  // "read-only file system", "N bytes left: no space left on device", or SQLite's error.
  [[nodiscard]] base::Result<> probeWrite(const base::Context& ctx);
  // Reads every page of the file (SQLite's quick check). A damaged file
  // fails with "the runner state database <path> is damaged: <what SQLite
  // found>; ..." and what to do about it; any other failure with "check
  // runner state database: <cause>".
  [[nodiscard]] base::Result<> checkIntegrity(const base::Context& ctx);
  // The same check on a read-only connection of its own, so that it holds
  // up no other operation: the damage found (the error above), none when
  // the file passes. Fails with "check runner state database: <cause>", or
  // ctx's error: its end stops the check within one slice of reads.
  // pace.cpuShare below 1 (of one core) paces the check: after each slice of
  // reads it pauses long enough that its CPU time stays under that share.
  // With pace.walBound, a check whose snapshot keeps the write-ahead log
  // from being checkpointed gives way (its read ends) once the log grew
  // past the bound beside it, failing with checkGaveWay() in its chain.
  // cost, when given, receives what the check read and spent.
  [[nodiscard]] base::Result<std::optional<base::Error>> findDamage(const base::Context& ctx,
                                                                    IntegrityCheckPace pace = {},
                                                                    IntegrityCheckCost* cost = nullptr) const;
  // The damage err is, in the words of checkIntegrity, when it is SQLite
  // finding the file damaged while reading it; none for any other error.
  std::optional<base::Error> namedDamage(const base::Error& err) const;
  // The same for err of open(path) failing because SQLite cannot read the
  // file's header ("file is not a database"), for a caller that knows the
  // file is meant to be the state database; none for any other error.
  static std::optional<base::Error> headerDamage(std::string_view path, const base::Error& err);
  // Updates only the drain columns of an existing identity row, so a drain
  // requested beside a live serve never writes back an older control token.
  [[nodiscard]] base::Result<> saveDrainRequest(const base::Context& ctx, bool requested, std::string_view reason);
  // Raises the drain flag with reason, a serve's own, which replaces only an
  // empty reason or the same one: another (an operator's) stays until an
  // operator lifts it. Returns the reason the row holds then; reason when
  // there is no row.
  [[nodiscard]] base::Result<std::string> saveOwnDrain(const base::Context& ctx, std::string_view reason);
  // The identity row's drain as it stands, for clearLiftedDrain; not
  // requested when there is no row.
  [[nodiscard]] base::Result<DrainMark> drainMark(const base::Context& ctx);
  // Lowers the drain flag and empties the reason, when the row still holds
  // the drain of mark: one requested again since mark was read (its write
  // moved the row's time) stays. True when it cleared.
  [[nodiscard]] base::Result<bool> clearLiftedDrain(const base::Context& ctx, const DrainMark& mark);

  // Registers UUID, Path and Fingerprint (all required). Re-registering a
  // UUID keeps its delivery binding only when path and fingerprint are
  // unchanged; otherwise both delivery columns are cleared.
  [[nodiscard]] base::Result<> addRepository(const base::Context& ctx, const Repository& repository);
  // Fails with "repository <uuid> is not registered" when absent.
  [[nodiscard]] base::Result<Repository> repository(const base::Context& ctx, std::string_view uuid);
  // The registered rows in UUID order, each handed to visit, so that no list is
  // held whole; a failure of visit ends the listing and comes back
  // unchanged. Read in batches by key, each in a short read transaction of
  // its own that ends before its rows are handed on, so a visit that blocks
  // holds neither the connection nor a snapshot of the file. The listing is
  // of the rows there when it began, each once and in order: rows added
  // meanwhile are left out.
  using RepositoryVisitor = std::function<base::Result<>(const Repository&)>;
  [[nodiscard]] base::Result<> forEachRepository(const base::Context& ctx, const RepositoryVisitor& visit);
  // REQUIRES: checked values (the registry checks them).
  [[nodiscard]] base::Result<> configureRepositoryDelivery(const base::Context& ctx, std::string_view uuid,
                                                           std::string_view bindingKey, std::string_view remote);
  // Repositories with both delivery columns set, by UUID.
  [[nodiscard]] base::Result<std::vector<Repository>> deliveryRepositories(const base::Context& ctx);

  // Stores a validated assignment in phase "claimed". A row for the same
  // execution is kept as it is when worktree, repository and workspace lease
  // all match ("stored assignment ownership does not match retry" when not).
  // Any other failure leaves the row's fate unknown: an I/O error at the
  // commit may leave it in the WAL, where the next open finds it.
  [[nodiscard]] base::Result<> saveClaim(const base::Context& ctx, const runnerprotocol::Assignment& assignment);
  // The no-row condition stays detectable: base::is(err, sqlite::noRows()).
  [[nodiscard]] base::Result<LocalAssignment> assignment(const base::Context& ctx, std::string_view executionUUID);
  // The newest row of that worktree whose assignment belongs to the Git
  // work; nullopt when none. Both identifiers must be safe opaque ones.
  [[nodiscard]] base::Result<std::optional<LocalAssignment>> assignmentForWorktree(const base::Context& ctx,
                                                                                   std::string_view workUUID,
                                                                                   std::string_view worktreeUUID);
  // Rows not cleaned, oldest update first. This and the other lists of
  // rows set aside a row whose stored assignment does not decode: it is
  // left out (the rest still listed), named with its execution in a
  // warning once per store, and added to unreadable when given.
  [[nodiscard]] base::Result<std::vector<LocalAssignment>> recoverableAssignments(
      const base::Context& ctx, std::vector<std::string>* unreadable = nullptr);
  // The same rows one at a time, as forEachRepository hands them. A row
  // changed meanwhile is handed on as its batch found it; once a change has
  // moved it past the listing's last update time it is left out instead (it
  // was either handed on before, or the next listing shows it).
  using AssignmentVisitor = std::function<base::Result<>(const LocalAssignment&)>;
  [[nodiscard]] base::Result<> forEachRecoverableAssignment(const base::Context& ctx, const AssignmentVisitor& visit,
                                                            std::vector<std::string>* unreadable = nullptr);
  // The recoverable rows still in flight: neither acknowledged nor in a
  // terminal phase (completed, failed, blocked, abandoned), oldest update
  // first. Read through an index of the unacknowledged rows alone, so a
  // serve's every tick costs the same however many finished rows a long
  // life has left.
  [[nodiscard]] base::Result<std::vector<LocalAssignment>> unfinishedAssignments(const base::Context& ctx);
  // Rows pending a safe retry whose end the control plane acknowledged.
  [[nodiscard]] base::Result<std::vector<LocalAssignment>> retryClaimCandidates(const base::Context& ctx);
  // At most kMaxValidationEvidence items.
  [[nodiscard]] base::Result<> saveValidationEvidence(const base::Context& ctx, std::string_view executionUUID,
                                                      const std::vector<runnerprotocol::CommandEvidence>& evidence);
  // Applies update to the row only when the row's stage (the name
  // storedStage gives it: "claimed" ... "verifying", "queued",
  // "acknowledged", "retired") is one of from, tested in the same UPDATE.
  // False when the row is in another stage: nothing is written. Fails with
  // "assignment <uuid> was not found" when absent. The runner moves rows
  // only through its outcome ledger, which names from.
  [[nodiscard]] base::Result<bool> moveAssignment(const base::Context& ctx, std::string_view executionUUID,
                                                  const AssignmentUpdate& update, const std::vector<std::string>& from);
  // The same without the stage test, for tests and tools that set rows up.
  // Fails with "assignment <uuid> was not found" when absent.
  [[nodiscard]] base::Result<> updateAssignment(const base::Context& ctx, std::string_view executionUUID,
                                                const AssignmentUpdate& update);
  // Outbox events not yet acknowledged; `runner status` shows the count.
  [[nodiscard]] base::Result<int64_t> pendingEventCount(const base::Context& ctx);

  // ---- the durable outbox ----

  // Queues an observation of the execution's Git work with the next
  // sequence of that work (after both the execution's own and every queued
  // observation of the work) and its key, in one transaction.
  [[nodiscard]] base::Result<OutboxEvent> queueObservation(const base::Context& ctx, std::string_view executionUUID,
                                                           runnerprotocol::GitObservationInput observation);
  // Rewrites the pending observation event id to newSequence (which must
  // exceed the observation's own) with a new key, and raises the
  // execution's sequence to it. Returns the rewritten observation.
  [[nodiscard]] base::Result<runnerprotocol::GitObservationInput> resequenceObservation(
      const base::Context& ctx, int64_t id, runnerprotocol::GitObservationInput observation, int64_t newSequence);
  // Observation events of the execution, pending or not.
  [[nodiscard]] base::Result<int64_t> observationCount(const base::Context& ctx, std::string_view executionUUID);
  // Queues a completion (its control token is never stored) on its own,
  // leaving the execution's row (which must exist) as it is. A completion byte-identical to a
  // queued one returns that event instead. The runner queues through
  // queueOutcome, which settles the row in the same transaction; this one
  // is for the tests and benchmarks that build an outbox.
  [[nodiscard]] base::Result<OutboxEvent> queueCompletion(const base::Context& ctx, std::string_view executionUUID,
                                                          runnerprotocol::ExecutionCompleteInput completion);
  // Records an execution's outcome: update applied to its row (as
  // updateAssignment) and the completion that reports it queued (as
  // queueCompletion), in one transaction: a failure leaves the row as it
  // was and nothing queued, so no terminal phase is stored without its
  // report. With from, the row must be in one of those stages (as
  // moveAssignment tests it), else it fails with moveRefused() in its
  // chain and nothing is written. Fails with "assignment <uuid> was not
  // found" when absent.
  [[nodiscard]] base::Result<OutboxEvent> queueOutcome(const base::Context& ctx, std::string_view executionUUID,
                                                       const AssignmentUpdate& update,
                                                       runnerprotocol::ExecutionCompleteInput completion,
                                                       const std::optional<std::vector<std::string>>& from = {});
  // The event id, pending or not; nullopt when there is none.
  [[nodiscard]] base::Result<std::optional<OutboxEvent>> outboxEvent(const base::Context& ctx, int64_t id);
  // Completion events of the execution, pending, delivered or retired.
  [[nodiscard]] base::Result<int64_t> completionCount(const base::Context& ctx, std::string_view executionUUID);
  // Completion events of the execution that are pending or were delivered:
  // a retired one reached nobody.
  [[nodiscard]] base::Result<int64_t> liveCompletionCount(const base::Context& ctx, std::string_view executionUUID);
  // Pending events in queue order; a limit outside 1..1000 means 100.
  [[nodiscard]] base::Result<std::vector<OutboxEvent>> pendingOutbox(const base::Context& ctx, int64_t limit);
  // Marks the pending event delivered and acknowledged now.
  [[nodiscard]] base::Result<> acknowledgeOutbox(const base::Context& ctx, int64_t id);
  // Marks the pending event retired now: acknowledged, never delivered.
  [[nodiscard]] base::Result<> retireOutbox(const base::Context& ctx, int64_t id);
  // Marks that a send of the pending event begins, kept from its first
  // send on. Fails with "outbox event <id> is not pending".
  [[nodiscard]] base::Result<> markSendStarted(const base::Context& ctx, int64_t id);
  // Marks the pending event delivered while its acknowledgement is not
  // stored: the start acknowledges it without sending it again.
  [[nodiscard]] base::Result<> markDelivered(const base::Context& ctx, int64_t id);
  // Marks the pending completion event id delivered and applies update to
  // its execution's row, in one transaction: both or neither. Fails with
  // "assignment <uuid> was not found" or "outbox event <id> is not pending".
  [[nodiscard]] base::Result<> acknowledgeCompletion(const base::Context& ctx, int64_t id,
                                                     std::string_view executionUUID, const AssignmentUpdate& update);
  // Records a failed delivery of the event: its text (at most
  // kMaxOutboxErrorBytes) and, when counted, one more attempt toward its
  // retirement. An uncounted failure whose text is already stored writes
  // nothing.
  [[nodiscard]] base::Result<> recordOutboxFailure(const base::Context& ctx, int64_t id, bool counted,
                                                   std::string_view text);
  // The first pending event when its last delivery failed: the event every
  // later one waits for, and why.
  [[nodiscard]] base::Result<std::optional<OutboxEvent>> blockingOutboxEvent(const base::Context& ctx);
  // Shrinks the payloads of the execution's acknowledged events to "{}" and
  // returns the tombstone digest. Fails with the coded error
  // "outbox_cleanup_pending" while any of its events is pending.
  [[nodiscard]] base::Result<OutboxMinimization> minimizeRetentionOutbox(const base::Context& ctx,
                                                                         std::string_view executionUUID);

  // ---- what a serve keeps past the process (kept_outcomes.cpp) ----

  // Writes kept to "<database>.held-outcomes" (mode 0600, replaced
  // atomically), so the next start takes it up instead of running the
  // executions again or sending their reports twice; an empty kept removes
  // the file. Completions are kept without their control token. Fails with
  // "keep held outcomes: <cause>".
  [[nodiscard]] base::Result<> keepOutcomes(const KeptState& kept) const;
  // What the file holds; nullopt when there is none. The file is opened
  // without following a link and without blocking, must be a regular file
  // of at most 16 MiB, and is read leniently (fields a later build added are
  // ignored). Fails with "read held outcomes <path>: <cause>" ("not a
  // regular file", "a symbolic link", "larger than 16777216 bytes", "empty",
  // the JSON error).
  [[nodiscard]] base::Result<std::optional<KeptState>> keptOutcomes() const;
  // Renames the file aside as "<name>.unreadable-<UTC time>", or, when that
  // name is taken, "<name>.unreadable-<UTC time>-<n>" (never deleting it or
  // another set aside) and returns the new path. Fails with "set aside <path>:
  // <cause>".
  [[nodiscard]] base::Result<std::string> setKeptOutcomesAside() const;
  std::string keptOutcomesPath() const;
  // Where a stalled integrity check is noted for `runner status`
  // (integrity_watch.h): "<database>.integrity-stalled".
  std::string integrityStallPath() const;

  struct State;  // the connection, its lock and the clock

 private:
  explicit Store(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The JSON forms of the records above, from their field declarations.
base::json::Value toJSON(const RunnerMeta& meta);
base::json::Value toJSON(const Repository& repository);
base::json::Value toJSON(const OutboxEvent& event);

// The keys of outbox events: lower-case hex SHA-256 of the observation's
// work, sequence, ref, head and dirty flag joined by 0x1F; and of the
// execution UUID, 0x1F and the completion's stored JSON.
std::string observationKey(const runnerprotocol::GitObservationInput& observation);
std::string completionKey(std::string_view executionUUID, std::string_view payload);

}  // namespace runner::state
