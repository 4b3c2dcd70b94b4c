/*
 * Exercises the runner's state store on real SQLite files: how a file is created, made private,
 * upgraded or refused, and what assignments, repositories, identity and outbox events read back as
 * afterwards. Changes go in through the store or, for states a test has to plant, through the
 * sqlite3 shell, and either side then reads what the other committed. Where a file is made to look
 * like an older program's, or one of its pages is overwritten, the store is closed first and the
 * file opened again, because upgrades and repairs happen at open. Tests that depend on update
 * times put a manual clock under the store.
 */
#include "runner/state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/state/integrity_watch.h"
#include "runner/state/sqlite.h"
#include "runner/state/store_fixture.h"
#include "testkit/manual_clock.h"
#include "testkit/processes.h"

namespace {

using storetest::claimOf;
using storetest::ctx;
using storetest::sqlite3;
using storetest::StoreFixture;

// This is compared as exact text with the shell's .schema output, so spacing, column order and the
// order of the statements count, and a change of the store's schema has to be made here too. The
// sqlite_sequence table is SQLite's own: it comes with the first AUTOINCREMENT table, here outbox.
constexpr std::string_view kFreshSchema =
    "CREATE TABLE schema_meta (\n"
    "  version INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE runner_meta (\n"
    "  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "  executor_key TEXT NOT NULL,\n"
    "  organization_uuid TEXT,\n"
    "  runner_group_uuid TEXT,\n"
    "  runner_instance_uuid TEXT,\n"
    "  drain_requested INTEGER NOT NULL DEFAULT 0,\n"
    "  drain_reason TEXT,\n"
    "  control_token TEXT,\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE repositories (\n"
    "  repository_uuid TEXT PRIMARY KEY,\n"
    "  canonical_path TEXT NOT NULL UNIQUE,\n"
    "  repository_fingerprint TEXT NOT NULL,\n"
    "  delivery_binding_key TEXT,\n"
    "  delivery_remote TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE assignments (\n"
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
    ");\n"
    "CREATE TABLE outbox (\n"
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
    ");\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE INDEX ix_outbox_pending ON outbox (acknowledged_at, id);\n"
    "CREATE INDEX ix_assignments_recovery ON assignments (terminal_acknowledged, local_phase, updated_at);\n"
    "CREATE INDEX ix_outbox_work_sequence ON outbox (json_extract(CAST(payload_json AS TEXT), '$.work_uuid'), "
    "CAST(json_extract(CAST(payload_json AS TEXT), '$.sequence') AS INTEGER)) WHERE kind = 'git_observation' AND "
    "json_valid(CAST(payload_json AS TEXT));\n"
    "CREATE INDEX ix_outbox_execution ON outbox (runner_execution_uuid);\n"
    "CREATE INDEX ix_assignments_recoverable ON assignments (updated_at) WHERE cleanup_state <> 'cleaned';\n"
    "CREATE INDEX ix_assignments_unfinished ON assignments (updated_at) WHERE terminal_acknowledged = 0;\n"
    "CREATE INDEX ix_assignments_retry ON assignments (updated_at) WHERE cleanup_state = 'retry_pending';\n"
    "CREATE UNIQUE INDEX ux_repositories_delivery_binding_key ON repositories (delivery_binding_key) WHERE "
    "delivery_binding_key IS NOT NULL;\n";

// The fixtures are SQL scripts, not database files, so a test can append statements to one and
// feed the whole to the shell. QS_TEST_DATA_DIR has to be defined when this is compiled.
std::string fixtureSQL(const std::string& name) {
  return testkit::readFile(std::string(QS_TEST_DATA_DIR) + "/" + name);
}

// The column names of a table, in order, comma-separated.
std::string columns(const std::string& db, const std::string& table) {
  // Columns come in table order, so a column added by an upgrade shows up after those the file
  // began with. The shell ends its output with a newline, which the expected strings therefore
  // carry as well.
  return sqlite3(db, "SELECT group_concat(name) FROM pragma_table_info('" + table + "')");
}

// Sets the process umask for one scope.
struct Umask {
  // The umask call sets the new mask and returns the one before, which the destructor puts back.
  // The mask belongs to the whole process, so threads share it and a shell started in the scope
  // inherits it.
  mode_t old;
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
};

TEST(StoreOpen, NewFileHasTheCurrentSchemaAndIsPrivate) {
  testkit::TempDir dir;
  const std::string path = dir.join("a/b/runner.db");
  // A mask of 0 takes no permission bit away, so the 0700 and 0600 expected below have to come
  // from the store and not from the environment.
  Umask permissive(0);
  auto store = runner::state::Store::open(path);
  ASSERT_TRUE(store) << store.error().text();
  // This write goes through the open connection, so the -wal and -shm files are there, with the
  // token written, when their modes are read.
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = "executor-1", .ControlToken = "secret"}));

  // The store is still open here, and the shell reads the same file beside it as a second process.
  EXPECT_EQ(sqlite3(path, ".schema"), kFreshSchema);
  EXPECT_EQ(sqlite3(path, "SELECT version FROM schema_meta"), "5\n");
  EXPECT_EQ(sqlite3(path, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(testkit::fileMode(dir.join("a")), 0700);
  EXPECT_EQ(testkit::fileMode(dir.join("a/b")), 0700);
  // The -wal and -shm files hold the control token as much as the main file.
  for (const char* name : {"a/b/runner.db", "a/b/runner.db-wal", "a/b/runner.db-shm"}) {
    EXPECT_EQ(testkit::fileMode(dir.join(name)), 0600) << name;
  }
}

TEST(StoreOpen, ReopeningMakesLooseFilesPrivate) {
  testkit::TempDir dir;
  const std::string path = dir.join("runner.db");
  { ASSERT_TRUE(runner::state::Store::open(path)); }
  Umask permissive(0);
  // The mode is set after the first store has closed, so the private mode found later is the work
  // of the second open and not left from the first.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // An empty -shm with a loose mode is planted before the open. It checks that a sibling file
  // already there is tightened too, not just one the open creates.
  testkit::writeFile(path + "-shm", "", 0644);
  auto store = runner::state::Store::open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(testkit::fileMode(path), 0600);
  EXPECT_EQ(testkit::fileMode(path + "-shm"), 0600);
}

// Another process (an operator's `runner drain` beside a serving runner)
// holding the write lock makes a write wait, not fail "database is locked".
TEST(StoreOpen, AWriteWaitsForAnotherProcessesLock) {
  testkit::TempDir dir;
  const std::string path = dir.join("runner.db");
  auto store = runner::state::Store::open(path);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = "executor-1"}));
  const std::string locked = dir.join("locked");
  std::thread holder([&] {
    // The script goes in on standard input because a dot command needs a line of its own. The file
    // is touched while the transaction is open, so its appearance proves that the lock is held;
    // the lock then stays for the half second of sleep until COMMIT.
    sqlite3(path, "", "BEGIN IMMEDIATE;\n.shell touch " + locked + " && sleep 0.5\nCOMMIT;\n");
  });
  while (!std::filesystem::exists(locked)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above has seen the marker file, so this write normally meets the lock and has to wait
  // for it inside the store.
  auto saved = store->saveDrainRequest(ctx(), true, "maintenance");
  // Counted from when the lock was taken, not from when this thread saw it:
  // on a loaded machine the write may start late.
  const auto waited = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(locked);
  // The thread is joined before any assertion, since returning from the test with a joinable
  // std::thread would terminate the process.
  holder.join();
  ASSERT_TRUE(saved) << saved.error().text();
  // The lock is kept for about 500 ms after the touch, so a write that waited ends later than
  // that. Asking for 200 ms leaves room for coarse file times.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(sqlite3(path, "SELECT drain_requested, drain_reason FROM runner_meta"), "1|maintenance\n");
}

