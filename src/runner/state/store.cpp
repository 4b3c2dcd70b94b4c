#include "runner/state/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/room.h"
#include "base/secrets.h"
#include "logging/logger.h"
#include "runner/state/connection.h"
#include "runner/state/database_file.h"
#include "runnerprotocol/patterns.h"

namespace runner::state {
namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr std::string_view kReadAssignment = "read local assignment";
constexpr std::string_view kPersistClaim = "persist claimed assignment";

// Which file a path led to when it was looked at.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Readies the database file for SQLite without touching anything that is
// not one (see openDatabaseFile). The descriptor is closed before SQLite
// opens the file: closing one later would drop the locks SQLite holds on it.
base::Result<FileIdentity> prepareDatabaseFile(const std::string& path) {
  const base::UniqueFd file = TRY(openDatabaseFile(path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  return identityOf(st);
}

// Sets path to mode 0600 when it is a regular file (never a link) and, when
// expected is given, the very file seen before SQLite opened it. A path
// descriptor opens nothing and, closed, drops none of SQLite's locks; the
// mode is set through its /proc name, so the file checked is the file
// changed.
base::Result<> makePrivate(const std::string& path, const FileIdentity* expected) {
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && !expected) return {};  // a sibling SQLite has not made
    return base::fail(base::pathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("chmod " + path + ": not a regular file"));
  if (expected && identityOf(st) != *expected) {
    return base::fail(base::Error("chmod " + path + ": replaced while it was opened"));
  }
  if ((st.st_mode & 07777) == kPrivateFile) return {};
  const std::string procName = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(procName.c_str(), kPrivateFile) != 0) return base::fail(base::pathError("chmod", path, errno));
  return {};
}

// Only once the schema step has proved the file a database: the file SQLite
// has open and the siblings that hold its pages (and so the control token)
// between checkpoints, under the names SQLite uses for them.
base::Result<> securePrivateFiles(const sqlite::Database& db, const FileIdentity& checked) {
  return base::wrap("secure runner state database", [&]() -> base::Result<> {
    const std::string name = db.filename();
    TRY(makePrivate(name, &checked));
    for (const char* suffix : {"-wal", "-shm"}) TRY(makePrivate(name + suffix, nullptr));
    return {};
  });
}

base::Result<sqlite::Database> openDatabase(const std::string& path) {
  TRY(base::wrapped("create runner state directory", base::makePrivateDir(base::filepath::dir(path))));
  const FileIdentity checked = TRY(base::wrapped("open runner state database", prepareDatabaseFile(path)));
  auto db = TRY(base::wrapped("open runner state database", sqlite::Database::open(path)));
  // Setting up and upgrading runs without a deadline; db closes on failure.
  TRY(setUpSchema(db));
  // Loose modes left by older runs are fixed here too.
  TRY(securePrivateFiles(db, checked));
  return db;
}

base::Result<std::string> encodeEvidence(const std::vector<runnerprotocol::CommandEvidence>& evidence) {
  return base::json::encode(base::json::toValue(evidence));
}

Repository readRepository(const sqlite::Statement& stmt) {
  // Columns: uuid, path, fingerprint, binding key, remote, created, updated.
  Repository r;
  r.UUID = stmt.columnText(0);
  r.Path = stmt.columnText(1);
  r.Fingerprint = stmt.columnText(2);
  r.DeliveryEnabled = !stmt.isNull(3) && !stmt.isNull(4);
  r.DeliveryBindingKey = stmt.columnText(3);
  r.DeliveryRemote = stmt.columnText(4);
  r.CreatedAt = parseStoredTime(stmt.columnText(5));
  r.UpdatedAt = parseStoredTime(stmt.columnText(6));
  return r;
}

constexpr std::string_view kRepositoryColumns =
    "repository_uuid, canonical_path, repository_fingerprint, delivery_binding_key, delivery_remote, created_at, "
    "updated_at";
constexpr std::string_view kListRepositories = "list repository registry";

constexpr std::string_view kListRecoverable = "list recoverable assignments";
// Named, so that the list reads the rows not cleaned and never the whole
// table, however many rows a long life has cleaned.
const std::string& recoverableSQL() {
  static const std::string sql =
      "SELECT " + std::string(kAssignmentColumns) +
      " FROM assignments INDEXED BY ix_assignments_recoverable WHERE cleanup_state <> 'cleaned' ORDER BY updated_at";
  return sql;
}

// Listings handed out row by row are read in batches of this many rows,
// each in a read transaction of its own that ends before any of its rows is
// handed on: a caller blocked on its output (a pager left open) then holds
// no snapshot of the database, and another process's checkpoints can reset
// the write-ahead log beside it. The rows of one batch are all it holds.
constexpr int64_t kListingBatch = 256;

// A row of a batched listing with the key the next batch starts after.
template <class Row>
struct Keyed {
  Row row;
  std::string key;
  int64_t rowid = 0;
};

// The listing's end, read once before its first batch: rows added later
// (a larger rowid) are left out, and so are rows whose change moved them
// past the last key there was (the next listing shows them).
struct ListingEnd {
  int64_t rowid = 0;
  std::string key;
  bool empty = true;
};

base::Result<ListingEnd> listingEnd(Store::State* state, const base::Context& ctx, std::string_view what,
                                    std::string_view sql) {
  auto rows = TRY(queryRows<ListingEnd>(state, ctx, what, sql, [](const sqlite::Statement& stmt) {
    return ListingEnd{stmt.columnInt(0), stmt.columnText(1), stmt.isNull(1)};
  }));
  return rows.empty() ? ListingEnd{} : rows.front();
}

// Hands each row of the listing to visit in key order, batch by batch.
// batchSQL selects the row's columns, its key and rowid, and binds the last
// key and rowid handed out (?1, ?2), the end's rowid and key (?3, ?4) and
// the batch size (?5).
template <class Row, class ReadRow, class Visit>
base::Result<> visitInBatches(Store::State* state, const base::Context& ctx, std::string_view what,
                              std::string_view endSQL, std::string_view batchSQL, int keyColumn, ReadRow readRow,
                              Visit visit) {
  const ListingEnd end = TRY(listingEnd(state, ctx, what, endSQL));
  if (end.empty) return {};
  std::string key;
  int64_t rowid = 0;
  // One buffer for every batch: a fresh one each time costs the kernel's
  // mapping and unmapping of a block that large.
  std::vector<Keyed<Row>> batch;
  batch.reserve(kListingBatch);
  for (;;) {
    batch.clear();
    TRY(visitRows<Keyed<Row>>(
        state, ctx, what, batchSQL,
        [&](const sqlite::Statement& stmt) -> base::Result<Keyed<Row>> {
          base::Result<Row> row = readRow(stmt);
          if (!row) return base::fail(std::move(row).error());
          return Keyed<Row>{std::move(*row), stmt.columnText(keyColumn), stmt.columnInt(keyColumn + 1)};
        },
        [&](Keyed<Row>&& keyed) -> base::Result<> {
          batch.push_back(std::move(keyed));
          return {};
        },
        [&](sqlite::Statement& stmt) {
          stmt.bindText(1, key).bindInt(2, rowid).bindInt(3, end.rowid).bindText(4, end.key).bindInt(5, kListingBatch);
        }));
    for (auto& keyed : batch) TRY(visit(std::move(keyed.row)));
    if (static_cast<int64_t>(batch.size()) < kListingBatch) return {};
    key = std::move(batch.back().key);
    rowid = batch.back().rowid;
  }
}

// The reader of a listed row, which sets an unreadable one aside.
auto listedAssignment(Store::State* state, std::vector<std::string>* unreadable) {
  return [state, unreadable](const sqlite::Statement& stmt) -> base::Result<std::optional<LocalAssignment>> {
    auto row = readAssignment(stmt);
    if (row) return std::optional<LocalAssignment>(std::move(*row));
    const std::string execution = stmt.columnText(kAssignmentExecutionColumn);
    if (unreadable) unreadable->push_back(execution);
    // The listing holds the connection, and with it the state's lock.
    if (state->setAside.insert(execution).second) {
      logging::logf(logging::Level::Warn,
                    "runner state: the assignment row of execution %s does not read and is set aside (the rest go "
                    "on; `runner status` names it): %s",
                    execution, row.error().text());
    }
    return std::optional<LocalAssignment>();
  };
}

base::Result<LocalAssignment> readOneAssignment(StoreConnection& conn, std::string_view executionUUID) {
  static const std::string sql =
      "SELECT " + std::string(kAssignmentColumns) + " FROM assignments WHERE runner_execution_uuid = ?";
  auto stmt = TRY(base::wrap(kReadAssignment, [&]() -> base::Result<sqlite::Statement> {
    auto stmt = TRY(conn.db().prepare(sql));
    TRY(stmt.bindText(1, executionUUID).stepRow());
    return stmt;
  }));
  return readAssignment(stmt);
}

// Whether SQLite found the file damaged (or no database at all).
bool isDamage(const base::Error& err) {
  const auto* found = base::find<sqlite::SqliteError>(err);
  return found != nullptr && ((found->code & 0xff) == SQLITE_CORRUPT || (found->code & 0xff) == SQLITE_NOTADB);
}

// What the operator reads about a damaged file, and what to do.
base::Error damagedDatabase(std::string_view path, std::string_view damage) {
  return base::errorf(
      "the runner state database %s is damaged: %s; stop the runner, then move the file and its -wal and -shm "
      "files aside (the next start makes a new one) or restore them from a backup",
      path, damage);
}

}  // namespace

