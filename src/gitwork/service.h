// Ticket work: binds a local branch and worktree to a ticket and keeps the
// platform's view of it in step through remote workflows. Only local refs
// and objects are read; every observation is numbered, written to the
// binding before it is sent, and resent unchanged until the platform
// accepts it, so a repeated or interrupted command is recognised by its
// idempotency key and never skips or reuses a sequence number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json_record.h"
#include "base/result.h"
#include "config/config.h"
#include "gitwork/inspect.h"
#include "gitwork/store.h"
#include "ticket/service.h"

namespace gitwork {

using Object = ticket::Object;

inline constexpr std::string_view kTriggeredBy = "sabrel:gitwork";

// What begin, sync, status and verify print.
struct StatusResult {
  Snapshot local;
  Binding binding;
  Object remote;  // the platform's work record; omitted when empty

  static constexpr auto kFields = std::make_tuple(
      base::json::field("local", &StatusResult::local), base::json::field("binding", &StatusResult::binding),
      base::json::field("remote", &StatusResult::remote, base::json::OmitEmpty));
};

struct VerifyResult {
  StatusResult status;
  bool matches = false;  // the local head is the acknowledged head
};

// What deliver prints.
struct DeliverResult {
  Snapshot local;
  Binding binding;
  std::string delivery_uuid;
  Object attempt;  // omitted when empty
  bool created = false;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("local", &DeliverResult::local), base::json::field("binding", &DeliverResult::binding),
      base::json::field("delivery_uuid", &DeliverResult::delivery_uuid),
      base::json::field("attempt", &DeliverResult::attempt, base::json::OmitEmpty),
      base::json::field("created", &DeliverResult::created));
};

class Service {
 public:
  // The token read once (its error as is), the configured workflow API.
  [[nodiscard]] static base::Result<Service> NewService(const config::Config& cfg);
  explicit Service(ticket::Service remote) : remote_(std::move(remote)) {}

  // Registers the repository, begins the work on the platform, writes a new
  // binding at the platform's last sequence and syncs once. Errors include
  // "ticket_uuid is required", "git.repository.register returned no
  // repository_uuid", "ticket.git-work.begin returned no work_uuid".
  [[nodiscard]] base::Result<StatusResult> Begin(const base::Context& ctx, std::string_view dir,
                                                 const std::string& ticketUUID, const std::string& targetRef);
  // Sends the pending observation, or a new one made from the local state
  // and saved first. A refused observation stays pending in the binding.
  // A binding at the largest sequence fails with "observation sequence <n>
  // cannot grow".
  [[nodiscard]] base::Result<StatusResult> Sync(const base::Context& ctx, std::string_view dir);
  // The local state, the binding as stored and the platform's record.
  [[nodiscard]] base::Result<StatusResult> Status(const base::Context& ctx, std::string_view dir);
  // Asks the platform whether the local head is the acknowledged one.
  [[nodiscard]] base::Result<VerifyResult> Verify(const base::Context& ctx, std::string_view dir);
  // Raises the delivery and one publication request for the acknowledged
  // head of a clean worktree; never writes the binding. Checks, in order:
  // the policy, the binding, a dirty worktree, a head, the reconciliation.
  [[nodiscard]] base::Result<DeliverResult> Deliver(const base::Context& ctx, std::string_view dir,
                                                    const std::string& policyUUID);

 private:
  struct Bound {
    Snapshot snapshot;
    Binding binding;
  };
  [[nodiscard]] base::Result<Bound> readBound(const base::Context& ctx, std::string_view dir);
  [[nodiscard]] base::Result<Object> run(const base::Context& ctx, const std::string& type, Object initialData);
  [[nodiscard]] base::Result<std::string> registerRepository(const base::Context& ctx, const Snapshot& snapshot,
                                                             const Identity& identity, const std::string& targetRef);
  [[nodiscard]] base::Result<Object> reconcile(const base::Context& ctx, const Bound& bound);

  ticket::Service remote_;
};

// SHA-256 (lower-case hex) of the work, the sequence, the ref, the head and
// "true"/"false", joined by the unit separator (0x1F).
std::string observationKey(std::string_view workUUID, int64_t sequence, std::string_view refName,
                           std::string_view headOID, bool dirty);

// SHA-256 of the work, the head and the phase ("begin" or "publish"),
// joined by the unit separator.
std::string deliveryIdempotencyKey(std::string_view workUUID, std::string_view headOID, std::string_view phase);

// A JSON number truncated toward zero and clamped to the int64 range; 0 for
// anything else.
int64_t sequenceNumber(const base::json::Value& v);

}  // namespace gitwork