// An open of a file at the current version skips the schema statements; a
// file whose last step was cut short before its index, or that a release
// before the outbox's work-sequence index (or the serve's bounded reads)
// wrote, still gets it.
TEST(StoreOpen, ACurrentFileMissingAnIndexGetsItBack) {
  for (const char* index : {"ux_repositories_delivery_binding_key", "ix_outbox_work_sequence", "ix_outbox_execution",
                            "ix_assignments_recoverable", "ix_assignments_unfinished", "ix_assignments_retry"}) {
    SCOPED_TRACE(index);
    testkit::TempDir dir;
    const std::string path = dir.join("runner.db");
    { ASSERT_TRUE(runner::state::Store::open(path)); }
    // The listing is ordered by name because an index made again gets a new place in
    // sqlite_master. Sorted, the text from before the drop and the text after the repair can be
    // equal.
    const std::string schema = sqlite3(path, "SELECT sql FROM sqlite_master ORDER BY name");
    sqlite3(path, "", std::string("DROP INDEX ") + index + ";");
    auto store = runner::state::Store::open(path);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(sqlite3(path, "SELECT sql FROM sqlite_master ORDER BY name"), schema);
    // The version was 5 before the index was dropped and is still 5, so the missing index has to
    // be noticed by some other sign than the version number.
    EXPECT_EQ(sqlite3(path, "SELECT version FROM schema_meta"), "5\n");
  }
}

TEST(StoreOpen, FailuresNameTheirStep) {
  testkit::TempDir dir;
  std::string text;
  while (text.size() < 4096) text += "not a database ";
  testkit::writeFile(dir.join("file"), text);
  struct Case {
    std::string path;
    std::string wantPrefix;
  };
  // One text file serves two cases. As a parent directory it makes creating the path fail, and as
  // the database itself it fails when the schema is set up.
  const Case cases[] = {
      {"", "runner state database path is required"},
      {dir.join("file/runner.db"), "create runner state directory: "},
      {dir.join("file"), "initialize runner state schema: file is not a database"},
  };
  for (const auto& c : cases) {
    auto store = runner::state::Store::open(c.path);
    ASSERT_FALSE(store) << c.path;
    // Only the start is compared, because what follows the directory step's prefix depends on the
    // system's own error text and the temporary path.
    EXPECT_TRUE(store.error().text().starts_with(c.wantPrefix)) << store.error().text();
  }
}

// A file of a program that marked a delivery by the event's failure text
// and kept no delivery time: what it knew is not lost on the way up. Its
// acknowledged events count as delivered (a retired one was not told apart),
// and a pending one with the old text is delivered.
TEST(StoreOpen, AnOldOutboxKeepsWhatItKnewOfDeliveries) {
  testkit::TempDir dir;
  const std::string path = dir.join("runner.db");
  {
    // This store lives only inside the braces, so its connection is closed before the shell drops
    // columns from the table.
    auto store = runner::state::Store::open(path);
    ASSERT_TRUE(store) << store.error().text();
    for (const std::string execution : {"exec-1", "exec-2", "exec-3"}) {
      ASSERT_TRUE(store->saveClaim(ctx(), storetest::claimOf(execution, "work-" + execution)));
      ASSERT_TRUE(store->queueCompletion(ctx(), execution, storetest::completion(execution, "completed")));
    }
  }
  // As the older program left it.
  sqlite3(path, "",
          "ALTER TABLE outbox DROP COLUMN delivered_at;"
          "ALTER TABLE outbox DROP COLUMN send_started_at;"
          "UPDATE outbox SET acknowledged_at = created_at WHERE runner_execution_uuid = 'exec-1';"
          "UPDATE outbox SET last_error = 'delivered; acknowledgement not stored: disk I/O error' "
          "WHERE runner_execution_uuid = 'exec-2';"
          "UPDATE outbox SET last_error = 'control plane unavailable' WHERE runner_execution_uuid = 'exec-3';");
  auto store = runner::state::Store::open(path);
  ASSERT_TRUE(store) << store.error().text();
  auto pending = store->pendingOutbox(ctx(), 10);
  ASSERT_TRUE(pending) << pending.error().text();
  // The event of exec-1 was given an acknowledgement time and is no longer pending. Those of
  // exec-2 and exec-3 remain, in the order in which they were queued.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].RunnerExecutionUUID, "exec-2");
  // The old text began with the word delivered, and the upgrade turns that into the delivered
  // mark. The other pending event has a plain failure text and stays undelivered.
  EXPECT_TRUE((*pending)[0].Delivered);
  EXPECT_FALSE((*pending)[1].Delivered);
  // The dropped column held the delivery time, so an acknowledged event of such a file has nothing
  // but its acknowledgement to show for it. It still counts as live, which keeps exec-1 from being
  // owed a second report.
  EXPECT_EQ(*store->liveCompletionCount(ctx(), "exec-1"), 1);
  // It gains the mark of a begun send too, unset: that much is not known.
  EXPECT_FALSE((*pending)[1].SendStarted);
  // Setting the mark and reading it back shows that the added column can be written, not just that
  // it reads as unset.
  ASSERT_TRUE(store->markSendStarted(ctx(), (*pending)[1].ID));
  EXPECT_TRUE((*store->outboxEvent(ctx(), (*pending)[1].ID))->SendStarted);
}

// An execution handed out again is owed a report unless one reached the
// control plane or waits to: a retired one reached nobody.
TEST(StoreMove, OnlyPendingAndDeliveredCompletionsAreLive) {
  testkit::TempDir dir;
  auto store = runner::state::Store::open(dir.join("runner.db"));
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->saveClaim(ctx(), storetest::claimOf("exec-1")));
  auto first = store->queueCompletion(ctx(), "exec-1", storetest::completion("exec-1", "completed"));
  ASSERT_TRUE(first);
  // The completion is queued and not yet sent. Waiting to be sent is enough to count as live.
  EXPECT_EQ(*store->liveCompletionCount(ctx(), "exec-1"), 1);
  ASSERT_TRUE(store->retireOutbox(ctx(), first->ID));
  EXPECT_EQ(*store->liveCompletionCount(ctx(), "exec-1"), 0);
  // Retiring does not delete the row. The total still counts it, while the live count above has
  // dropped from 1 to 0.
  EXPECT_EQ(*store->completionCount(ctx(), "exec-1"), 1);

  auto second = store->queueCompletion(ctx(), "exec-1", storetest::completion("exec-1", "failed"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(store->markDelivered(ctx(), second->ID));
  auto marked = store->outboxEvent(ctx(), second->ID);
  // The outer result says whether the read worked and the inner optional whether the event exists,
  // so both are checked before the event is used.
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->Delivered);
  // Delivery and acknowledgement are separate marks. Between the two calls the event is delivered
  // but still unacknowledged.
  EXPECT_FALSE((*marked)->Acknowledged);
  ASSERT_TRUE(store->acknowledgeOutbox(ctx(), second->ID));
  // Acknowledging after delivery leaves the count at 1: the delivered completion still counts, and
  // the retired one from before still does not.
  EXPECT_EQ(*store->liveCompletionCount(ctx(), "exec-1"), 1);
}