// ---- shared with the other store files ----

base::Result<StoreConnection> StoreConnection::acquire(Store::State* state, const base::Context& ctx) {
  if (auto err = ctx.err()) return base::fail(*err);
  if (!state) return base::fail("sql: database is closed");
  std::unique_lock lock(state->mu);
  if (!state->db.isOpen()) return base::fail("sql: database is closed");
  if (auto err = ctx.err()) return base::fail(*err);
  state->db.interruptWhenDone(&ctx);
  return StoreConnection(state, std::move(lock));
}

StoreConnection::StoreConnection(StoreConnection&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)) {}

StoreConnection::~StoreConnection() {
  if (lock_.owns_lock() && state_->db.isOpen()) state_->db.interruptWhenDone(nullptr);
}

std::string StoreConnection::now() const { return storedTime(state_->time->wall()); }

std::string storedTime(base::SystemTime t) { return base::formatRFC3339Nano(t); }

base::SystemTime parseStoredTime(std::string_view text) {
  auto t = base::parseRFC3339(text);
  return t ? *t : kZeroTime;
}

base::Result<LocalAssignment> readAssignment(const sqlite::Statement& stmt) {
  LocalAssignment a;
  a.Assignment = TRY(base::wrapped("decode local assignment",
                                   base::json::decodeLenient<runnerprotocol::Assignment>(stmt.columnText(0))));
  a.Phase = stmt.columnText(1);
  a.WorktreePath = stmt.columnText(2);
  a.HeadOID = stmt.columnText(3);
  a.ObservationSequence = stmt.columnInt(4);
  a.TerminalAcknowledged = stmt.columnInt(5) != 0;
  a.CleanupState = stmt.columnText(6);
  a.LastErrorCode = stmt.columnText(7);
  a.ValidationEvidence = TRY(base::wrapped(
      "decode local validation evidence",
      base::json::decodeLenient<std::vector<runnerprotocol::CommandEvidence>>(stmt.columnText(8))));
  a.UpdatedAt = parseStoredTime(stmt.columnText(9));
  a.RunMayLive = stmt.columnInt(11) != 0;
  return a;
}

