/*
 * Ties a worktree to a ticket's work record by running named remote workflows and keeping a
 * numbered binding on disk. Begin registers the repository, starts the work, saves a binding and
 * ends in Sync, which turns the local snapshot into a pending observation, saves it, sends it and
 * then confirms it. Status, Verify and Deliver read the same binding without changing it, so they
 * need an earlier Begin. The remote calls go through run, which adds the organization and turns a
 * failed final state into an error. Binding writes happen under BindingLock.
 */
#include "gitwork/service.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/path.h"
#include "runnerprotocol/canonical.h"

namespace gitwork {
namespace {

using base::json::Value;

constexpr char kUnitSeparator = '\x1f';

// The separator goes between parts, not before the first, so moving a character across a boundary
// changes the digest: "ab", "c" and "a", "bc" hash different texts. Changing the order or the
// separator would change every key and break the recognition of resent requests.
std::string joinedDigest(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) text += kUnitSeparator;
    first = false;
    text += part;
  }
  return runnerprotocol::sha256Hex(text);
}

// An unknown count is sent as null, so it can't be mistaken for a real count of 0.
Value countValue(const std::optional<int64_t>& count) { return count ? Value(*count) : Value(nullptr); }

// Takes the next number without advancing the binding: at Sequence 4 the observation gets 5 while
// the binding stays at 4 until Sync confirms it. The caller must rule out the largest int64_t
// first, since the addition would overflow. The key covers neither the base nor the two counts.
PendingObservation newObservation(const Binding& binding, const Snapshot& snapshot) {
  PendingObservation p;
  p.Sequence = binding.Sequence + 1;
  p.RefName = snapshot.BranchRef;
  p.BaseOID = binding.BaseOID;
  p.HeadOID = snapshot.HeadOID;
  p.Dirty = snapshot.Dirty;
  p.AheadCount = snapshot.AheadCount;
  p.BehindCount = snapshot.BehindCount;
  p.IdempotencyKey = observationKey(binding.WorkUUID, p.Sequence, p.RefName, p.HeadOID, p.Dirty);
  return p;
}

// Built from the stored observation alone, never from a fresh snapshot, so a resend carries the
// same values as the first attempt.
Object observeData(const Binding& binding, const PendingObservation& p) {
  return {{"work_uuid", binding.WorkUUID},
          {"sequence", p.Sequence},
          {"idempotency_key", p.IdempotencyKey},
          {"ref_name", p.RefName},
          {"base_oid", p.BaseOID},
          {"head_oid", p.HeadOID},
          {"dirty", p.Dirty},
          {"ahead_count", countValue(p.AheadCount)},
          {"behind_count", countValue(p.BehindCount)},
          {"source", "sabrel"}};
}

}  // namespace

std::string observationKey(std::string_view workUUID, int64_t sequence, std::string_view refName,
                           std::string_view headOID, bool dirty) {
  const std::string number = std::to_string(sequence);
  return joinedDigest({workUUID, number, refName, headOID, dirty ? "true" : "false"});
}

std::string deliveryIdempotencyKey(std::string_view workUUID, std::string_view headOID, std::string_view phase) {
  return joinedDigest({workUUID, headOID, phase});
}

int64_t sequenceNumber(const Value& v) {
  if (!base::json::isNumber(v)) return 0;
  // Signed integers are returned exactly; unsigned ones go through the double path, where the
  // clamp catches those above the int64_t range.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  const auto d = base::json::toDouble(v);
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (!d || std::isnan(*d)) return 0;
  // 2^63 is the first double above the int64 range.
  if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The lower bound is strict because -2^63 is itself a valid int64_t and an exact double. Within
  // the bounds 3.9 gives 3 and -3.9 gives -3.
  if (*d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(*d));
}

base::Result<Service> Service::NewService(const config::Config& cfg) {
  return Service(TRY(ticket::Service::NewService(cfg)));
}

// A workflow can be reached and still end in failure, so the terminal state is checked apart from
// the call's own error. A success without state data yields an empty object, which leaves it to
// callers to check the members they need.
base::Result<Object> Service::run(const base::Context& ctx, const std::string& type, Object initialData) {
  initialData["organization_uuid"] = TRY(remote_.org(ctx));
  auto state =
      TRY(remote_.runTerminal(ctx, type, std::move(initialData), std::string(kTriggeredBy), ticket::kRunTimeout));
  if (ticket::terminalFailure(state)) return base::fail(ticket::failedWorkflow(type, state.data()));
  return std::move(state.state_data).value_or(Object{});
}