// A move names the stages the row may be in; the test is the UPDATE's own,
// so a row another step moved meanwhile is never written over.
TEST(StoreMove, WritesOnlyARowInOneOfTheStagesNamed) {
  struct Case {
    std::string name;
    std::string setUp;  // SQL on the claimed row
    std::vector<std::string> from;
    bool moved;
  };
  // The stage is worked out from three columns, in this order: a cleaned row is retired whatever
  // else it says, then an acknowledged one is acknowledged, and only then does the phase count. So
  // abandoned with the acknowledged flag set is not queued, while an unacknowledged failed row is
  // queued, and naming failed as a stage matches nothing.
  const Case cases[] = {
      {"claimed, from claimed", "", {"claimed"}, true},
      {"claimed, from running", "", {"running"}, false},
      {"an empty phase reads claimed", "UPDATE assignments SET local_phase = ''", {"claimed"}, true},
      {"terminal reads queued", "UPDATE assignments SET local_phase = 'failed'", {"queued"}, true},
      {"terminal is not in flight", "UPDATE assignments SET local_phase = 'failed'", {"claimed", "failed"}, false},
      {"acknowledged before its phase",
       "UPDATE assignments SET local_phase = 'abandoned', terminal_acknowledged = 1",
       {"queued"},
       false},
      {"cleaned before all", "UPDATE assignments SET terminal_acknowledged = 1, cleanup_state = 'cleaned'",
       {"acknowledged"},
       false},
      {"cleaned reads retired", "UPDATE assignments SET terminal_acknowledged = 1, cleanup_state = 'cleaned'",
       {"retired"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.join("runner.db");
    auto store = runner::state::Store::open(path);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->saveClaim(ctx(), storetest::claimOf("exec-1")));
    if (!c.setUp.empty()) sqlite3(path, "", c.setUp);
    // The whole row is taken, updated_at included, so a refused move that merely touched the time
    // would be noticed.
    const std::string before = sqlite3(path, "SELECT * FROM assignments");
    auto moved = store->moveAssignment(ctx(), "exec-1", {.Phase = "preparing", .RunMayLive = true}, c.from);
    ASSERT_TRUE(moved) << moved.error().text();
    // A row in another stage is not an error. The call succeeds and holds false, so a caller has
    // to look at the value as well as at the result.
    EXPECT_EQ(*moved, c.moved);
    if (!c.moved) EXPECT_EQ(sqlite3(path, "SELECT * FROM assignments"), before);
    if (c.moved) EXPECT_EQ(sqlite3(path, "SELECT local_phase, run_may_live FROM assignments"), "preparing|1\n");
  }
  testkit::TempDir dir;
  auto store = runner::state::Store::open(dir.join("runner.db"));
  ASSERT_TRUE(store);
  // A missing row, unlike one in the wrong stage, comes back as an error, so the two cannot be
  // mistaken for each other.
  auto absent = store->moveAssignment(ctx(), "exec-9", {.Phase = "preparing"}, {"claimed"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "assignment exec-9 was not found");
}

TEST(StoreOpen, UpgradesOlderFilesKeepingTheirData) {
  struct Case {
    std::string name;
    std::string sql;
    std::string extra;  // SQL run after the fixture
    std::string runnerMeta, repositories, assignments;
    // The second version 1 case adds the token column but no value in it, so a file may have the
    // column and still expect an empty token.
    bool hasToken;
    bool deliveryBound;
  };
  const std::string v1 = fixtureSQL("runner_db_v1.sql");
  const std::string v3 = fixtureSQL("runner_db_v3.sql");
  const std::string v4 = fixtureSQL("runner_db_v4.sql");
  // These are the columns the fixtures share at the front of each table. ALTER TABLE adds a column
  // at the end, so what follows them differs with the version a file started from: in version 1
  // both control_token and drain_reason come after updated_at, in version 3 only drain_reason
  // does, and in version 4 neither.
  const std::string oldMeta =
      "singleton,executor_key,organization_uuid,runner_group_uuid,runner_instance_uuid,drain_requested,";
  const std::string oldRepositories = "repository_uuid,canonical_path,repository_fingerprint,";
  const std::string oldAssignments =
      "runner_execution_uuid,worktree_uuid,repository_uuid,assignment_json,local_phase,worktree_path,head_oid,"
      "observation_sequence,terminal_acknowledged,cleanup_state,last_error_code,";
  const Case cases[] = {
      {"version 1", v1, "", oldMeta + "updated_at,control_token,drain_reason\n",
       oldRepositories + "created_at,updated_at,delivery_binding_key,delivery_remote\n",
       oldAssignments + "updated_at,validation_evidence_json,run_may_live\n", false, false},
      // A step cut short after its change completes without repeating it.
      {"version 1 with the token column already added", v1, "ALTER TABLE runner_meta ADD COLUMN control_token TEXT;",
       oldMeta + "updated_at,control_token,drain_reason\n",
       oldRepositories + "created_at,updated_at,delivery_binding_key,delivery_remote\n",
       oldAssignments + "updated_at,validation_evidence_json,run_may_live\n", false, false},
      {"version 3", v3, "", oldMeta + "control_token,updated_at,drain_reason\n",
       oldRepositories + "delivery_binding_key,delivery_remote,created_at,updated_at\n",
       oldAssignments + "updated_at,validation_evidence_json,run_may_live\n", true, true},
      {"version 4", v4, "", oldMeta + "drain_reason,control_token,updated_at\n",
       oldRepositories + "delivery_binding_key,delivery_remote,created_at,updated_at\n",
       oldAssignments + "updated_at,validation_evidence_json,run_may_live\n", true, true},
      {"version 4 that already has the evidence column", v4,
       "ALTER TABLE assignments ADD COLUMN validation_evidence_json BLOB NOT NULL DEFAULT '[]';",
       oldMeta + "drain_reason,control_token,updated_at\n",
       oldRepositories + "delivery_binding_key,delivery_remote,created_at,updated_at\n",
       oldAssignments + "updated_at,validation_evidence_json,run_may_live\n", true, true},
      // A file of a program that predates the outbox's failure text.
      {"version 5 without the failure column", v4,
       "ALTER TABLE assignments ADD COLUMN validation_evidence_json BLOB NOT NULL DEFAULT '[]';"
       "UPDATE schema_meta SET version = 5;",
       oldMeta + "drain_reason,control_token,updated_at\n",
       oldRepositories + "delivery_binding_key,delivery_remote,created_at,updated_at\n",
       oldAssignments + "updated_at,validation_evidence_json,run_may_live\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.join("runner.db");
    // The shell creates the file by running the fixture and then the extra statements. The store
    // first meets it as a finished database of that older shape.
    sqlite3(path, "", c.sql + c.extra);

    auto store = runner::state::Store::open(path);
    ASSERT_TRUE(store) << store.error().text();
    // group_concat joins the versions of all rows, so a leftover row from before would show as a
    // list with a comma. The single 5 proves that the version was replaced and not added to.
    EXPECT_EQ(sqlite3(path, "SELECT group_concat(version) FROM schema_meta"), "5\n");
    EXPECT_EQ(columns(path, "runner_meta"), c.runnerMeta);
    EXPECT_EQ(columns(path, "repositories"), c.repositories);
    EXPECT_EQ(columns(path, "assignments"), c.assignments);
    // The ending alone is checked: the upgrade adds these three columns in this order, after
    // whatever the outbox already had.
    EXPECT_TRUE(columns(path, "outbox").ends_with(",last_error,delivered_at,send_started_at\n"))
        << columns(path, "outbox");
    // Both names have to be there whichever version the file started from, including the one
    // already marked version 5.
    EXPECT_EQ(sqlite3(path, "SELECT name FROM sqlite_master WHERE name IN ('ux_repositories_delivery_binding_key', "
                            "'ix_outbox_work_sequence') ORDER BY name"),
              "ix_outbox_work_sequence\nux_repositories_delivery_binding_key\n");

    auto meta = store->meta(ctx());
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->ExecutorKey, "executor-old");
    EXPECT_EQ(meta->RunnerInstanceUUID, "instance-1");
    // A file with no stored token reads as an empty text and not as an error.
    EXPECT_EQ(meta->ControlToken, c.hasToken ? "token-old" : "");

    const auto repos = storetest::repositories(*store);
    ASSERT_EQ(repos.size(), 2u);
    EXPECT_EQ(repos[0].Path, "/srv/clones/a");
    // The binding is expected from the version 3 and 4 fixtures. A version 1 file gains the
    // binding columns empty, so its repository comes up with delivery disabled.
    EXPECT_EQ(repos[0].DeliveryEnabled, c.deliveryBound);
    // The stored fraction of .25 seconds has to survive being parsed and formatted again.
    EXPECT_EQ(base::formatRFC3339Nano(repos[1].CreatedAt), "2025-03-01T10:00:01.25Z");

    auto old = store->assignment(ctx(), "exec-old");
    ASSERT_TRUE(old) << old.error().text();
    EXPECT_EQ(old->Phase, "running");
    EXPECT_EQ(old->Assignment.ticket_git_work_uuid, "work-old");
    EXPECT_EQ(old->HeadOID, std::string(40, '2'));
    EXPECT_EQ(old->ObservationSequence, 1);
    EXPECT_TRUE(old->ValidationEvidence.empty());
    // The value is read from the file as well, because an empty list in memory could also come
    // from a NULL or a JSON null. The stored text has to be an empty array.
    EXPECT_EQ(sqlite3(path, "SELECT validation_evidence_json FROM assignments"), "[]\n");

    auto pending = store->pendingOutbox(ctx(), 10);
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].IdempotencyKey, "key-old-2");
    // The attempts made before the upgrade still count, so an event does not start again from
    // zero.
    EXPECT_EQ((*pending)[0].Attempts, 3);
  }
}