// ---- opening ----

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&& other) noexcept = default;
Store& Store::operator=(Store&& other) noexcept = default;
Store::~Store() { close(); }

base::Result<Store> Store::open(std::string_view path, std::shared_ptr<const base::TimeSource> time) {
  if (path.empty()) return base::fail("runner state database path is required");
  const std::string absolute = TRY(base::wrapped("resolve runner state database", base::filepath::abs(path)));
  auto state = std::make_unique<State>();
  auto db = openDatabase(absolute);
  // A damaged page the set-up happens to read is named as checkIntegrity
  // names one. Only corruption: a file that is not a database at all keeps
  // SQLite's own words.
  if (!db && isDamage(db.error())) {
    const auto* found = base::find<sqlite::SqliteError>(db.error());
    if ((found->code & 0xff) == SQLITE_CORRUPT) return base::fail(damagedDatabase(absolute, db.error().text()));
  }
  state->db = TRY(std::move(db));
  state->time = time ? std::move(time) : base::realTime();
  state->dir = base::filepath::dir(absolute);
  state->file = state->db.filename();
  return Store(std::move(state));
}

void Store::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->db.close();
}

// ---- identity ----

base::Result<> Store::saveMeta(const base::Context& ctx, const RunnerMeta& meta) {
  if (meta.ExecutorKey.empty()) return base::fail("executor key is required");
  return base::wrap("save runner identity", [&]() -> base::Result<> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "INSERT INTO runner_meta (singleton, executor_key, organization_uuid, runner_group_uuid, "
        "runner_instance_uuid, drain_requested, drain_reason, control_token, updated_at) "
        "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (singleton) DO UPDATE SET executor_key = excluded.executor_key, "
        "organization_uuid = excluded.organization_uuid, runner_group_uuid = excluded.runner_group_uuid, "
        "runner_instance_uuid = excluded.runner_instance_uuid, drain_requested = excluded.drain_requested, "
        "drain_reason = excluded.drain_reason, control_token = excluded.control_token, "
        "updated_at = excluded.updated_at"));
    return stmt.bindText(1, meta.ExecutorKey)
        .bindOptionalText(2, meta.OrganizationUUID)
        .bindOptionalText(3, meta.RunnerGroupUUID)
        .bindOptionalText(4, meta.RunnerInstanceUUID)
        .bindInt(5, meta.DrainRequested ? 1 : 0)
        .bindOptionalText(6, meta.DrainReason)
        .bindOptionalText(7, meta.ControlToken)
        .bindText(8, conn.now())
        .run();
  });
}

base::Result<> Store::saveDrainRequest(const base::Context& ctx, bool requested, std::string_view reason) {
  return base::wrap("save runner drain request", [&]() -> base::Result<> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "UPDATE runner_meta SET drain_requested = ?1, drain_reason = ?2, updated_at = ?3 WHERE singleton = 1"));
    return stmt.bindInt(1, requested ? 1 : 0).bindOptionalText(2, std::string(reason)).bindText(3, conn.now()).run();
  });
}

base::Result<std::string> Store::saveOwnDrain(const base::Context& ctx, std::string_view reason) {
  constexpr std::string_view kSave = "save runner drain request";
  auto conn = TRY(base::wrapped(kSave, StoreConnection::acquire(state_.get(), ctx)));
  auto tx = TRY(base::wrapped(kSave, sqlite::Transaction::begin(conn.db())));
  return base::wrap(kSave, [&]() -> base::Result<std::string> {
    auto update = TRY(conn.db().prepare(
        "UPDATE runner_meta SET drain_requested = 1, updated_at = ?2, drain_reason = CASE WHEN "
        "IFNULL(drain_reason, '') IN ('', ?1) THEN NULLIF(?1, '') ELSE drain_reason END WHERE singleton = 1"));
    TRY(update.bindText(1, reason).bindText(2, conn.now()).run());
    auto read = TRY(conn.db().prepare("SELECT IFNULL(drain_reason, '') FROM runner_meta WHERE singleton = 1"));
    std::string inForce = TRY(read.step()) ? read.columnText(0) : std::string(reason);
    TRY(tx.commit());
    return inForce;
  });
}

