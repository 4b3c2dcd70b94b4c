// An execution's outcome from its claim to its retirement, owned in one
// place: the stages it passes, the legal moves between them, what is kept of
// each stage the database refused (a claim, a decided outcome, a delivery
// whose acknowledgement was not stored), and the one reader of what an
// earlier serve kept, at the start. Callers ask the ledger whether they may
// act on an execution instead of each remembering its own guard.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "runner/state/store.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/execution.h"

namespace runner::state {

// The stages of an execution's outcome, in the order they are passed. The
// first five are the row's in-flight phases; an execution whose outcome is
// settled without a report (its lease lost, disowned) goes straight to
// Acknowledged.
enum class OutcomeStage {
  Claimed,       // claimed: the row stored, or the claim kept while it may not be
  Preparing,     // worktree and repository being made ready
  Ready,         // prepared, the agent not started
  Running,       // the agent runs
  Verifying,     // the run is over; its evidence and artifact are checked
  Decided,       // the outcome is decided and the store refused it: held here
  Kept,          // ... and kept beside the store, past the process
  Queued,        // the row is terminal and its completion waits in the outbox
  Delivered,     // the control plane took the completion; its acknowledgement is not stored
  Acknowledged,  // terminal and acknowledged: nothing more is sent
  Retired,       // its retained work is cleaned up
};

// The stage's lower-case name ("claimed", ..., "outcome decided", "kept",
// "queued", "delivered", "acknowledged", "retired").
std::string_view outcomeStageName(OutcomeStage stage);

// Whether a row's phase is terminal: completed, failed, blocked or
// abandoned.
bool isTerminalPhaseName(std::string_view phase);

// The row of an execution whose completion the control plane took: its
// outcome and head, retained, acknowledged.
AssignmentUpdate settledByDelivery(const runnerprotocol::ExecutionCompleteInput& completion);

// Whether an execution may move from one stage to the other (the table in
// outcome_ledger.cpp names each move and who makes it): forward along the
// life above, an in-flight stage to a decided, queued or acknowledged
// outcome, and a resumed run back to an earlier in-flight stage. A held
// outcome is queued, or dropped when its row is settled without it. Nothing
// leaves Acknowledged but its retirement, and a retired row is only marked
// retry pending or given a re-issued offer's report.
bool isLegalOutcomeMove(OutcomeStage from, OutcomeStage to);

// The stage a row reaches by update: Retired when it cleans the row,
// Acknowledged when it acknowledges it, Queued in a terminal phase, else
// its in-flight phase; nullopt for a phase this program does not know.
std::optional<OutcomeStage> updateStage(const AssignmentUpdate& update);

// The code of a move the table refuses; its error has moveRefused() in its
// chain.
inline constexpr std::string_view kOutcomeMoveRefused = "outcome_move_refused";
bool isMoveRefused(const base::Error& err);

// Writes update to the execution's row when the table allows the move from
// the row's stored stage to updateStage(update), tested in the same UPDATE.
// An illegal move is logged and refused (kOutcomeMoveRefused), never
// written; a terminal phase is written only with its report
// (OutcomeLedger::recordOutcome). For a writer that holds no ledger (the
// janitor); the broker's steps move rows through OutcomeLedger::move.
[[nodiscard]] base::Result<> moveRow(const base::Context& ctx, Store& store, const std::string& executionUUID,
                                     const AssignmentUpdate& update);

// The stage a stored row is in: Retired once its work is cleaned, else
// Acknowledged when acknowledged, Queued in a terminal phase, else its
// in-flight phase (an empty one is Claimed). nullopt for a phase this
// program does not know.
std::optional<OutcomeStage> storedStage(const LocalAssignment& row);

// What the start made of the kept file: the executions it holds back from
// recovery (settled abandoned with kKeptOutcomesUnreadable), none when the
// file was absent or usable.
struct TakeUp {
  std::set<std::string> heldBack;
  // The unusable file's new name, and why it could not be used.
  std::string setAside;
  std::string cause;
};

// The code of a row settled because the file that may hold its outcome could
// not be read or trusted.
inline constexpr std::string_view kKeptOutcomesUnreadable = "held_outcomes_unreadable";

// The ledger of one serve. Safe from any thread; every change of what is
// kept is written beside the store before the call returns (one write at a
// time, in order), so a serve killed at any point leaves it for the next.
class OutcomeLedger {
 public:
  // REQUIRES: store outlives the ledger.
  explicit OutcomeLedger(Store& store);

