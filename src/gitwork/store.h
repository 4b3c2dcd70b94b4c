// The ticket-work binding: the file "work.json" in the directory "talvendo"
// under a worktree's own Git directory, which ties the worktree to a ticket's
// Git work on the platform. Each linked worktree has its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/files.h"
#include "base/json_record.h"
#include "base/result.h"
#include "gitwork/inspect.h"

namespace gitwork {

// An observation recorded but not yet accepted by the platform.
struct PendingObservation {
  int64_t Sequence = 0;
  std::string IdempotencyKey;
  std::string RefName;
  std::string BaseOID;
  std::string HeadOID;
  bool Dirty = false;
  std::optional<int64_t> AheadCount;
  std::optional<int64_t> BehindCount;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("sequence", &PendingObservation::Sequence),
      base::json::field("idempotency_key", &PendingObservation::IdempotencyKey),
      base::json::field("ref_name", &PendingObservation::RefName),
      base::json::field("base_oid", &PendingObservation::BaseOID, base::json::OmitEmpty),
      base::json::field("head_oid", &PendingObservation::HeadOID, base::json::OmitEmpty),
      base::json::field("dirty", &PendingObservation::Dirty),
      base::json::field("ahead_count", &PendingObservation::AheadCount, base::json::OmitEmpty),
      base::json::field("behind_count", &PendingObservation::BehindCount, base::json::OmitEmpty));
};

struct Binding {
  std::string TicketUUID;
  std::string RepositoryUUID;
  std::string WorkUUID;  // required
  std::string ExecutorUUID;
  std::string WorktreeUUID;
  std::string TargetRef;  // also the base of the ahead and behind counts
  std::string BaseOID;
  int64_t Sequence = 0;  // the last observation the platform accepted
  std::optional<PendingObservation> Pending;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("ticket_uuid", &Binding::TicketUUID),
      base::json::field("repository_uuid", &Binding::RepositoryUUID),
      base::json::field("work_uuid", &Binding::WorkUUID),
      base::json::field("executor_uuid", &Binding::ExecutorUUID),
      base::json::field("worktree_uuid", &Binding::WorktreeUUID),
      base::json::field("target_ref", &Binding::TargetRef, base::json::OmitEmpty),
      base::json::field("base_oid", &Binding::BaseOID, base::json::OmitEmpty),
      base::json::field("sequence", &Binding::Sequence),
      base::json::field("pending", &Binding::Pending, base::json::OmitEmpty));
};

// The largest binding file read back.
inline constexpr size_t kBindingFileLimit = 1 << 20;

// <snapshot.GitDir>/talvendo/work.json
std::string bindingPath(const Snapshot& snapshot);

// The binding of the snapshot's worktree; undeclared keys are ignored.
// Errors: "no ticket work binding; run quarnel-sabrel ticket work begin"
// (missing file), the read error, "decode <path>: <cause>",
// "<path> contains no work_uuid".
[[nodiscard]] base::Result<Binding> LoadBinding(const Snapshot& snapshot);

// An exclusive hold on the binding of one worktree, taken on the file
// "work.json.lock" beside it (made 0600, its directory 0700, when missing)
// and released when the object goes. A second holder, in this process or
// another, waits until the first has gone. Errors: "lock <path>: <reason>".
class BindingLock {
 public:
  [[nodiscard]] static base::Result<BindingLock> acquire(const Snapshot& snapshot);

 private:
  explicit BindingLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Replaces the file atomically: JSON indented by two spaces, one newline,
// mode 0600, missing directories made 0700. A failure leaves the old file.
[[nodiscard]] base::Result<> SaveBinding(const Snapshot& snapshot, const Binding& binding);

}  // namespace gitwork