base::Result<DrainMark> Store::drainMark(const base::Context& ctx) {
  return base::wrap("read runner drain request", [&]() -> base::Result<DrainMark> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "SELECT drain_requested, IFNULL(drain_reason, ''), updated_at FROM runner_meta WHERE singleton = 1"));
    DrainMark mark;
    if (!TRY(stmt.step())) return mark;
    mark.requested = stmt.columnInt(0) != 0;
    mark.reason = stmt.columnText(1);
    mark.updatedAt = stmt.columnText(2);
    return mark;
  });
}

base::Result<bool> Store::clearLiftedDrain(const base::Context& ctx, const DrainMark& mark) {
  if (!mark.requested) return false;
  return base::wrap("clear runner drain request", [&]() -> base::Result<bool> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "UPDATE runner_meta SET drain_requested = 0, drain_reason = NULL, updated_at = ?3 WHERE singleton = 1 "
        "AND drain_requested = 1 AND IFNULL(drain_reason, '') = ?1 AND updated_at = ?2"));
    TRY(stmt.bindText(1, mark.reason).bindText(2, mark.updatedAt).bindText(3, conn.now()).run());
    return conn.db().changes() > 0;
  });
}

base::Result<> Store::probeWrite(const base::Context& ctx) {
  return base::wrap("probe runner state writes", [&]() -> base::Result<> {
    // One page commits where a claim's row and what follows it would not:
    // the file system's own room is checked first.
    TRY(base::checkRoom(state_->dir, kMinStateRoomBytes));
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    // A value that changes every time: SQLite writes no page for an update
    // that leaves it as it was, and such a probe would reach neither the WAL
    // nor its sync. The header's user version is the database's own and
    // nothing else reads it.
    auto tx = TRY(sqlite::Transaction::begin(conn.db()));
    auto read = TRY(conn.db().prepare("PRAGMA user_version"));
    TRY(read.stepRow());
    const int64_t probes = read.columnInt(0);
    TRY(conn.db().exec("PRAGMA user_version = " + std::to_string(probes >= INT32_MAX ? 1 : probes + 1)));
    return tx.commit();
  });
}

namespace {

// What SQLite's quick check finds wrong in db, none when nothing.
base::Result<std::optional<base::Error>> damageIn(sqlite::Database& db) {
  constexpr int kMaxProblems = 3;
  auto problems = [&]() -> base::Result<std::string> {
    auto stmt = TRY(db.prepare("PRAGMA quick_check(" + std::to_string(kMaxProblems) + ")"));
    std::string found;
    while (TRY(stmt.step())) {
      const std::string line = stmt.columnText(0);
      if (line != "ok") found += (found.empty() ? "" : "; ") + line;
    }
    return found;
  }();
  std::string damage;
  if (problems) {
    damage = *problems;
  } else if (isDamage(problems.error())) {
    damage = problems.error().text();
  } else {
    return base::fail(base::wrapped("check runner state database", std::move(problems)).error());
  }
  if (damage.empty()) return std::optional<base::Error>();
  return std::optional<base::Error>(damagedDatabase(db.filename(), damage));
}

}  // namespace

base::Result<> Store::checkIntegrity(const base::Context& ctx) {
  auto conn = TRY(base::wrapped("check runner state database", StoreConnection::acquire(state_.get(), ctx)));
  if (auto damage = TRY(damageIn(conn.db()))) return base::fail(*damage);
  return {};
}

namespace {

std::chrono::nanoseconds threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Called before each read of the check's connection: every slice of reads,
// pauses to hold the CPU share and stops the check once ctx ended (a cancel
// interrupts at once; a deadline is seen here).
class CheckPacer {
 public:
  // 256 reads are one or two ms of CPU: a pause comes often enough for the
  // serve beside it, and a stop is never far.
  static constexpr int kSliceReads = 256;

  CheckPacer(const base::Context& ctx, sqlite::Database& db, IntegrityCheckPace pace)
      : ctx_(ctx), db_(db), cpuShare_(pace.cpuShare), walBound_(pace.walBound), start_(threadCPU()),
        sliceStart_(start_) {}

  void beforeRead(int bytes) {
    bytes_ += bytes;
    if (++reads_ % kSliceReads != 0) return;
    // While the check reads, no checkpoint gets past its snapshot, so every
    // write beside it lengthens the log. What the log held when the check
    // began is no fault of the check (a checkpoint can take all of it); a
    // log that begins again shorter was checkpointed, and all of it is new.
    if (walBound_ > 0 && !gaveWay()) {
      const int64_t wal = db_.walBytes();
      if (!walStart_) walStart_ = wal;
      if (const int64_t grown = wal >= *walStart_ ? wal - *walStart_ : wal; grown > walBound_) {
        walGrowth_ = grown;
        db_.interrupt();
        return;
      }
    }
    if (cpuShare_ > 0 && cpuShare_ < 1) {
      const auto used = threadCPU() - sliceStart_;
      const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(used * ((1 - cpuShare_) / cpuShare_));
      const auto before = std::chrono::steady_clock::now();
      (void)ctx_.sleep(pause);
      paused_ += std::chrono::steady_clock::now() - before;
    }
    if (ctx_.done()) db_.interrupt();
    sliceStart_ = threadCPU();
  }

