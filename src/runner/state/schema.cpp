// The state database's schema: set up on every open, then raised step by
// step from older files. Each step adds its columns only when missing, so a
// step cut short between its change and its version update completes on the
// next open.
#include <array>
#include <chrono>

#include "base/format.h"
#include "runner/state/connection.h"

namespace runner::state {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr std::string_view kOutboxWorkSequenceIndex =
    "CREATE INDEX IF NOT EXISTS ix_outbox_work_sequence ON outbox ("
    "json_extract(CAST(payload_json AS TEXT), '$.work_uuid'), "
    "CAST(json_extract(CAST(payload_json AS TEXT), '$.sequence') AS INTEGER)) "
    "WHERE kind = 'git_observation' AND json_valid(CAST(payload_json AS TEXT))";

// Statement by statement, in order; the first failure stops the set-up.
// The tables and indexes, for a file not yet at the current version.
constexpr std::array<std::string_view, 13> kSchema = {
    "CREATE TABLE IF NOT EXISTS schema_meta (\n"
    "  version INTEGER NOT NULL\n"
    ")",
    // A new file starts at the current version; an old one keeps its own.
    "INSERT INTO schema_meta (version) SELECT 5 WHERE NOT EXISTS (SELECT 1 FROM schema_meta)",
    "CREATE TABLE IF NOT EXISTS runner_meta (\n"
    "  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "  executor_key TEXT NOT NULL,\n"
    "  organization_uuid TEXT,\n"
    "  runner_group_uuid TEXT,\n"
    "  runner_instance_uuid TEXT,\n"
    "  drain_requested INTEGER NOT NULL DEFAULT 0,\n"
    "  drain_reason TEXT,\n"
    "  control_token TEXT,\n"
    "  updated_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS repositories (\n"
    "  repository_uuid TEXT PRIMARY KEY,\n"
    "  canonical_path TEXT NOT NULL UNIQUE,\n"
    "  repository_fingerprint TEXT NOT NULL,\n"
    "  delivery_binding_key TEXT,\n"
    "  delivery_remote TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS assignments (\n"
    "  runner_execution_uuid TEXT PRIMARY KEY,\n"
    "  worktree_uuid TEXT NOT NULL UNIQUE,\n"
    "  repository_uuid TEXT NOT NULL,\n"
    "  assignment_json BLOB NOT NULL,\n"
    "  local_phase TEXT NOT NULL,\n"
    "  worktree_path TEXT,\n"
    "  head_oid TEXT,\n"
    "  observation_sequence INTEGER NOT NULL DEFAULT 0,\n"
    "  terminal_acknowledged INTEGER NOT NULL DEFAULT 0,\n"
    "  cleanup_state TEXT NOT NULL DEFAULT 'retained',\n"
    "  last_error_code TEXT,\n"
    "  validation_evidence_json BLOB NOT NULL DEFAULT '[]',\n"
    "  updated_at TEXT NOT NULL,\n"
    "  run_may_live INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  runner_execution_uuid TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  idempotency_key TEXT NOT NULL UNIQUE,\n"
    "  payload_json BLOB NOT NULL,\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  acknowledged_at TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  last_error TEXT,\n"
    "  delivered_at TEXT,\n"
    "  send_started_at TEXT,\n"
    "  FOREIGN KEY (runner_execution_uuid) REFERENCES assignments (runner_execution_uuid)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ix_outbox_pending ON outbox (acknowledged_at, id)",
    "CREATE INDEX IF NOT EXISTS ix_assignments_recovery ON assignments (terminal_acknowledged, local_phase, "
    "updated_at)",
    // Queueing an observation reads the highest sequence of its work, which
    // only the payload holds: without this the read scans every outbox row
    // ever queued. The terms are the query's own, as SQLite matches them.
    // Payloads that are not JSON stay out, so that one damaged row cannot
    // stop the file from opening. Files of version 5 gain it on open; a
    // program that predates it keeps reading and writing them unchanged.
    kOutboxWorkSequenceIndex,
    // What a serve reads per assignment and per tick, each bounded by the
    // rows it is about rather than by the runner's whole history: an
    // execution's own events, the rows not yet cleaned up (oldest update
    // first, as recovery and status list them), the rows still in flight,
    // and those waiting for a safe retry. Files of version 5 gain them on
    // open, as they gained the index above.
    "CREATE INDEX IF NOT EXISTS ix_outbox_execution ON outbox (runner_execution_uuid)",
    "CREATE INDEX IF NOT EXISTS ix_assignments_recoverable ON assignments (updated_at) "
    "WHERE cleanup_state <> 'cleaned'",
    "CREATE INDEX IF NOT EXISTS ix_assignments_unfinished ON assignments (updated_at) "
    "WHERE terminal_acknowledged = 0",
    "CREATE INDEX IF NOT EXISTS ix_assignments_retry ON assignments (updated_at) "
    "WHERE cleanup_state = 'retry_pending'",
};

struct Column {
  std::string_view table;
  std::string_view name;
  std::string_view definition;
};

// Why a pending event's last delivery failed. Files of version 5 gain it on
// open, as they gained the indexes above: a program that predates it names
// the columns it reads and writes, so it goes on using them unchanged.
constexpr Column kOutboxLastError{"outbox", "last_error", "TEXT"};
// What the outcome ledger tracks of a row and of an event, gained on open
// the same way: a process of the row's run may still live, and when the
// control plane took the event.
constexpr Column kAssignmentRunMayLive{"assignments", "run_may_live", "INTEGER NOT NULL DEFAULT 0"};
constexpr Column kOutboxDeliveredAt{"outbox", "delivered_at", "TEXT"};
// When a send of the event first began, gained on open the same way: only an
// event sent before can be one the control plane holds already. A file
// without it has none set, so a conflict on its next send is not taken as
// delivery unless failures were counted.
constexpr Column kOutboxSendStartedAt{"outbox", "send_started_at", "TEXT"};
// The text an older program left on a delivered event whose acknowledgement
// the store refused, in place of the delivery time.
constexpr std::string_view kOldDeliveredMark = "delivered; acknowledgement not stored";

struct UpgradeStep {
  int64_t from;
  std::vector<Column> columns;
};

const std::vector<UpgradeStep>& upgradeSteps() {
  static const std::vector<UpgradeStep> steps = {
      {1, {{"runner_meta", "control_token", "TEXT"}}},
      {2, {{"repositories", "delivery_binding_key", "TEXT"}, {"repositories", "delivery_remote", "TEXT"}}},
      {3, {{"runner_meta", "drain_reason", "TEXT"}}},
      {4, {{"assignments", "validation_evidence_json", "BLOB NOT NULL DEFAULT '[]'"}}},
  };
  return steps;
}

base::Result<bool> hasColumn(sqlite::Database& db, const Column& column) {
  return base::wrap("inspect runner state schema", [&]() -> base::Result<bool> {
    // PRAGMA arguments cannot be bound; the table names are our constants.
    auto stmt = TRY(db.prepare("PRAGMA table_info(" + std::string(column.table) + ")"));
    while (TRY(stmt.step())) {
      if (stmt.columnText(1) == column.name) return true;
    }
    return false;
  });
}

base::Result<> addMissingColumn(sqlite::Database& db, const Column& column, int64_t target) {
  if (TRY(hasColumn(db, column))) return {};
  const std::string sql = "ALTER TABLE " + std::string(column.table) + " ADD COLUMN " + std::string(column.name) + " " +
                          std::string(column.definition);
  return base::wrapped(base::sprintf("migrate runner state schema to version %d", target), db.exec(sql));
}

base::Result<> recordVersion(sqlite::Database& db, int64_t version) {
  return base::wrap(base::sprintf("record runner state schema version %d", version), [&]() -> base::Result<> {
    auto stmt = TRY(db.prepare("UPDATE schema_meta SET version = ?"));
    return stmt.bindInt(1, version).run();
  });
}

base::Result<int64_t> readVersion(sqlite::Database& db) {
  return base::wrap("read runner state schema", [&]() -> base::Result<int64_t> {
    auto stmt = TRY(db.prepare("SELECT version FROM schema_meta LIMIT 1"));
    TRY(stmt.stepRow());
    return stmt.columnInt(0);
  });
}

// A file at the current version with the index its last step makes, the
// indexes added since and the columns added since holds every table,
// index and column already: one query instead of a dozen statements on
// every open. Any doubt (no table yet, an error) runs the whole set-up.
bool isCurrent(sqlite::Database& db) {
  auto stmt = db.prepare(
      "SELECT (SELECT version FROM schema_meta LIMIT 1), (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
      "AND name IN ('ux_repositories_delivery_binding_key', 'ix_outbox_work_sequence', 'ix_outbox_execution', "
      "'ix_assignments_recoverable', 'ix_assignments_unfinished', 'ix_assignments_retry')), "
      "(SELECT COUNT(*) FROM pragma_table_info('outbox') WHERE name IN ('last_error', 'delivered_at', "
      "'send_started_at')) + "
      "(SELECT COUNT(*) FROM pragma_table_info('assignments') WHERE name = 'run_may_live')");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row && !stmt->isNull(0) && stmt->columnInt(0) == kStoreSchemaVersion && stmt->columnInt(1) == 6 &&
         stmt->columnInt(2) == 4;
}

base::Result<> upgrade(sqlite::Database& db) {
  int64_t version = TRY(readVersion(db));
  for (const auto& step : upgradeSteps()) {
    if (version != step.from) continue;
    const int64_t target = step.from + 1;
    for (const auto& column : step.columns) TRY(addMissingColumn(db, column, target));
    TRY(recordVersion(db, target));
    version = target;
  }
  if (version != kStoreSchemaVersion) return base::fail(base::errorf("unsupported runner state schema %d", version));
  TRY(addMissingColumn(db, kOutboxLastError, kStoreSchemaVersion));
  TRY(addMissingColumn(db, kAssignmentRunMayLive, kStoreSchemaVersion));
  if (!TRY(hasColumn(db, kOutboxDeliveredAt))) {
    // Every event acknowledged before counts as delivered (a retired one was
    // not told apart), and one an older program marked delivered by its
    // failure text is delivered: nothing known is lost on the way up.
    TRY(base::wrap("migrate runner state schema", [&]() -> base::Result<> {
      auto tx = TRY(sqlite::Transaction::begin(db));
      TRY(addMissingColumn(db, kOutboxDeliveredAt, kStoreSchemaVersion));
      TRY(db.exec("UPDATE outbox SET delivered_at = acknowledged_at WHERE acknowledged_at IS NOT NULL"));
      auto marked = TRY(db.prepare(
          "UPDATE outbox SET delivered_at = created_at WHERE acknowledged_at IS NULL AND substr(last_error, 1, ?1) = ?2"));
      TRY(marked.bindInt(1, static_cast<int64_t>(kOldDeliveredMark.size())).bindText(2, kOldDeliveredMark).run());
      return tx.commit();
    }));
  }
  TRY(addMissingColumn(db, kOutboxSendStartedAt, kStoreSchemaVersion));
  // Only now do both delivery columns exist in every file.
  return base::wrapped("enforce unique Git delivery bindings",
                       db.exec("CREATE UNIQUE INDEX IF NOT EXISTS ux_repositories_delivery_binding_key ON repositories "
                               "(delivery_binding_key) WHERE delivery_binding_key IS NOT NULL"));
}

}  // namespace

base::Result<> setUpSchema(sqlite::Database& db) {
  // The connection's own settings, on every open. The busy timeout first, so
  // that switching the journal mode waits for a second process's lock
  // instead of failing at once.
  TRY(base::wrap("initialize runner state schema", [&]() -> base::Result<> {
    db.setBusyTimeout(kBusyTimeout);
    TRY(db.exec("PRAGMA journal_mode = WAL"));
    // SQLite's default page cache (2 MB) keeps each page read or written
    // until it is full, so a serving runner's memory grew with every
    // assignment it stored until the file passed that size. Each statement
    // here touches a few pages.
    TRY(db.exec("PRAGMA cache_size = -256"));
    return db.enforceForeignKeys();
  }));
  if (isCurrent(db)) return {};
  TRY(base::wrap("initialize runner state schema", [&]() -> base::Result<> {
    for (std::string_view sql : kSchema) TRY(db.exec(sql));
    return {};
  }));
  return upgrade(db);
}

}  // namespace runner::state
