// What the store's source files share and nobody else uses: the connection
// behind its lock, the clock, stored time forms, the assignment row reader
// and the schema set-up.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "runner/state/sqlite.h"
#include "runner/state/store.h"

namespace runner::state {

struct Store::State {
  std::mutex mu;
  sqlite::Database db;
  Clock clock;
};

// The connection held for one operation. While held, statements are
// interrupted once ctx ends.
class StoreConnection {
 public:
  // Waits for the connection; fails with ctx's error when it already ended,
  // or "sql: database is closed".
  [[nodiscard]] static base::Result<StoreConnection> acquire(Store::State* state, const base::Context& ctx);

  StoreConnection(StoreConnection&& other) noexcept;
  StoreConnection& operator=(StoreConnection&&) = delete;
  ~StoreConnection();

  sqlite::Database& db() { return state_->db; }
  // The clock's current time in the stored form.
  std::string now() const;
  base::SystemTime nowTime() const { return state_->clock(); }

 private:
  StoreConnection(Store::State* state, std::unique_lock<std::mutex> lock) : state_(state), lock_(std::move(lock)) {}
  Store::State* state_;
  std::unique_lock<std::mutex> lock_;
};

// UTC RFC 3339 with "Z" and up to nine fraction digits, zeros trimmed.
std::string storedTime(base::SystemTime t);
// kZeroTime for a text that does not parse.
base::SystemTime parseStoredTime(std::string_view text);

// The columns readAssignment expects, in its order.
inline constexpr std::string_view kAssignmentColumns =
    "assignment_json, local_phase, worktree_path, head_oid, observation_sequence, terminal_acknowledged, "
    "cleanup_state, last_error_code, validation_evidence_json, updated_at";

// The current row of stmt, selected with kAssignmentColumns. Errors:
// "decode local assignment: ...", "decode local validation evidence: ...".
[[nodiscard]] base::Result<LocalAssignment> readAssignment(const sqlite::Statement& stmt);

// Connection settings, tables and indexes, then every upgrade step up to
// the current version (see Store::open for the texts).
[[nodiscard]] base::Result<> setUpSchema(sqlite::Database& db);

}  // namespace runner::state