  IntegrityCheckCost cost() const {
    return {.bytesRead = bytes_, .cpu = threadCPU() - start_, .paused = paused_, .walGrowth = walGrowth_};
  }
  bool gaveWay() const { return walGrowth_ > 0; }

 private:
  const base::Context& ctx_;
  sqlite::Database& db_;
  double cpuShare_;
  int64_t walBound_;
  std::optional<int64_t> walStart_;  // at the first slice, once the read began
  int64_t walGrowth_ = 0;
  std::chrono::nanoseconds start_, sliceStart_;
  std::chrono::nanoseconds paused_{};
  int64_t reads_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

const base::Error& moveRefused() {
  static const base::Error err("the row is in another stage");
  return err;
}

const base::Error& checkGaveWay() {
  static const base::Error err("the write-ahead log grew past the check's bound");
  return err;
}

base::Result<std::optional<base::Error>> Store::findDamage(const base::Context& ctx, IntegrityCheckPace pace,
                                                           IntegrityCheckCost* cost) const {
  TRY(base::wrapped("check runner state database", ctx.check()));
  // A connection of its own: reading every page of a large file takes
  // seconds, which no other operation waits out. WAL lets it read beside
  // the store's writes. Its reads are hooked so that the check pauses and
  // stops between pages.
  auto db = TRY(base::wrapped("check runner state database",
                              sqlite::Database::openReadOnly(state_->file, sqlite::Reads::Hooked)));
  db.interruptWhenDone(&ctx);
  // The progress handler is not called while SQLite walks a b-tree, which
  // is most of the check: a cancel interrupts it directly.
  const auto interrupt = ctx.onCancel([&db] { db.interrupt(); });
  CheckPacer pacer(ctx, db, pace);
  auto found = [&] {
    sqlite::ReadHook hook([&pacer](int bytes) { pacer.beforeRead(bytes); });
    return damageIn(db);
  }();
  if (cost) *cost = pacer.cost();
  db.interruptWhenDone(nullptr);
  if (!found && pacer.gaveWay() && !ctx.done()) return base::fail(base::errorf("check runner state database: %w", checkGaveWay()));
  return found;
}

std::optional<base::Error> Store::headerDamage(std::string_view path, const base::Error& err) {
  const auto* found = base::find<sqlite::SqliteError>(err);
  if (found == nullptr || (found->code & 0xff) != SQLITE_NOTADB) return std::nullopt;
  // The name SQLite would give the file: links resolved where they can be.
  const std::string absolute = base::filepath::abs(path).value_or(std::string(path));
  return damagedDatabase(base::realPath(absolute).value_or(absolute), sqlite3_errstr(found->code));
}

std::optional<base::Error> Store::namedDamage(const base::Error& err) const {
  if (!isDamage(err)) return std::nullopt;
  return damagedDatabase(state_->file, err.text());
}

base::Result<RunnerMeta> Store::meta(const base::Context& ctx) {
  return base::wrap("read runner identity", [&]() -> base::Result<RunnerMeta> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "SELECT executor_key, organization_uuid, runner_group_uuid, runner_instance_uuid, "
        "drain_requested, " QS_STORED_TEXT("drain_reason") ", control_token FROM runner_meta WHERE singleton = 1"));
    RunnerMeta meta;
    if (!TRY(stmt.step())) return meta;
    meta.ExecutorKey = stmt.columnText(0);
    meta.OrganizationUUID = stmt.columnText(1);
    meta.RunnerGroupUUID = stmt.columnText(2);
    meta.RunnerInstanceUUID = stmt.columnText(3);
    meta.DrainRequested = stmt.columnInt(4) != 0;
    meta.DrainReason = stmt.columnText(5);
    meta.ControlToken = stmt.columnText(6);
    // A control plane may echo it into an error of any later call.
    base::secrets::remember(meta.ControlToken);
    return meta;
  });
}

// ---- repository registry ----

base::Result<> Store::addRepository(const base::Context& ctx, const Repository& repository) {
  if (repository.UUID.empty() || repository.Path.empty() || repository.Fingerprint.empty()) {
    return base::fail("repository UUID, path, and fingerprint are required");
  }
  return base::wrap("save repository registry entry", [&]() -> base::Result<> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    // A binding belongs to the clone it was configured for: moving the
    // UUID to another path or fingerprint drops it.
    auto stmt = TRY(conn.db().prepare(
        "INSERT INTO repositories (repository_uuid, canonical_path, repository_fingerprint, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
        "ON CONFLICT (repository_uuid) DO UPDATE SET "
        "delivery_binding_key = CASE WHEN canonical_path = excluded.canonical_path AND "
        "repository_fingerprint = excluded.repository_fingerprint THEN delivery_binding_key ELSE NULL END, "
        "delivery_remote = CASE WHEN canonical_path = excluded.canonical_path AND "
        "repository_fingerprint = excluded.repository_fingerprint THEN delivery_remote ELSE NULL END, "
        "canonical_path = excluded.canonical_path, repository_fingerprint = excluded.repository_fingerprint, "
        "updated_at = excluded.updated_at"));
    return stmt.bindText(1, repository.UUID)
        .bindText(2, repository.Path)
        .bindText(3, repository.Fingerprint)
        .bindText(4, conn.now())
        .run();
  });
}