// Inspects twice because the binding lies in the Git directory that the first pass finds, while
// the ahead and behind counts need the target ref that only the binding holds.
base::Result<Service::Bound> Service::readBound(const base::Context& ctx, std::string_view dir) {
  const Snapshot located = TRY(Inspect(ctx, dir, ""));
  Binding binding = TRY(LoadBinding(located));
  Snapshot snapshot = TRY(Inspect(ctx, dir, binding.TargetRef));
  return Bound{std::move(snapshot), std::move(binding)};
}

base::Result<std::string> Service::registerRepository(const base::Context& ctx, const Snapshot& snapshot,
                                                      const Identity& identity, const std::string& targetRef) {
  const Object data = TRY(run(ctx, "git.repository.register",
                              {{"repository_fingerprint", identity.repositoryFingerprint},
                               {"display_name", base::filepath::base(snapshot.Root)},
                               {"object_format", snapshot.ObjectFormat},
                               {"default_branch_ref", targetRef},
                               {"registered_by_uuid", identity.executor}}));
  // The id goes into the begin request and the binding, so an empty one stops here.
  std::string uuid = ticket::textMember(ticket::objectMember(data, "repository"), "repository_uuid");
  if (uuid.empty()) return base::fail("git.repository.register returned no repository_uuid");
  return uuid;
}

base::Result<StatusResult> Service::Begin(const base::Context& ctx, std::string_view dir, const std::string& ticketUUID,
                                          const std::string& targetRef) {
  if (ticketUUID.empty()) return base::fail("ticket_uuid is required");
  const Snapshot snapshot = TRY(Inspect(ctx, dir, targetRef));
  const Identity identity = TRY(EnsureIdentity(ctx, dir, snapshot));
  TRY(remote_.org(ctx));
  const std::string repositoryUUID = TRY(registerRepository(ctx, snapshot, identity, targetRef));
  const Object data = TRY(run(ctx, "ticket.git-work.begin",
                              {{"ticket_uuid", ticketUUID},
                               {"repository_uuid", repositoryUUID},
                               {"executor_uuid", identity.executor},
                               {"worktree_uuid", identity.worktree},
                               {"branch_ref", snapshot.BranchRef},
                               {"target_ref", targetRef},
                               {"base_oid", snapshot.HeadOID},
                               {"head_oid", snapshot.HeadOID}}));
  const Object work = ticket::objectMember(data, "work");
  Binding binding;
  binding.WorkUUID = ticket::textMember(work, "work_uuid");
  if (binding.WorkUUID.empty()) return base::fail("ticket.git-work.begin returned no work_uuid");
  binding.TicketUUID = ticketUUID;
  binding.RepositoryUUID = repositoryUUID;
  binding.ExecutorUUID = identity.executor;
  binding.WorktreeUUID = identity.worktree;
  binding.TargetRef = targetRef;
  // The head at the time of Begin becomes the fixed base that later observations repeat as
  // base_oid.
  binding.BaseOID = snapshot.HeadOID;
  // Numbering continues from the platform's count: a last_sequence of 7 makes the first
  // observation 8, and a value that is not a number counts as 0.
  binding.Sequence = sequenceNumber(ticket::member(work, "last_sequence"));
  {
    // The inner block ends the lock's life before Sync, which acquires the same lock itself.
    const auto lock = TRY(BindingLock::acquire(snapshot));
    TRY(SaveBinding(snapshot, binding));
  }
  return Sync(ctx, dir);
}

base::Result<StatusResult> Service::Sync(const base::Context& ctx, std::string_view dir) {
  // One sync at a time per worktree, from read to confirmation: two at once
  // would each write the binding from their own read, so one could drop the
  // other's pending observation and a sequence come back with another key.
  const Snapshot located = TRY(Inspect(ctx, dir, ""));
  // The first snapshot only locates the lock; state and binding are read again once it is held.
  const auto lock = TRY(BindingLock::acquire(located));
  Bound bound = TRY(readBound(ctx, dir));
  Binding& binding = bound.binding;
  // An observation left by an earlier call goes out as stored, even if HEAD has moved since. With
  // 5 pending for an old commit, this call sends 5 and the next Sync reports the new commit as 6.
  if (!binding.Pending) {
    if (binding.Sequence == std::numeric_limits<int64_t>::max()) {
      return base::fail(base::errorf("observation sequence %d cannot grow", binding.Sequence));
    }
    binding.Pending = newObservation(binding, bound.snapshot);
    // Saved before sending, so after a crash or a lost reply the next Sync finds the same sequence
    // and key.
    TRY(SaveBinding(bound.snapshot, binding));
  }
  const Object data = TRY(run(ctx, "ticket.git-work.observe", observeData(binding, *binding.Pending)));
  // Reached only when the workflow succeeded. The advanced sequence and the cleared pending entry
  // go out in one save; if that fails, the file still holds the observation and it is sent again
  // under its old key.
  binding.Sequence = binding.Pending->Sequence;
  binding.Pending.reset();
  TRY(SaveBinding(bound.snapshot, binding));
  return StatusResult{std::move(bound.snapshot), std::move(binding),
                      ticket::generic(ticket::objectMember(data, "work"))};
}