  // The start's one reader, before recovery: what an earlier serve kept is
  // judged entry by entry against its row and taken up (claims stored,
  // outcomes held again, deliveries acknowledged without sending). An entry
  // that does not match its row (its instance, lease, stage, event or
  // report; an update writing what an outcome never writes; two that differ
  // for one execution or event) is dropped and its executions are held back:
  // settled abandoned and named in heldBack, the other entries taken up, and
  // the file renamed aside. A file that cannot be read at all (or holds no
  // entries) is used not at all: every row in flight is held back too, but
  // for those written after the file was. A
  // file is never deleted, and renamed aside only once every row held back
  // is settled; else it stays for the next start to meet again and nothing
  // of it is used. A stop midway uses nothing and leaves the file. Pending
  // events whose row says they were delivered are acknowledged without
  // sending too.
  [[nodiscard]] TakeUp takeUp(const base::Context& ctx);

  // Whether a pipeline step may act on the execution: false once its
  // outcome is decided here (held or kept), held back at the start, or
  // settled without a report in this serve (its lease lost or disowned).
  bool mayAct(std::string_view executionUUID) const;
  // Whether the execution was held back at the start: its row takes no
  // claim slot and gets no heartbeat, whether or not its settle has passed.
  bool heldBack(std::string_view executionUUID) const;
  // Tries again to settle the held-back rows the store refused at the
  // start, once each; when all are settled, the unusable file that kept
  // them is renamed aside and this serve keeps its own file again. Called
  // on every instance heartbeat, so it is retried well within a lease.
  void settleHeldBackAgain(const base::Context& ctx);

  Store& store() { return store_; }

  // ---- moves of the row ----

  // Moves the execution's row by update (moveRow), refused also when the
  // ledger holds an outcome of it that may not make the move (its row still
  // reads in flight), or its lease was lost in this serve (but for its
  // acknowledgement and clean-up).
  [[nodiscard]] base::Result<> move(const base::Context& ctx, const std::string& executionUUID,
                                    const AssignmentUpdate& update);
  // Settles the row without a report (update acknowledges it): its lease
  // lost, re-issued or disowned. What the ledger holds of it is dropped
  // first, whatever the write does, so it is never sent; and the execution
  // takes no outcome in this serve. A write the store refused is tried
  // again by settleAgain.
  [[nodiscard]] base::Result<> settleWithoutReport(const base::Context& ctx, const std::string& executionUUID,
                                                   const AssignmentUpdate& update);
  // Writes the settlements the store refused before; true when any landed.
  bool settleAgain(const base::Context& ctx);

  // ---- claims ----

  // Stores a claim (Store::saveClaim). When the save fails the row is read
  // back: this claim's row is success; another lease's row is RowOfAnother;
  // no row keeps the claim here (Kept), past the process, until
  // storeKeptClaims stores it. lost is the "claim_not_stored" error of
  // either, wrapping the store's.
  struct ClaimResult {
    enum Outcome { Stored, Kept, RowOfAnother } outcome = Stored;
    std::optional<base::Error> lost;
  };
  ClaimResult storeClaim(const base::Context& ctx, const runnerprotocol::Assignment& assignment);
  // The execution of the first claim still kept, when any.
  std::optional<std::string> keptClaim() const;
  // Stores the kept claims in order; fails with the store's error on the
  // first it refuses.
  [[nodiscard]] base::Result<> storeKeptClaims(const base::Context& ctx);

  // ---- outcomes ----