base::Result<Repository> Store::repository(const base::Context& ctx, std::string_view uuid) {
  auto read = [&]() -> base::Result<Repository> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    static const std::string sql =
        "SELECT " + std::string(kRepositoryColumns) + " FROM repositories WHERE repository_uuid = ?";
    auto stmt = TRY(conn.db().prepare(sql));
    TRY(stmt.bindText(1, uuid).stepRow());
    return readRepository(stmt);
  };
  auto repo = read();
  if (!repo && base::is(repo.error(), sqlite::noRows())) {
    return base::fail(base::errorf("repository %s is not registered", uuid));
  }
  return base::wrapped("read repository registry", std::move(repo));
}

base::Result<> Store::forEachRepository(const base::Context& ctx, const RepositoryVisitor& visit) {
  // A row keeps its key: each row present at the start comes exactly once.
  static const std::string batch =
      "SELECT " + std::string(kRepositoryColumns) +
      ", repository_uuid, rowid FROM repositories WHERE (repository_uuid, rowid) > (?1, ?2) "
      "AND rowid <= ?3 AND repository_uuid <= ?4 ORDER BY repository_uuid LIMIT ?5";
  return visitInBatches<Repository>(
      state_.get(), ctx, kListRepositories,
      "SELECT (SELECT MAX(rowid) FROM repositories), (SELECT MAX(repository_uuid) FROM repositories)", batch, 7,
      readRepository, [&](Repository&& row) { return visit(row); });
}

base::Result<> Store::configureRepositoryDelivery(const base::Context& ctx, std::string_view uuid,
                                                  std::string_view bindingKey, std::string_view remote) {
  const int64_t changed = TRY(base::wrap("configure repository Git delivery", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(
        conn.db().prepare("UPDATE repositories SET delivery_binding_key = ?2, delivery_remote = ?3, updated_at = ?4 "
                          "WHERE repository_uuid = ?1"));
    TRY(stmt.bindText(1, uuid).bindText(2, bindingKey).bindText(3, remote).bindText(4, conn.now()).run());
    return conn.db().changes();
  }));
  if (changed != 1) return base::fail(base::errorf("repository %s is not registered", uuid));
  return {};
}

base::Result<std::vector<Repository>> Store::deliveryRepositories(const base::Context& ctx) {
  static const std::string sql = "SELECT " + std::string(kRepositoryColumns) +
                                 " FROM repositories WHERE delivery_binding_key IS NOT NULL AND delivery_remote IS "
                                 "NOT NULL ORDER BY repository_uuid";
  return queryRows<Repository>(state_.get(), ctx, "list Git delivery repositories", sql, readRepository);
}

// ---- assignments ----

namespace {

// The claim's row, unless its execution has one: the rows it added.
base::Result<int64_t> insertClaim(StoreConnection& conn, const runnerprotocol::Assignment& assignment,
                                  const std::string& json) {
  auto stmt = TRY(conn.db().prepare(
      "INSERT INTO assignments (runner_execution_uuid, worktree_uuid, repository_uuid, assignment_json, "
      "local_phase, head_oid, updated_at) VALUES (?, ?, ?, ?, 'claimed', ?, ?) "
      "ON CONFLICT (runner_execution_uuid) DO NOTHING"));
  TRY(stmt.bindText(1, assignment.runner_execution_uuid)
          .bindText(2, assignment.worktree_uuid)
          .bindText(3, assignment.repository_uuid)
          .bindBlob(4, json)
          .bindOptionalText(5, assignment.head_oid)
          .bindText(6, conn.now())
          .run());
  return conn.db().changes();
}

}  // namespace

base::Result<> Store::saveClaim(const base::Context& ctx, const runnerprotocol::Assignment& assignment) {
  TRY(assignment.Validate());
  const std::string json = TRY(base::wrapped("encode assignment", base::json::encode(assignment)));
  auto conn = TRY(base::wrapped(kPersistClaim, StoreConnection::acquire(state_.get(), ctx)));
  const int64_t added = TRY(base::wrapped(kPersistClaim, insertClaim(conn, assignment, json)));
  if (added == 1) return {};
  // A retried claim of the same execution must be the same work; its row
  // (phase and all) stays as it is.
  auto stored = TRY(readOneAssignment(conn, assignment.runner_execution_uuid));
  if (stored.Assignment.worktree_uuid != assignment.worktree_uuid ||
      stored.Assignment.repository_uuid != assignment.repository_uuid ||
      stored.Assignment.workspace_lease_uuid != assignment.workspace_lease_uuid) {
    return base::fail("stored assignment ownership does not match retry");
  }
  return {};
}