TEST(StoreOpen, RefusesFilesItCannotUpgrade) {
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  const std::string v3 = fixtureSQL("runner_db_v3.sql");
  // The current version is 5, so 6 stands for a file of a later program and 0 and -1 lie below the
  // first version. In the last case the update gives both repositories of the fixture one binding
  // key, and the unique index cannot be created over them.
  const Case cases[] = {
      {"version 0", v3 + "UPDATE schema_meta SET version = 0;", "unsupported runner state schema 0"},
      {"version 6", v3 + "UPDATE schema_meta SET version = 6;", "unsupported runner state schema 6"},
      {"negative version", v3 + "UPDATE schema_meta SET version = -1;", "unsupported runner state schema -1"},
      {"two repositories with one delivery binding",
       v3 + "UPDATE repositories SET delivery_binding_key = 'binding-a', delivery_remote = 'origin';",
       "enforce unique Git delivery bindings: UNIQUE constraint failed: repositories.delivery_binding_key"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string path = dir.join("runner.db");
    sqlite3(path, "", c.sql);
    auto store = runner::state::Store::open(path);
    ASSERT_FALSE(store) << c.name;
    // The full text is compared, so the last case also pins the name of the step placed before
    // SQLite's own message.
    EXPECT_EQ(store.error().text(), c.want) << c.name;
  }
}

// Gives these tests a suite name of their own. Each one starts with the fixture's store already
// open on a new file.
struct StoreTest : StoreFixture {};

TEST_F(StoreTest, MetaIsEmptyUntilSavedAndThenReplacedWhole) {
  // With nothing saved yet, the read succeeds and gives default values, so callers need no special
  // case for a new file.
  auto empty = store.meta(ctx());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->ExecutorKey, "");
  EXPECT_FALSE(empty->DrainRequested);

  auto refused = store.saveMeta(ctx(), {.OrganizationUUID = "org-1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "executor key is required");

  // The fields are given by position: executor key, organization, group, instance, drain flag,
  // drain reason, token. Reordering the struct would shift these texts without a compile error, as
  // most of them are strings.
  const runner::state::RunnerMeta full{"executor-1", "org-1", "group-1", "instance-1", true, "maintenance", "token-1"};
  ASSERT_TRUE(store.saveMeta(ctx(), full));
  auto read = store.meta(ctx());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ControlToken, "token-1");
  EXPECT_TRUE(read->DrainRequested);
  EXPECT_EQ(read->DrainReason, "maintenance");

  // The second save names two fields. The others do not keep their earlier values: the texts
  // become NULL rather than empty strings, and the drain flag goes back to 0.
  ASSERT_TRUE(store.saveMeta(ctx(), {.ExecutorKey = "executor-1", .RunnerInstanceUUID = "instance-2"}));
  EXPECT_EQ(sql("SELECT organization_uuid IS NULL, drain_requested, drain_reason IS NULL, control_token IS NULL, "
                "runner_instance_uuid FROM runner_meta"),
            "1|0|1|1|instance-2\n");
}

// A serve's own drain replaces only an empty reason or its own: an
// operator's stays until an operator lifts it.
TEST_F(StoreTest, AServesOwnDrainKeepsAnOperatorsReason) {
  struct Case {
    std::string name;
    bool drained;
    std::string stored;
    std::string want;
  };
  // The last two rows show that the comparison is with the text itself. Even the reason recorded
  // for an operator who gave none is a foreign one and stays.
  const Case cases[] = {
      {"not drained", false, "", "local shutdown"},
      {"drained without a reason", true, "", "local shutdown"},
      {"drained by an earlier shutdown", true, "local shutdown", "local shutdown"},
      {"drained by an operator", true, "maintenance window", "maintenance window"},
      {"drained by an operator who did not say why", true, "operator requested drain", "operator requested drain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store. Saving the identity replaces the row whole, so nothing of the
    // case before is left.
    ASSERT_TRUE(store.saveMeta(
        ctx(),
        {.ExecutorKey = "executor-1", .DrainRequested = c.drained, .DrainReason = c.stored, .ControlToken = "t"}));
    auto inForce = store.saveOwnDrain(ctx(), "local shutdown");
    ASSERT_TRUE(inForce) << inForce.error().text();
    // The call returns the reason now in force, which is the stored one and not the argument when
    // an operator's drain was found.
    EXPECT_EQ(*inForce, c.want);
    // The drain flag is set in each case, and the token shows that the drain is written without
    // replacing the rest of the row.
    EXPECT_EQ(sql("SELECT drain_requested, drain_reason, control_token FROM runner_meta"), "1|" + c.want + "|t\n");
  }
}

TEST_F(StoreTest, ReRegisteringKeepsTheDeliveryBindingOnlyForTheSameClone) {
  struct Case {
    std::string name;
    std::string path, fingerprint;
    bool keepsBinding;
  };
  const Case cases[] = {
      {"same path and fingerprint", "/clones/a", "fp-a", true},
      {"new path", "/clones/moved", "fp-a", false},
      {"new fingerprint", "/clones/a", "fp-new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same repository is registered again in each round. That puts back the path and
    // fingerprint a case changed, and the binding is then set anew before the part under test.
    ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-a", .Path = "/clones/a", .Fingerprint = "fp-a"}));
    ASSERT_TRUE(store.configureRepositoryDelivery(ctx(), "repo-a", "binding-a", "origin"));
    // The creation time is read before the second registration, to show below that the row is
    // updated in place and keeps its age.
    const std::string created = sql("SELECT created_at FROM repositories");

    ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-a", .Path = c.path, .Fingerprint = c.fingerprint}));
    auto repo = store.repository(ctx(), "repo-a");
    ASSERT_TRUE(repo) << repo.error().text();
    EXPECT_EQ(repo->Path, c.path);
    EXPECT_EQ(repo->Fingerprint, c.fingerprint);
    // A binding belongs to one clone at one path. If either the path or the fingerprint changes,
    // the key and the remote are both cleared, and delivery stays off until it is configured
    // again.
    EXPECT_EQ(repo->DeliveryEnabled, c.keepsBinding);
    EXPECT_EQ(repo->DeliveryBindingKey, c.keepsBinding ? "binding-a" : "");
    EXPECT_EQ(repo->DeliveryRemote, c.keepsBinding ? "origin" : "");
    EXPECT_EQ(sql("SELECT created_at FROM repositories"), created);
    auto delivery = store.deliveryRepositories(ctx());
    ASSERT_TRUE(delivery);
    // The list of delivery repositories follows the binding: it has one entry where the binding
    // was kept and is empty where it was dropped.
    EXPECT_EQ(delivery->size(), c.keepsBinding ? 1u : 0u);
  }
}

TEST_F(StoreTest, RegistryRefusals) {
  ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-a", .Path = "/clones/a", .Fingerprint = "fp-a"}));
  ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-b", .Path = "/clones/b", .Fingerprint = "fp-b"}));
  ASSERT_TRUE(store.configureRepositoryDelivery(ctx(), "repo-a", "binding-a", "origin"));

  // The calls run while the array is being built, from top to bottom, and the loop only looks at
  // their results. They cover a path already taken, a missing fingerprint, a binding key already
  // in use and a repository nobody registered.
  const std::pair<base::Result<>, std::string> cases[] = {
      {store.addRepository(ctx(), {.UUID = "repo-c", .Path = "/clones/a", .Fingerprint = "fp-c"}),
       "save repository registry entry: UNIQUE constraint failed: repositories.canonical_path"},
      {store.addRepository(ctx(), {.UUID = "repo-c", .Path = "/clones/c"}),
       "repository UUID, path, and fingerprint are required"},
      {store.configureRepositoryDelivery(ctx(), "repo-b", "binding-a", "origin"),
       "configure repository Git delivery: UNIQUE constraint failed: repositories.delivery_binding_key"},
      {store.configureRepositoryDelivery(ctx(), "repo-x", "binding-x", "origin"),
       "repository repo-x is not registered"},
  };
  for (const auto& [result, want] : cases) {
    ASSERT_FALSE(result) << want;
    EXPECT_EQ(result.error().text(), want);
  }
  auto unknown = store.repository(ctx(), "repo-x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "repository repo-x is not registered");
  const auto all = storetest::repositories(store);
  // Neither attempt at repo-c left a row behind, so the two repositories registered at the start
  // are still the whole list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].UUID, "repo-a");
  EXPECT_EQ(all[1].UUID, "repo-b");
}

TEST_F(StoreTest, SaveClaimKeepsARetriedClaimOfTheSameWork) {
  ASSERT_TRUE(store.saveClaim(ctx(), claimOf("exec-1")));
  // The phase is moved on from its first value, so a retry that wrote the claim again would show
  // as a phase set back.
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-1", {.Phase = "running"}));

  // Only the trace differs from the stored claim. It is not part of the ownership that a retry is
  // compared on, so this one is accepted.
  auto sameWork = claimOf("exec-1");
  sameWork.trace_id = "trace-of-the-retry";
  // The empty worktree argument makes the fixture use worktree-exec-1 again, so the lease is the
  // single difference here.
  auto otherLease = claimOf("exec-1", "work-1", "", "lease-2");
  auto otherWorktree = claimOf("exec-1", "work-1", "worktree-2");
  auto otherRepository = claimOf("exec-1");
  otherRepository.repository_uuid = "repo-2";
  // A new execution names the worktree that exec-1 holds. There is no stored claim of its own to
  // compare with, so the UNIQUE constraint on the worktree refuses it.
  auto stolenWorktree = claimOf("exec-2", "work-1", "worktree-exec-1");
  auto invalid = claimOf("exec-3");
  // A branch name in place of an object ID fails the check of the assignment itself, with the
  // error of that check and no storage step before it.
  invalid.base_oid = "main";

  struct Case {
    std::string name;
    runnerprotocol::Assignment assignment;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"same execution, worktree, repository and lease", sameWork, ""},
      {"another lease", otherLease, "stored assignment ownership does not match retry"},
      {"another worktree", otherWorktree, "stored assignment ownership does not match retry"},
      {"another repository", otherRepository, "stored assignment ownership does not match retry"},
      {"a new execution on a claimed worktree", stolenWorktree,
       "persist claimed assignment: UNIQUE constraint failed: assignments.worktree_uuid"},
      {"an invalid assignment", invalid, "base_oid must be a 40- or 64-character hexadecimal Git object ID"},
  };
  for (const auto& c : cases) {
    auto saved = store.saveClaim(ctx(), c.assignment);
    if (c.wantError.empty()) {
      EXPECT_TRUE(saved) << c.name << ": " << saved.error().text();
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().text(), c.wantError) << c.name;
    }
  }
  // The stored row, phase and claim alike, is the first one.
  auto stored = store.assignment(ctx(), "exec-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Phase, "running");
  // The accepted retry carried a trace, but the stored claim still has none: accepting it means
  // leaving the row alone, not rewriting it.
  EXPECT_EQ(stored->Assignment.trace_id, "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assignments"), "1\n");
}

// Each write probe commits a change another connection sees, so it
// reaches the WAL and its sync as a claim's commit does; one that changed
// nothing would reach neither and pass on a store that refuses every write.
TEST_F(StoreTest, EachWriteProbeCommitsAChange) {
  // The value is read by the shell, a connection apart from the store's, so a probe that was
  // rolled back or never committed would look like no change at all.
  std::string seen = sql("PRAGMA user_version;");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.probeWrite(ctx()));
    const std::string now = sql("PRAGMA user_version;");
    // Only a difference from the value before is required, not a particular step or direction.
    EXPECT_NE(now, seen);
    seen = now;
  }
}