  // Records an outcome with its report (Store::queueOutcome), its row moved
  // by the table (refused, kOutcomeMoveRefused, when its row or lease is
  // past it: nothing is held then). When the store refuses, the outcome is
  // held and kept here, and the error returned; a ctx that has ended holds
  // nothing (the run is left to the next start, as every run in flight is).
  [[nodiscard]] base::Result<> recordOutcome(const base::Context& ctx, const std::string& executionUUID,
                                             const AssignmentUpdate& update,
                                             runnerprotocol::ExecutionCompleteInput completion);
  // Stores the held outcomes in the order held, until the store refuses
  // one; one whose row moved past it (settled without it) is dropped, never
  // sent. Those taken up at start wait for confirmOwnership. True when any
  // was stored or dropped.
  bool storeHeldOutcomes(const base::Context& ctx);
  // Whether the execution has an outcome taken up at start whose lease
  // recovery has not yet found to be this runner's.
  bool awaitsOwnership(std::string_view executionUUID) const;
  // Recovery found the lease of that outcome this runner's: it may be sent.
  void confirmOwnership(std::string_view executionUUID);

  // ---- deliveries ----

  // The delivery of event id kept here, when its acknowledgement is due.
  std::optional<KeptDelivery> delivery(int64_t eventID) const;
  std::vector<KeptDelivery> deliveries() const;
  // Stores that the control plane took the event (for a completion, with
  // its row settled by settledByDelivery, in one transaction). When the
  // store refuses, the delivery is kept here and past the process (the next
  // flush, the stop and the next start only acknowledge it) and the store's
  // error returned; once stored, a kept copy is forgotten.
  [[nodiscard]] base::Result<> acknowledgeDelivery(const base::Context& ctx, const KeptDelivery& delivery);

  // The current stage the ledger holds of an execution, if any (a kept
  // claim, a decided or kept outcome, a delivery): one whose outcome is
  // decided or kept is over, whatever its row still says.
  std::optional<OutcomeStage> heldStage(std::string_view executionUUID) const;

  // Writes what is held now beside the store; stopping logs each entry
  // kept (or, when the write fails, lost) for the next start.
  void keep(bool stopping);

 private:
  struct HeldOutcome {
    uint64_t order = 0;
    OutcomeStage stage = OutcomeStage::Decided;
    AssignmentUpdate update;
    runnerprotocol::ExecutionCompleteInput completion;
    // False for one taken up at start until recovery found its lease ours.
    bool confirmed = true;
  };
  // An execution settled without a report in this serve; due while its
  // settlement is not written.
  struct Lost {
    AssignmentUpdate update;
    bool due = false;
  };
  KeptState snapshot() const;
  [[nodiscard]] TakeUp setAside(const base::Context& ctx, const std::string& cause,
                                const std::optional<KeptState>& named);
  [[nodiscard]] TakeUp takeUpJudged(const base::Context& ctx, const KeptState& kept);
  bool setDroppedAside(const base::Context& ctx, TakeUp& result);
  void holdInPlace(const std::set<std::string>& executions);
  bool settleHeldBack(const base::Context& ctx, const std::string& execution, bool& settled);
  void noteUnsettled(const std::vector<std::string>& executions, bool setAsideWhenSettled);
  void takeUpEntries(const base::Context& ctx, KeptState kept);
  void acknowledgeMarkedDeliveries(const base::Context& ctx);

  Store& store_;
  mutable std::mutex mu_;
  std::mutex keepMu_;  // one write of the kept file at a time, in order
  std::vector<runnerprotocol::Assignment> claims_;
  std::map<std::string, HeldOutcome, std::less<>> outcomes_;
  uint64_t outcomeCount_ = 0;
  std::map<int64_t, KeptDelivery> deliveries_;
  std::set<std::string, std::less<>> heldBack_;
  std::map<std::string, Lost, std::less<>> lost_;
  // The kept file is still in its place, unusable: it is never written over.
  bool fileUnusable_ = false;
  // Held-back rows the store refused to settle, and whether the file is to
  // be renamed aside once they are (a file unusable as a whole; one with
  // dropped entries waits for the next start, which takes up the rest).
  std::set<std::string, std::less<>> unsettled_;
  bool setAsideWhenSettled_ = false;
};

// The text an older program left on the outbox row of a delivered event
// whose acknowledgement was not stored (this one marks the row delivered);
// the start still reads it as the event's delivery.
inline constexpr std::string_view kDeliveredNotAcknowledged = "delivered; acknowledgement not stored";

}  // namespace runner::state