base::Result<LocalAssignment> Store::assignment(const base::Context& ctx, std::string_view executionUUID) {
  auto conn = TRY(base::wrapped(kReadAssignment, StoreConnection::acquire(state_.get(), ctx)));
  return readOneAssignment(conn, executionUUID);
}

base::Result<std::optional<LocalAssignment>> Store::assignmentForWorktree(const base::Context& ctx,
                                                                          std::string_view workUUID,
                                                                          std::string_view worktreeUUID) {
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(workUUID) ||
      !runnerprotocol::kSafeOpaqueIdentifierPattern.matches(worktreeUUID)) {
    return base::fail("work and worktree UUIDs must be safe opaque identifiers");
  }
  auto conn = TRY(base::wrapped(kReadAssignment, StoreConnection::acquire(state_.get(), ctx)));
  // The JSON is read as text: SQLite may take a BLOB argument for its
  // binary JSON form.
  static const std::string sql = "SELECT " + std::string(kAssignmentColumns) +
                                 " FROM assignments WHERE worktree_uuid = ?1 AND "
                                 "json_extract(CAST(assignment_json AS TEXT), '$.ticket_git_work_uuid') = ?2 "
                                 "ORDER BY updated_at DESC LIMIT 1";
  auto row = TRY(base::wrap(kReadAssignment, [&]() -> base::Result<std::optional<sqlite::Statement>> {
    auto stmt = TRY(conn.db().prepare(sql));
    if (!TRY(stmt.bindText(1, worktreeUUID).bindText(2, workUUID).step())) return std::nullopt;
    return stmt;
  }));
  if (!row) return std::optional<LocalAssignment>();
  return TRY(readAssignment(*row));
}

base::Result<std::vector<LocalAssignment>> Store::recoverableAssignments(const base::Context& ctx,
                                                                         std::vector<std::string>* unreadable) {
  return queryRows<LocalAssignment>(state_.get(), ctx, kListRecoverable, recoverableSQL(),
                                    listedAssignment(state_.get(), unreadable));
}

base::Result<> Store::forEachRecoverableAssignment(const base::Context& ctx, const AssignmentVisitor& visit,
                                                   std::vector<std::string>* unreadable) {
  // Keyed by update time, then rowid: the order of the whole list.
  static const std::string batch =
      "SELECT " + std::string(kAssignmentColumns) +
      ", updated_at, rowid FROM assignments INDEXED BY ix_assignments_recoverable WHERE cleanup_state <> 'cleaned' "
      "AND (updated_at, rowid) > (?1, ?2) AND rowid <= ?3 AND updated_at <= ?4 ORDER BY updated_at, rowid LIMIT ?5";
  return visitInBatches<std::optional<LocalAssignment>>(
      state_.get(), ctx, kListRecoverable,
      "SELECT (SELECT MAX(rowid) FROM assignments), "
      "(SELECT MAX(updated_at) FROM assignments WHERE cleanup_state <> 'cleaned')",
      batch, kAssignmentColumnCount, listedAssignment(state_.get(), unreadable),
      [&](std::optional<LocalAssignment>&& row) -> base::Result<> {
        if (!row) return {};
        return visit(*row);
      });
}

base::Result<std::vector<LocalAssignment>> Store::unfinishedAssignments(const base::Context& ctx) {
  static const std::string sql = "SELECT " + std::string(kAssignmentColumns) +
                                 " FROM assignments INDEXED BY ix_assignments_unfinished WHERE "
                                 "terminal_acknowledged = 0 AND local_phase NOT IN ('" +
                                 std::string(kPhaseCompleted) + "', '" + std::string(kPhaseFailed) + "', '" +
                                 std::string(kPhaseBlocked) + "', '" + std::string(kPhaseAbandoned) +
                                 "') AND cleanup_state <> 'cleaned' ORDER BY updated_at";
  return queryRows<LocalAssignment>(state_.get(), ctx, "list unfinished assignments", sql,
                                    listedAssignment(state_.get(), nullptr));
}

base::Result<std::vector<LocalAssignment>> Store::retryClaimCandidates(const base::Context& ctx) {
  static const std::string sql =
      "SELECT " + std::string(kAssignmentColumns) +
      " FROM assignments INDEXED BY ix_assignments_retry WHERE cleanup_state = 'retry_pending' AND "
      "terminal_acknowledged = 1 ORDER BY updated_at";
  return queryRows<LocalAssignment>(state_.get(), ctx, "list retained retry assignments", sql,
                                    listedAssignment(state_.get(), nullptr));
}

base::Result<> Store::saveValidationEvidence(const base::Context& ctx, std::string_view executionUUID,
                                             const std::vector<runnerprotocol::CommandEvidence>& evidence) {
  if (evidence.size() > kMaxValidationEvidence) {
    return base::fail("validation evidence exceeds command catalog bound");
  }
  const std::string json = TRY(base::wrapped("encode validation evidence", encodeEvidence(evidence)));
  const int64_t changed = TRY(base::wrap("persist validation evidence", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare(
        "UPDATE assignments SET validation_evidence_json = ?2, updated_at = ?3 WHERE runner_execution_uuid = ?1"));
    TRY(stmt.bindText(1, executionUUID).bindBlob(2, json).bindText(3, conn.now()).run());
    return conn.db().changes();
  }));
  if (changed != 1) return base::fail(base::errorf("assignment %s was not found", executionUUID));
  return {};
}