// Outcomes kept past the process come back as kept, in order, without
// their control token, from a private file beside the database; keeping
// none removes it, and a damaged file is an error, never "none".
TEST_F(StoreTest, HeldOutcomesKeptBesideTheDatabaseComeBackAsKept) {
  const std::string file = path + ".held-outcomes";
  EXPECT_EQ(store.keptOutcomesPath(), file);
  // No file yet is a success holding nothing, which is different from the error that a damaged
  // file gives further down.
  EXPECT_FALSE(store.keptOutcomes()->has_value());
  runner::state::KeptState held;
  // The entries are put in with exec-2 ahead of exec-1, so an implementation that sorted them
  // would fail the order checks below.
  held.Outcomes = {
      {"exec-2",
       {.Phase = "completed", .HeadOID = std::string(40, 'a'), .CleanupState = "retained"},
       {.runner_execution_uuid = "exec-2", .outcome = "completed", .control_token = "secret-token"}},
      {"exec-1",
       {.Phase = "failed", .LastErrorCode = "runner_state_unwritable"},
       {.runner_execution_uuid = "exec-1", .outcome = "failed", .failure_code = "runner_state_unwritable"}},
  };
  // The delivery is given by position: event ID, execution, kind, idempotency key and the
  // completion. Its completion carries a token as well, so the stripping is checked on both lists.
  held.Deliveries = {{7, "exec-3", "execution_completion", "key-7",
                      runnerprotocol::ExecutionCompleteInput{
                          .runner_execution_uuid = "exec-3", .outcome = "completed", .control_token = "secret-token"}}};
  ASSERT_TRUE(store.keepOutcomes(held));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file type bits are masked off before the comparison, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The raw bytes are searched rather than the parsed state, so a token written under any other
  // key would be found too.
  EXPECT_EQ(bytes.find("secret-token"), std::string::npos) << bytes;

  auto kept = store.keptOutcomes();
  ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error().text());
  const auto& outcomes = (*kept)->Outcomes;
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].ExecutionUUID, "exec-2");
  EXPECT_EQ(outcomes[0].Update.HeadOID, std::string(40, 'a'));
  EXPECT_EQ(outcomes[0].Completion.outcome, "completed");
  EXPECT_TRUE(outcomes[0].Completion.control_token.empty());
  EXPECT_EQ(outcomes[1].Update.LastErrorCode, "runner_state_unwritable");
  EXPECT_EQ(outcomes[1].Completion.failure_code, "runner_state_unwritable");
  ASSERT_EQ((*kept)->Deliveries.size(), 1u);
  EXPECT_EQ((*kept)->Deliveries[0].EventID, 7);
  EXPECT_EQ((*kept)->Deliveries[0].IdempotencyKey, "key-7");
  ASSERT_TRUE((*kept)->Deliveries[0].Completion);
  EXPECT_TRUE((*kept)->Deliveries[0].Completion->control_token.empty());

  // The temporary stream is flushed and closed at the end of this statement, so the cut-off JSON
  // is in the file before it is read.
  std::ofstream(file, std::ios::trunc) << "{\"outcomes\": [";
  auto damaged = store.keptOutcomes();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().text().starts_with("read held outcomes " + file + ": ")) << damaged.error().text();

  // Keeping an empty state is how the file is cleared. It also gets rid of the damaged file left
  // by the step before, without having to read it.
  ASSERT_TRUE(store.keepOutcomes({}));
  EXPECT_FALSE(std::filesystem::exists(file));
  // With the file already gone, keeping nothing again still succeeds, so callers may clear without
  // checking first.
  EXPECT_TRUE(store.keepOutcomes({}));
}

