// What the store's source files share and nobody else uses: the connection
// behind its lock, the clock, stored time forms, the row-list and assignment
// row readers and the schema set-up.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/state/sqlite.h"
#include "runner/state/store.h"

namespace runner::state {

struct Store::State {
  std::mutex mu;
  sqlite::Database db;
  std::shared_ptr<const base::TimeSource> time;
  std::string dir;   // the database's directory
  std::string file;  // the database file as SQLite opened it
  // Executions whose row a listing set aside as unreadable, each logged
  // once; under mu.
  std::set<std::string> setAside;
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
  base::SystemTime nowTime() const { return state_->time->wall(); }

 private:
  StoreConnection(Store::State* state, std::unique_lock<std::mutex> lock) : state_(state), lock_(std::move(lock)) {}
  Store::State* state_;
  std::unique_lock<std::mutex> lock_;
};

// UTC RFC 3339 with "Z" and up to nine fraction digits, zeros trimmed.
std::string storedTime(base::SystemTime t);
// kZeroTime for a text that does not parse.
base::SystemTime parseStoredTime(std::string_view text);

// Sets no parameters.
struct NoBinding {
  void operator()(sqlite::Statement&) const {}
};

// The rows sql selects, each read by readRow (giving Row, Result<Row>, or
// Result<std::optional<Row>> whose nullopt leaves the row out),
// after bind set the statement's parameters. Failing to prepare the query or
// to reach its first row reads "<what>: <cause>"; a later row's failure and
// readRow's own come back unchanged.
template <class Row, class ReadRow, class Bind = NoBinding>
[[nodiscard]] base::Result<std::vector<Row>> queryRows(StoreConnection& conn, std::string_view what,
                                                       std::string_view sql, ReadRow readRow, Bind bind = {});

// The same over a connection acquired for the query; failing to acquire it
// reads "<what>: <cause>" too.
template <class Row, class ReadRow, class Bind = NoBinding>
[[nodiscard]] base::Result<std::vector<Row>> queryRows(Store::State* state, const base::Context& ctx,
                                                       std::string_view what, std::string_view sql, ReadRow readRow,
                                                       Bind bind = {});

// The same rows handed one at a time to visit (taking Row&& and giving
// Result<>) as each is read, so that none is kept; a failure of visit stops
// the query and comes back unchanged. The connection is held until the last
// row.
template <class Row, class ReadRow, class Visit, class Bind = NoBinding>
[[nodiscard]] base::Result<> visitRows(StoreConnection& conn, std::string_view what, std::string_view sql,
                                       ReadRow readRow, Visit visit, Bind bind = {});
template <class Row, class ReadRow, class Visit, class Bind = NoBinding>
[[nodiscard]] base::Result<> visitRows(Store::State* state, const base::Context& ctx, std::string_view what,
                                       std::string_view sql, ReadRow readRow, Visit visit, Bind bind = {});

// A stored free text as read: its first kStoredTextReadBytes bytes (bytes,
// not characters, hence the blob).
#define QS_STORED_TEXT(column) "substr(CAST(" column " AS BLOB), 1, 4609)"
static_assert(kStoredTextReadBytes == 4609, "QS_STORED_TEXT reads kStoredTextReadBytes");

// The columns readAssignment expects, in its order.
inline constexpr std::string_view kAssignmentColumns =
    "assignment_json, local_phase, worktree_path, head_oid, observation_sequence, terminal_acknowledged, "
    "cleanup_state, " QS_STORED_TEXT("last_error_code") ", validation_evidence_json, updated_at, runner_execution_uuid, "
    "run_may_live";
// The column of kAssignmentColumns that names the row's execution.
inline constexpr int kAssignmentExecutionColumn = 10;
// How many columns kAssignmentColumns names: a listing's own columns follow.
inline constexpr int kAssignmentColumnCount = 12;

// The current row of stmt, selected with kAssignmentColumns. Errors:
// "decode local assignment: ...", "decode local validation evidence: ...".
[[nodiscard]] base::Result<LocalAssignment> readAssignment(const sqlite::Statement& stmt);

// Applies update to the execution's row as Store::updateAssignment
// describes, with from as Store::moveAssignment tests it when given; the
// rows changed (0 when there is none, or the row is in another stage).
[[nodiscard]] base::Result<int64_t> writeAssignmentUpdate(StoreConnection& conn, std::string_view executionUUID,
                                                          const AssignmentUpdate& update,
                                                          const std::optional<std::vector<std::string>>& from);
// Whether the execution has a row.
[[nodiscard]] base::Result<bool> rowExists(StoreConnection& conn, std::string_view executionUUID);

// Connection settings, tables and indexes, then every upgrade step up to
// the current version (see Store::open for the texts).
[[nodiscard]] base::Result<> setUpSchema(sqlite::Database& db);

// ---- implementation details ----

template <class Row, class ReadRow, class Visit, class Bind>
base::Result<> visitRows(StoreConnection& conn, std::string_view what, std::string_view sql, ReadRow readRow,
                         Visit visit, Bind bind) {
  auto stmt = TRY(base::wrapped(what, conn.db().prepare(sql)));
  bind(stmt);
  bool more = TRY(base::wrapped(what, stmt.step()));
  while (more) {
    if constexpr (std::is_same_v<decltype(readRow(stmt)), base::Result<std::optional<Row>>>) {
      // A reader that sets a row aside gives nothing for it.
      auto row = readRow(stmt);
      if (!row) return base::fail(std::move(row).error());
      if (*row) TRY(visit(std::move(**row)));
    } else {
      base::Result<Row> row = readRow(stmt);
      if (!row) return base::fail(std::move(row).error());
      TRY(visit(std::move(*row)));
    }
    more = TRY(stmt.step());
  }
  return {};
}

template <class Row, class ReadRow, class Visit, class Bind>
base::Result<> visitRows(Store::State* state, const base::Context& ctx, std::string_view what, std::string_view sql,
                         ReadRow readRow, Visit visit, Bind bind) {
  auto conn = TRY(base::wrapped(what, StoreConnection::acquire(state, ctx)));
  return visitRows<Row>(conn, what, sql, std::move(readRow), std::move(visit), std::move(bind));
}

template <class Row, class ReadRow, class Bind>
base::Result<std::vector<Row>> queryRows(StoreConnection& conn, std::string_view what, std::string_view sql,
                                         ReadRow readRow, Bind bind) {
  std::vector<Row> out;
  TRY(visitRows<Row>(
      conn, what, sql, std::move(readRow),
      [&out](Row&& row) -> base::Result<> {
        out.push_back(std::move(row));
        return {};
      },
      std::move(bind)));
  return out;
}

template <class Row, class ReadRow, class Bind>
base::Result<std::vector<Row>> queryRows(Store::State* state, const base::Context& ctx, std::string_view what,
                                         std::string_view sql, ReadRow readRow, Bind bind) {
  auto conn = TRY(base::wrapped(what, StoreConnection::acquire(state, ctx)));
  return queryRows<Row>(conn, what, sql, std::move(readRow), std::move(bind));
}

}  // namespace runner::state