// Takes no lock and sends no observation, so a pending one stays pending.
base::Result<StatusResult> Service::Status(const base::Context& ctx, std::string_view dir) {
  Bound bound = TRY(readBound(ctx, dir));
  const Object data = TRY(run(ctx, "ticket.git-work.get", {{"work_uuid", bound.binding.WorkUUID}}));
  return StatusResult{std::move(bound.snapshot), std::move(bound.binding),
                      ticket::generic(ticket::objectMember(data, "work"))};
}

base::Result<Object> Service::reconcile(const base::Context& ctx, const Bound& bound) {
  return run(ctx, "ticket.git-work.reconcile",
             {{"work_uuid", bound.binding.WorkUUID}, {"local_head_oid", bound.snapshot.HeadOID}});
}

// A mismatch is a normal result with matches false, not an error; Deliver is the one that refuses
// it.
base::Result<VerifyResult> Service::Verify(const base::Context& ctx, std::string_view dir) {
  Bound bound = TRY(readBound(ctx, dir));
  const Object data = TRY(reconcile(ctx, bound));
  VerifyResult out;
  out.matches = ticket::boolMember(data, "matches");
  out.status = StatusResult{std::move(bound.snapshot), std::move(bound.binding),
                            ticket::generic(ticket::objectMember(data, "work"))};
  return out;
}

base::Result<DeliverResult> Service::Deliver(const base::Context& ctx, std::string_view dir,
                                             const std::string& policyUUID) {
  if (policyUUID.empty()) {
    return base::fail(
        "a repository delivery policy UUID is required; list the active versions with the "
        "ticket.repository-policy.list workflow");
  }
  Bound bound = TRY(readBound(ctx, dir));
  const Snapshot& local = bound.snapshot;
  // The local checks come before reconcile, so a dirty or empty worktree fails without starting a
  // workflow.
  if (local.Dirty) return base::fail("worktree is dirty: commit or set aside local changes before delivering");
  if (local.HeadOID.empty()) return base::fail("local HEAD has no commit to deliver");
  const Object reconciled = TRY(reconcile(ctx, bound));
  if (!ticket::boolMember(reconciled, "matches")) {
    return base::fail(
        "local HEAD is not the Talvendo-acknowledged HEAD: run 'ticket work sync' and re-verify before delivering");
  }
  const std::string& work = bound.binding.WorkUUID;
  // The key depends on work, head and phase, so repeating Deliver for the same commit repeats both
  // keys, while a new commit gets new ones. The phase keeps the begin and publish keys apart.
  const Object begun = TRY(run(ctx, "ticket.software-delivery.begin",
                               {{"work_uuid", work},
                                {"idempotency_key", deliveryIdempotencyKey(work, local.HeadOID, "begin")},
                                {"policy_uuid", policyUUID}}));
  const Object delivery = ticket::objectMember(begun, "delivery");
  const std::string deliveryUUID = ticket::textMember(delivery, "delivery_uuid");
  if (deliveryUUID.empty()) return base::fail("ticket.software-delivery.begin returned no delivery_uuid");
  // Handed on unchanged to the publication request, which therefore names the policy digest that
  // the begin step returned.
  const std::string policyDigest = ticket::textMember(delivery, "policy_digest");
  if (policyDigest.empty()) return base::fail("ticket.software-delivery.begin returned no policy_digest");
  const Object published = TRY(run(ctx, "ticket.git-delivery.publish-request",
                                   {{"delivery_uuid", deliveryUUID},
                                    {"sequence", bound.binding.Sequence},
                                    {"idempotency_key", deliveryIdempotencyKey(work, local.HeadOID, "publish")},
                                    {"requested_head_oid", local.HeadOID},
                                    {"destination_ref", local.BranchRef},
                                    {"policy_digest", policyDigest}}));
  DeliverResult out;
  out.delivery_uuid = deliveryUUID;
  out.attempt = ticket::generic(ticket::objectMember(published, "attempt"));
  out.created = ticket::boolMember(published, "created");
  // The moves come last because local and work are references into bound.
  out.local = std::move(bound.snapshot);
  out.binding = std::move(bound.binding);
  return out;
}

}  // namespace gitwork