TEST_F(StoreTest, UpdateAssignmentWritesOnlyWhatItIsGiven) {
  // The claim starts with a head of its own, so the different head given below has to replace a
  // stored value and not merely fill an empty one.
  auto head = claimOf("exec-1");
  head.head_oid = std::string(40, 'c');
  ASSERT_TRUE(store.saveClaim(ctx(), head));
  // The values are given by position: phase, worktree path, head, cleanup state, error code and
  // the acknowledged flag.
  ASSERT_TRUE(store.updateAssignment(
      ctx(), "exec-1", {"running", "/wt/1", std::string(40, 'd'), "retry_pending", "ownership_lost", true}));
  const std::string full =
      sql("SELECT local_phase, worktree_path, head_oid, cleanup_state, last_error_code, terminal_acknowledged "
          "FROM assignments");
  EXPECT_EQ(full, "running|/wt/1|" + std::string(40, 'd') + "|retry_pending|ownership_lost|1\n");

  // Empty texts keep what is stored; a false flag never lowers a raised one.
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-1", {.Phase = "verifying"}));
  EXPECT_EQ(sql("SELECT local_phase, worktree_path, head_oid, cleanup_state, last_error_code, terminal_acknowledged "
                "FROM assignments"),
            "verifying|/wt/1|" + std::string(40, 'd') + "|retry_pending|ownership_lost|1\n");

  auto missing = store.updateAssignment(ctx(), "exec-x", {.Phase = "running"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "assignment exec-x was not found");
  auto unknown = store.assignment(ctx(), "exec-x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "read local assignment: sql: no rows in result set");
  // The missing row can still be recognised under the added text, so a caller can tell it from a
  // failed read without comparing words.
  EXPECT_TRUE(base::is(unknown.error(), runner::state::sqlite::noRows()));
}

TEST_F(StoreTest, ValidationEvidenceIsBoundedTo32Items) {
  claim("exec-1");
  // Exactly 32 items, the largest accepted number. The item added later makes 33, the smallest
  // that is refused.
  std::vector<runnerprotocol::CommandEvidence> evidence(32);
  for (size_t i = 0; i < evidence.size(); ++i) evidence[i].command_id = "cmd-" + std::to_string(i);
  ASSERT_TRUE(store.saveValidationEvidence(ctx(), "exec-1", evidence));
  auto stored = store.assignment(ctx(), "exec-1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->ValidationEvidence.size(), 32u);
  EXPECT_EQ(stored->ValidationEvidence[31].command_id, "cmd-31");

  evidence.emplace_back();
  auto tooMany = store.saveValidationEvidence(ctx(), "exec-1", evidence);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "validation evidence exceeds command catalog bound");
  // The refusal leaves the earlier list as it was; it is neither cut down to the bound nor
  // emptied.
  EXPECT_EQ(store.assignment(ctx(), "exec-1")->ValidationEvidence.size(), 32u);

  // Even an empty list needs an existing row, so a wrong execution is reported rather than
  // silently writing nothing.
  auto missing = store.saveValidationEvidence(ctx(), "exec-x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "assignment exec-x was not found");

  // A stored JSON null reads as no evidence.
  sql("UPDATE assignments SET validation_evidence_json = CAST('null' AS BLOB)");
  EXPECT_TRUE(store.assignment(ctx(), "exec-1")->ValidationEvidence.empty());
}

TEST_F(StoreTest, AssignmentForWorktreeMatchesWorkAndWorktree) {
  claim("exec-1", "work-1");
  // The fixture names the worktree after the execution, which is where worktree-exec-1 comes from.
  auto found = store.assignmentForWorktree(ctx(), "work-1", "worktree-exec-1");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Assignment.runner_execution_uuid, "exec-1");

  auto otherWork = store.assignmentForWorktree(ctx(), "work-2", "worktree-exec-1");
  // A worktree held for other work is a success with no value, not an error. Only malformed
  // identifiers fail, as the pairs below do.
  ASSERT_TRUE(otherWork);
  EXPECT_FALSE(otherWork->has_value());

  // One pair has a slash in the work and the other a parent path in the worktree, so each argument
  // is shown to be checked by itself.
  for (auto [work, worktree] : {std::pair{"work/1", "worktree-exec-1"}, std::pair{"work-1", "../worktree"}}) {
    auto bad = store.assignmentForWorktree(ctx(), work, worktree);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "work and worktree UUIDs must be safe opaque identifiers");
  }
}

TEST_F(StoreTest, RecoveryListsLeaveOutCleanedRowsAndWaitForAcknowledgement) {
  const auto clock = std::make_shared<testkit::ManualClock>(base::SystemTime(std::chrono::seconds(1'700'000'000)));
  // The fixture's store runs on real time, so it is opened again on the manual clock before the
  // first row is written.
  reopen(clock);
  // A second between writes, so that each row's update time tells them apart.
  auto update = [&](const char* id, const runner::state::AssignmentUpdate& change) {
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(store.updateAssignment(ctx(), id, change));
  };
  // The claims fall at seconds 1 to 6 and the updates below at 7 to 11. By last update the order
  // is exec-4 at 4, exec-6 at 7, exec-5 at 8, exec-2 at 9, exec-3 at 10 and exec-1 at 11.
  for (const char* id : {"exec-1", "exec-2", "exec-3", "exec-4", "exec-5", "exec-6"}) {
    clock->advance(std::chrono::seconds(1));
    claim(id);
  }
  update("exec-6", {.Phase = "running"});
  update("exec-5", {.Phase = "blocked"});
  update("exec-2", {.Phase = "completed", .CleanupState = "cleaned"});
  update("exec-3", {.Phase = "failed", .CleanupState = "retry_pending"});
  update("exec-1", {.Phase = "failed", .CleanupState = "retry_pending", .TerminalAcknowledged = true});

  auto ids = [](const std::vector<runner::state::LocalAssignment>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Assignment.runner_execution_uuid);
    return out;
  };
  auto recoverable = store.recoverableAssignments(ctx());
  ASSERT_TRUE(recoverable);
  // Taking the cleaned exec-2 out of that order leaves the five names expected here.
  EXPECT_EQ(ids(*recoverable), (std::vector<std::string>{"exec-4", "exec-6", "exec-5", "exec-3", "exec-1"}));  // oldest update first
  auto retry = store.retryClaimCandidates(ctx());
  ASSERT_TRUE(retry);
  // Both exec-1 and exec-3 wait for a retry, but the report of exec-3 has not been acknowledged,
  // so only exec-1 may be offered.
  EXPECT_EQ(ids(*retry), (std::vector<std::string>{"exec-1"}));
  // What a serve's ticks read: only the rows still in flight.
  auto unfinished = store.unfinishedAssignments(ctx());
  ASSERT_TRUE(unfinished);
  // Blocked, completed and failed rows are left out even though exec-5, exec-2 and exec-3 were
  // never acknowledged. Of the six, that leaves the claimed and the running one.
  EXPECT_EQ(ids(*unfinished), (std::vector<std::string>{"exec-4", "exec-6"}));
}

// The row-by-row listings read in batches by key: rows sharing an update
// time across a batch's end, and more rows than a batch holds, still come
// each once in the order of the one-query list.
TEST_F(StoreTest, BatchedListingsKeepTheOrderOfTheWholeList) {
  const auto clock = std::make_shared<testkit::ManualClock>(base::SystemTime(std::chrono::seconds(1'700'000'000)));
  reopen(clock);
  for (int i = 0; i < 700; ++i) {
    // Runs of seven rows share an update time.
    if (i % 7 == 0) clock->advance(std::chrono::seconds(1));
    claim("exec-" + std::to_string(i));
    // One row in ten is cleaned, those whose number ends in 3. That is 70 of the 700, which gives
    // the 630 expected from the listing, and the gaps fall inside the runs of equal times.
    if (i % 10 == 3) {
      ASSERT_TRUE(store.updateAssignment(ctx(), "exec-" + std::to_string(i),
                                         {.Phase = "completed", .CleanupState = "cleaned"}));
    }
    // Each repository needs a path of its own, because the registry refuses a second entry with
    // the same path.
    ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-" + std::to_string(i), .Path = dir.join("r" + std::to_string(i)), .Fingerprint = "fp"}));
  }
  auto whole = store.recoverableAssignments(ctx());
  ASSERT_TRUE(whole);
  std::vector<std::string> want, got;
  for (const auto& a : *whole) want.push_back(a.Assignment.runner_execution_uuid);
  // The callback gets one row at a time and returns an empty result to go on, so collecting the
  // names shows both the order and any row given twice.
  ASSERT_TRUE(store.forEachRecoverableAssignment(ctx(), [&](const runner::state::LocalAssignment& a) -> base::Result<> {
    got.push_back(a.Assignment.runner_execution_uuid);
    return {};
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 630u);

  std::vector<std::string> wantRepos, gotRepos;
  // The expected order comes from SQLite sorting the UUIDs as text, where repo-10 comes before
  // repo-2. The output is kept in a variable because the fields split from it below are views.
  const std::string uuids = sql("SELECT repository_uuid FROM repositories ORDER BY repository_uuid");
  for (std::string_view uuid : base::splitFields(uuids)) wantRepos.emplace_back(uuid);
  ASSERT_TRUE(store.forEachRepository(ctx(), [&](const runner::state::Repository& r) -> base::Result<> {
    gotRepos.push_back(r.UUID);
    return {};
  }));
  EXPECT_EQ(gotRepos, wantRepos);
  EXPECT_EQ(gotRepos.size(), 700u);
}

// One row whose stored assignment no longer decodes (a hand edit, a bad
// write) is set aside by every list, named, and the rest go on.
TEST_F(StoreTest, AnUnreadableRowIsSetAsideAndTheRestAreListed) {
  for (const char* id : {"exec-1", "exec-2", "exec-3"}) claim(id);
  // This row meets the conditions for a retry, so its absence from that list later can only come
  // from its unreadable assignment.
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-3",
                                     {.Phase = "failed",
                                      .CleanupState = "retry_pending",
                                      .LastErrorCode = "tests_failed",
                                      .TerminalAcknowledged = true}));
  // The JSON stops after a key, so decoding it fails. The shell writes it directly because a claim
  // saved through the store would always be whole.
  sql("UPDATE assignments SET assignment_json = CAST('{\"runner_execution_uuid\": ' AS BLOB) "
      "WHERE runner_execution_uuid IN ('exec-2', 'exec-3')");
  auto ids = [](const std::vector<runner::state::LocalAssignment>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Assignment.runner_execution_uuid);
    return out;
  };
  std::vector<std::string> unreadable;
  // The optional second argument collects the executions of the rows set aside. The two lists read
  // further down are called without it and still succeed.
  auto recoverable = store.recoverableAssignments(ctx(), &unreadable);
  ASSERT_TRUE(recoverable) << recoverable.error().text();
  EXPECT_EQ(ids(*recoverable), std::vector<std::string>{"exec-1"});
  // The names come from the key column of the row, since the JSON that also holds them can no
  // longer be read.
  EXPECT_EQ(unreadable, (std::vector<std::string>{"exec-2", "exec-3"}));
  auto unfinished = store.unfinishedAssignments(ctx());
  ASSERT_TRUE(unfinished) << unfinished.error().text();
  EXPECT_EQ(ids(*unfinished), std::vector<std::string>{"exec-1"});
  auto retry = store.retryClaimCandidates(ctx());
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_TRUE(retry->empty());
  // Read alone, the row still says what is wrong with it.
  auto alone = store.assignment(ctx(), "exec-2");
  // The single read fails where the lists go on, so a caller asking for just this row learns why
  // it cannot have it.
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().text().starts_with("decode local assignment: ")) << alone.error().text();
}

// A page whose bytes were overwritten is found at the check, with the file
// named and what to do; an intact file passes.
// A file anyone could write may hold a free text of any size: it is read
// only as far as what shows it needs (bytes, not characters), so that
// listing a row costs the same whatever it holds.
TEST_F(StoreTest, StoredFreeTextsAreReadOnlyAsFarAsTheyAreShown) {
  claim("exec-1");
  ASSERT_TRUE(store.saveMeta(ctx(), {.ExecutorKey = "executor-1", .DrainRequested = true, .DrainReason = "x"}));
  // 10 MB of a two-byte character.
  const std::string huge = "replace(hex(zeroblob(2500000)), '0', '\u00e9')";
  // The expression makes 2,500,000 zero bytes, writes them as 5,000,000 hex digits and replaces
  // each digit with a two-byte character, 10,000,000 bytes in all. SQLite builds the text itself,
  // so the command passed to the shell stays short.
  sql("UPDATE assignments SET last_error_code = " + huge + "; UPDATE runner_meta SET drain_reason = " + huge +
      "; INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at, last_error) "
      "VALUES ('exec-1', 'git_observation', 'k-1', CAST('{}' AS BLOB), 't', " +
      huge + ")");
  const size_t read = runner::state::kStoredTextReadBytes;
  auto rows = store.recoverableAssignments(ctx(), nullptr);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // size() counts bytes. A limit applied to characters would let twice as many through here, which
  // is why the text is made of two-byte ones.
  EXPECT_EQ(rows->front().LastErrorCode.size(), read);
  EXPECT_TRUE(rows->front().LastErrorCode.starts_with("\u00e9\u00e9"));
  auto meta = store.meta(ctx());
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->DrainReason.size(), read);
  // The planted event has an error text and no acknowledgement, which is enough for it to be
  // returned as the one holding up the outbox.
  auto held = store.blockingOutboxEvent(ctx());
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->LastError.size(), read);
  // The store still holds it whole.
  EXPECT_EQ(sql("SELECT length(CAST(last_error_code AS BLOB)) FROM assignments"), "10000000\n");
}

TEST_F(StoreTest, ADamagedPageIsNamedByTheIntegrityCheck) {
  // Sixty claims make the file large enough for the helper, which needs more than four pages to
  // have a middle one to overwrite.
  for (int i = 0; i < 60; ++i) claim("exec-" + std::to_string(i), "work-" + std::to_string(i));
  ASSERT_TRUE(store.checkIntegrity(ctx()));
  // A result without a value means that the check ran and found nothing. An error in its place
  // would mean that it could not run.
  auto beside = store.findDamage(ctx());
  ASSERT_TRUE(beside) << beside.error().text();
  EXPECT_FALSE(beside->has_value());
  // The helper writes to the file directly, so no connection may still have it open.
  store.close();
  // A failed ASSERT in the helper returns from the helper alone. The wrapper stops this test as
  // well, which would otherwise go on with an intact file.
  ASSERT_NO_FATAL_FAILURE(storetest::damageMiddlePage(path));
  // The open may meet the damage itself, or leave it to the check.
  auto reopened = runner::state::Store::open(path);
  // Whichever of the two steps meets the damage, its error ends up here, and both have to use the
  // same words.
  auto checked = reopened ? reopened->checkIntegrity(ctx()) : base::Result<>(base::fail(reopened.error()));
  ASSERT_FALSE(checked);
  // The message names the file by its resolved path, so the temporary directory is resolved here
  // too before comparing.
  EXPECT_TRUE(checked.error().text().starts_with("the runner state database " + testkit::real(path) + " is damaged: "))
      << checked.error().text();
  EXPECT_NE(checked.error().text().find("move the file and its -wal and -shm files aside"), std::string::npos)
      << checked.error().text();
  // Read on a connection of its own, the same damage with the same words.
  if (!reopened) return;
  auto found = reopened->findDamage(ctx());
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  // The damage is the value of a successful result, and its text is the same as that of the failed
  // check, so both routes tell an operator the same thing.
  EXPECT_EQ((*found)->text(), checked.error().text());
}

// The check beside a serve: a subscriber that comes after the damage was
// found still hears of it, at once; a check that fails for another reason
// (the file is gone) finds no damage and says so at WARN.
TEST_F(StoreTest, TheIntegrityWatchTellsALateSubscriberAndWarnsOfAFailedCheck) {
  for (int i = 0; i < 60; ++i) claim("exec-" + std::to_string(i), "work-" + std::to_string(i));
  store.close();
  ASSERT_NO_FATAL_FAILURE(storetest::damageMiddlePage(path));
  auto damaged = runner::state::Store::open(path);
  // Unlike the test before, this one needs an open that gets past the damage, since the watch has
  // to be handed a store.
  ASSERT_TRUE(damaged) << damaged.error().text();
  auto watch = runner::state::IntegrityWatch::start(ctx(), std::make_shared<runner::state::Store>(std::move(*damaged)));
  // The check runs beside the caller, so the test waits until the watch reports the damage before
  // it subscribes.
  ASSERT_TRUE(testkit::eventually([&] { return watch->damage().has_value(); }));
  std::vector<std::string> heard;
  watch->onDamage([&](const base::Error& damage) { heard.push_back(damage.text()); });
  // There is no waiting between subscribing and this comparison, so the callback has to have run,
  // exactly once, before onDamage returned.
  EXPECT_EQ(heard, std::vector<std::string>{watch->damage()->text()});
  // The callback refers to heard, which is declared after the watch and destroyed before it.
  // Removing the subscription keeps the watch from calling into a dead vector.
  watch->onDamage(nullptr);

  std::mutex mu;
  std::vector<std::string> lines;
  logging::Init([&](std::string_view line) {
    // A log line may be written by the watch while this thread searches the list, so writer and
    // reader take the same lock.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const auto warned = [&] {
    std::lock_guard lock(mu);
    return std::ranges::any_of(lines, [](const std::string& line) {
      return line.find("level=WARN msg=\"runner state database check failed: ") != std::string::npos;
    });
  };
  const std::string gonePath = dir.join("gone.db");
  auto gone = runner::state::Store::open(gonePath);
  ASSERT_TRUE(gone) << gone.error().text();
  // The files are removed by name while the store still has them open, and the check is what has
  // to notice that the path leads nowhere.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(gonePath + suffix);
  auto failing = runner::state::IntegrityWatch::start(ctx(), std::make_shared<runner::state::Store>(std::move(*gone)));
  EXPECT_TRUE(testkit::eventually(warned));
  // A check that could not run says nothing about the file's contents, so no damage is reported.
  EXPECT_FALSE(failing->damage());
  // The watch goes first, then the log output is set back, because the current log function refers
  // to the mutex and the list that end with this test.
  failing.reset();
  logging::Init();
}

TEST_F(StoreTest, TimesAreStoredAsTrimmedUTC) {
  reopen(std::make_shared<testkit::ManualClock>(base::SystemTime(std::chrono::nanoseconds(1'797'192'606'500'000'000))));
  claim("exec-1");
  // The clock stands half a second past 20:10:06. The 500,000,000 nanoseconds are written as .5,
  // with the trailing zeros dropped.
  EXPECT_EQ(sql("SELECT updated_at FROM assignments"), "2026-12-13T20:10:06.5Z\n");

  // A stored time that does not parse reads as the zero time.
  sql("UPDATE assignments SET updated_at = 'yesterday'");
  auto read = store.assignment(ctx(), "exec-1");
  ASSERT_TRUE(read);
  // The row as a whole still reads; only the time falls back, and in JSON it comes out as the
  // first day of year 1.
  EXPECT_EQ(read->UpdatedAt, runner::state::kZeroTime);
  EXPECT_EQ(base::json::toValue(*read)["updated_at"], "0001-01-01T00:00:00Z");
}

// The rows as `runner status` prints them: no control token, no worktree
// path, no empty optional field.
TEST_F(StoreTest, RowJSONLeavesOutTheTokenAndEmptyFields) {
  // The fixed clock makes both time stamps known in advance, so the JSON can be compared as one
  // exact text.
  reopen(std::make_shared<testkit::ManualClock>(base::SystemTime(std::chrono::seconds(1'700'000'000))));
  ASSERT_TRUE(store.saveMeta(ctx(), {.ExecutorKey = "executor-1", .ControlToken = "token-1"}));
  ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-a", .Path = "/clones/a", .Fingerprint = "fp-a"}));
  claim("exec-1");
  auto meta = store.meta(ctx());
  ASSERT_TRUE(meta) << meta.error().text();
  // The token was saved and is missing here, as are the texts that were never set. The drain flag
  // is a plain yes or no and is printed even when it is false.
  EXPECT_EQ(runner::state::toJSON(*meta).dump(), R"({"executor_key":"executor-1","drain_requested":false})");
  auto repository = store.repository(ctx(), "repo-a");
  ASSERT_TRUE(repository) << repository.error().text();
  // The registered path /clones/a is not printed either, although the row has it.
  EXPECT_EQ(runner::state::toJSON(*repository).dump(),
            R"({"repository_uuid":"repo-a","repository_fingerprint":"fp-a","delivery_enabled":false,)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})");
  auto assignment = store.assignment(ctx(), "exec-1");
  ASSERT_TRUE(assignment) << assignment.error().text();
  const auto json = base::json::toValue(*assignment);
  std::vector<std::string> keys;
  // Only the key names and their order are compared, since the assignment itself is a large value
  // whose content does not matter here.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"assignment", "phase", "observation_sequence", "terminal_acknowledged",
                                            "cleanup_state", "updated_at"}));
}

TEST_F(StoreTest, AnEndedContextStopsTheOperation) {
  const auto canceled = base::Context::withCancel(ctx());
  // The context has ended before the call, so the save has to fail without touching the file.
  canceled.cancel();
  auto saved = store.saveMeta(canceled, {.ExecutorKey = "executor-1"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "save runner identity: context canceled");
  EXPECT_TRUE(base::is(saved.error(), base::canceled()));
  // A new file has no identity row, so a count of 0 shows that nothing of the refused save was
  // written.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM runner_meta"), "0\n");
}

TEST_F(StoreTest, ConcurrentCallersShareTheOneConnection) {
  ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-a", .Path = "/clones/a", .Fingerprint = "fp-a"}));
  std::vector<std::thread> threads;
  // The threads only count failures, and the assertion waits until they have all been joined, so
  // the test reports from one thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread and turn together make each execution unique, and the worktree is named after it.
        // No claim can be refused as a duplicate, so a failure would have to come from sharing the
        // store.
        const std::string id = "exec-" + std::to_string(t) + "-" + std::to_string(i);
        // Four threads write and read through one store object with no lock of their own, so
        // keeping the calls apart is left to the store.
        if (!store.saveClaim(ctx(), claimOf(id)) || !store.repository(ctx(), "repo-a")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 25 claims each make 100 rows, so none was lost or overwritten.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assignments"), "100\n");
}

}  // namespace