namespace {

// The row's stage as storedStage names it, in SQL: the guard of a move.
constexpr std::string_view kStoredStage =
    "CASE WHEN cleanup_state = 'cleaned' THEN 'retired' WHEN terminal_acknowledged = 1 THEN 'acknowledged' "
    "WHEN local_phase IN ('completed', 'failed', 'blocked', 'abandoned') THEN 'queued' "
    "WHEN local_phase = '' THEN 'claimed' ELSE local_phase END";

// Stage names are this program's constants: plain lower-case words.
std::string stageList(const std::vector<std::string>& stages) {
  std::string list = "[";
  for (const auto& stage : stages) list += (list.size() > 1 ? ",\"" : "\"") + stage + "\"";
  return list + "]";
}

}  // namespace

base::Result<int64_t> writeAssignmentUpdate(StoreConnection& conn, std::string_view executionUUID,
                                            const AssignmentUpdate& update,
                                            const std::optional<std::vector<std::string>>& from) {
  // A "cleaned" row never goes back to "retained": a late acknowledgement of
  // its completion would otherwise bring a removed worktree back to life.
  static const std::string sql =
      "UPDATE assignments SET local_phase = ?2, "
      "worktree_path = COALESCE(?3, worktree_path), head_oid = COALESCE(?4, head_oid), "
      "cleanup_state = CASE WHEN cleanup_state = 'cleaned' AND ?5 = 'retained' THEN cleanup_state "
      "ELSE COALESCE(?5, cleanup_state) END, last_error_code = COALESCE(?6, last_error_code), "
      "terminal_acknowledged = CASE WHEN ?7 THEN 1 ELSE terminal_acknowledged END, updated_at = ?8, "
      "run_may_live = COALESCE(?10, run_may_live) "
      "WHERE runner_execution_uuid = ?1 AND (?9 IS NULL OR " +
      std::string(kStoredStage) + " IN (SELECT value FROM json_each(?9)))";
  auto stmt = TRY(conn.db().prepare(sql));
  stmt.bindText(1, executionUUID)
      .bindText(2, update.Phase)
      .bindOptionalText(3, update.WorktreePath)
      .bindOptionalText(4, update.HeadOID)
      .bindOptionalText(5, update.CleanupState)
      .bindOptionalText(6, update.LastErrorCode)
      .bindInt(7, update.TerminalAcknowledged ? 1 : 0)
      .bindText(8, conn.now());
  if (from) {
    stmt.bindText(9, stageList(*from));
  } else {
    stmt.bindNull(9);
  }
  if (update.RunMayLive) {
    stmt.bindInt(10, *update.RunMayLive ? 1 : 0);
  } else {
    stmt.bindNull(10);
  }
  TRY(stmt.run());
  return conn.db().changes();
}

base::Result<bool> rowExists(StoreConnection& conn, std::string_view executionUUID) {
  auto stmt = TRY(conn.db().prepare("SELECT 1 FROM assignments WHERE runner_execution_uuid = ?"));
  stmt.bindText(1, executionUUID);
  return TRY(stmt.step());
}

base::Result<> Store::updateAssignment(const base::Context& ctx, std::string_view executionUUID,
                                       const AssignmentUpdate& update) {
  const int64_t changed = TRY(base::wrap("update local assignment", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    return writeAssignmentUpdate(conn, executionUUID, update, std::nullopt);
  }));
  if (changed != 1) return base::fail(base::errorf("assignment %s was not found", executionUUID));
  return {};
}

base::Result<bool> Store::moveAssignment(const base::Context& ctx, std::string_view executionUUID,
                                         const AssignmentUpdate& update, const std::vector<std::string>& from) {
  enum { Moved, Refused, Absent };
  const int outcome = TRY(base::wrap("update local assignment", [&]() -> base::Result<int> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    if (TRY(writeAssignmentUpdate(conn, executionUUID, update, from)) == 1) return Moved;
    return TRY(rowExists(conn, executionUUID)) ? Refused : Absent;
  }));
  if (outcome == Absent) return base::fail(base::errorf("assignment %s was not found", executionUUID));
  return outcome == Moved;
}

base::Result<int64_t> Store::pendingEventCount(const base::Context& ctx) {
  return base::wrap("count pending outbox events", [&]() -> base::Result<int64_t> {
    auto conn = TRY(StoreConnection::acquire(state_.get(), ctx));
    auto stmt = TRY(conn.db().prepare("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"));
    TRY(stmt.stepRow());
    return stmt.columnInt(0);
  });
}

// ---- JSON forms ----

base::json::Value toJSON(const RunnerMeta& meta) { return base::json::toValue(meta); }
base::json::Value toJSON(const Repository& repository) { return base::json::toValue(repository); }
base::json::Value toJSON(const OutboxEvent& event) { return base::json::toValue(event); }

}  // namespace runner::state
