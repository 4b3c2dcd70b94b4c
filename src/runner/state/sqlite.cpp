#include "runner/state/sqlite.h"

#include <sqlite3.h>

#include <cassert>
#include <cstring>
#include <map>
#include <set>

#include "base/oserror.h"

namespace runner::state::sqlite {

struct Database::State {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache;
  std::set<sqlite3_stmt*> inUse;
  const base::Context* ctx = nullptr;
  std::chrono::milliseconds busyTimeout{0};

  ~State() { close(); }

  void close() {
    if (!db) return;
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    sqlite3_close_v2(db);
    db = nullptr;
  }

  // The error for result code rc: the context's when an interrupt came from
  // it, else SQLite's message for the connection.
  base::Error error(int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx) {
      if (auto err = ctx->err()) return *err;
    }
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const SqliteError payload{db ? sqlite3_extended_errcode(db) : rc};
    // "disk I/O error" alone hides a full disk or a read-only file system:
    // the system's own error goes with the file errors.
    const int primary = payload.code & 0xff;
    const int errnum = db ? sqlite3_system_errno(db) : 0;
    if (errnum != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
      const base::Error cause = base::osError(errnum);
      return base::Error::withPayload(std::string(text ? text : sqlite3_errstr(rc)) + ": " + cause.text(), {cause},
                                      payload);
    }
    return base::Error::withPayload(text ? text : sqlite3_errstr(rc), {}, payload);
  }
};

namespace {

// Asked every few hundred virtual-machine steps; non-zero interrupts.
int progressHandler(void* state) {
  const auto* s = static_cast<const Database::State*>(state);
  return s->ctx && s->ctx->done() ? 1 : 0;
}

constexpr int kProgressSteps = 1000;

// Waits out another connection's lock in SQLite's own steps up to the busy
// timeout, but no longer than the context in force lives: a stop's bound is
// not spent in a wait whose result nobody will use.
int busyHandler(void* state, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = sizeof(kDelays) / sizeof(kDelays[0]);
  const auto* s = static_cast<const Database::State*>(state);
  if (s->ctx && s->ctx->done()) return 0;
  int64_t waited = 0;
  for (int i = 0; i < count && i < kSteps; ++i) waited += kDelays[i];
  if (count > kSteps) waited += static_cast<int64_t>(count - kSteps) * kDelays[kSteps - 1];
  int64_t delay = kDelays[count < kSteps ? count : kSteps - 1];
  const int64_t left = s->busyTimeout.count() - waited;
  if (left <= 0) return 0;
  if (delay > left) delay = left;
  if (s->ctx) return s->ctx->sleep(std::chrono::milliseconds(delay)) ? 1 : 0;
  sqlite3_sleep(static_cast<int>(delay));
  return 1;
}

// Set before SQLite's first use in the process. Without it the page cache
// carves a batch of pages out of one allocation at a connection's first read
// and touches every one of them; a command reads a handful.
void configureLibrary() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

// ---- a VFS whose reads pass through the thread's ReadHook ----

thread_local const std::function<void(int)>* tlReadHook = nullptr;

// The wrapped file: our methods first, the default VFS's file right after.
struct HookedFile {
  sqlite3_file base;
  sqlite3_file* real;
  // The first region of the shared WAL index, once SQLite mapped it: its
  // header says how far the log reaches.
  void volatile* walIndex;
};

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<HookedFile*>(f)->real; }
const sqlite3_io_methods& realMethods(sqlite3_file* f) { return *realOf(f)->pMethods; }

int hookedClose(sqlite3_file* f) { return realMethods(f).xClose(realOf(f)); }
int hookedRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
  if (tlReadHook) (*tlReadHook)(n);
  return realMethods(f).xRead(realOf(f), buf, n, offset);
}
int hookedWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset) {
  return realMethods(f).xWrite(realOf(f), buf, n, offset);
}
int hookedTruncate(sqlite3_file* f, sqlite3_int64 size) { return realMethods(f).xTruncate(realOf(f), size); }
int hookedSync(sqlite3_file* f, int flags) { return realMethods(f).xSync(realOf(f), flags); }
int hookedFileSize(sqlite3_file* f, sqlite3_int64* size) { return realMethods(f).xFileSize(realOf(f), size); }
int hookedLock(sqlite3_file* f, int level) { return realMethods(f).xLock(realOf(f), level); }
int hookedUnlock(sqlite3_file* f, int level) { return realMethods(f).xUnlock(realOf(f), level); }
int hookedCheckReservedLock(sqlite3_file* f, int* out) { return realMethods(f).xCheckReservedLock(realOf(f), out); }
int hookedFileControl(sqlite3_file* f, int op, void* arg) { return realMethods(f).xFileControl(realOf(f), op, arg); }
int hookedSectorSize(sqlite3_file* f) { return realMethods(f).xSectorSize(realOf(f)); }
int hookedDeviceCharacteristics(sqlite3_file* f) { return realMethods(f).xDeviceCharacteristics(realOf(f)); }
int hookedShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = realMethods(f).xShmMap(realOf(f), region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out != nullptr) reinterpret_cast<HookedFile*>(f)->walIndex = *out;
  return rc;
}
int hookedShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realMethods(f).xShmLock(realOf(f), offset, n, flags);
}
void hookedShmBarrier(sqlite3_file* f) { realMethods(f).xShmBarrier(realOf(f)); }
int hookedShmUnmap(sqlite3_file* f, int remove) {
  reinterpret_cast<HookedFile*>(f)->walIndex = nullptr;
  return realMethods(f).xShmUnmap(realOf(f), remove);
}
// No page is ever mapped, so every one is read through xRead.
int hookedFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int hookedUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 as the default Unix VFS's files are; the checks below keep a file
// of an older version from reaching a method it lacks.
constexpr sqlite3_io_methods kHookedMethods = {
    3,
    hookedClose,
    hookedRead,
    hookedWrite,
    hookedTruncate,
    hookedSync,
    hookedFileSize,
    hookedLock,
    hookedUnlock,
    hookedCheckReservedLock,
    hookedFileControl,
    hookedSectorSize,
    hookedDeviceCharacteristics,
    hookedShmMap,
    hookedShmLock,
    hookedShmBarrier,
    hookedShmUnmap,
    hookedFetch,
    hookedUnfetch,
};

constexpr const char* kHookedVfsName = "quarnel-hooked-reads";

int hookedOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* hooked = reinterpret_cast<HookedFile*>(f);
  hooked->real = reinterpret_cast<sqlite3_file*>(hooked + 1);
  hooked->walIndex = nullptr;
  f->pMethods = nullptr;
  const int rc = real->xOpen(real, name, hooked->real, flags, outFlags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (hooked->real->pMethods) {
    if (hooked->real->pMethods->iVersion < 3) {
      hooked->real->pMethods->xClose(hooked->real);
      return SQLITE_CANTOPEN;
    }
    f->pMethods = &kHookedMethods;
  }
  return rc;
}

// Registered once, beside (not instead of) the default VFS.
const char* hookedVfs() {
  static const bool registered = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real) return false;
    static sqlite3_vfs vfs = *real;
    vfs.pNext = nullptr;
    vfs.zName = kHookedVfsName;
    vfs.szOsFile = static_cast<int>(sizeof(HookedFile)) + real->szOsFile;
    vfs.pAppData = real;
    vfs.xOpen = hookedOpen;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kHookedVfsName : nullptr;
}

}  // namespace

ReadHook::ReadHook(std::function<void(int bytes)> fn) : fn_(std::move(fn)) {
  assert(tlReadHook == nullptr);
  tlReadHook = &fn_;
}

ReadHook::~ReadHook() { tlReadHook = nullptr; }

const base::Error& noRows() {
  static const base::Error err("sql: no rows in result set");
  return err;
}

base::Result<Database> Database::openWith(const std::string& path, int flags, const char* vfs) {
  configureLibrary();
  auto state = std::make_unique<State>();
  // The owner serialises every use of the connection, so SQLite's own
  // connection mutex would only add cost.
  flags |= SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, vfs);
  if (rc != SQLITE_OK) {
    base::Error err = state->error(rc);
    return base::fail(err);
  }
  sqlite3_extended_result_codes(state->db, 1);
  return Database(std::move(state));
}

base::Result<Database> Database::open(const std::string& path) {
  return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

base::Result<Database> Database::openReadOnly(const std::string& path, Reads reads) {
  if (reads == Reads::Plain) return openWith(path, SQLITE_OPEN_READONLY);
  configureLibrary();
  const char* vfs = hookedVfs();
  if (!vfs) return base::fail("no SQLite VFS to read through");
  return openWith(path, SQLITE_OPEN_READONLY, vfs);
}

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Database() = default;
Database::Database(Database&& other) noexcept = default;
Database& Database::operator=(Database&& other) noexcept = default;
Database::~Database() = default;

void Database::close() {
  if (state_) state_->close();
}

bool Database::isOpen() const { return state_ && state_->db; }

std::string Database::filename() const {
  const char* name = sqlite3_db_filename(state_->db, "main");
  return name ? name : "";
}

void Database::setBusyTimeout(std::chrono::milliseconds timeout) {
  state_->busyTimeout = timeout;
  sqlite3_busy_handler(state_->db, timeout.count() > 0 ? busyHandler : nullptr, state_.get());
}

base::Result<> Database::enforceForeignKeys() {
  int enabled = 0;
  const int rc = sqlite3_db_config(state_->db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (rc != SQLITE_OK) return base::fail(state_->error(rc));
  if (enabled != 1) return base::fail("foreign keys cannot be enforced on this connection");
  return {};
}

base::Result<> Database::exec(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::fail(state_->error(rc));
  return {};
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  if (auto it = state_->cache.find(sql); it != state_->cache.end() && !state_->inUse.contains(it->second)) {
    state_->inUse.insert(it->second);
    return Statement(it->second, state_.get(), true);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return base::fail(state_->error(rc));
  if (state_->cache.contains(sql)) return Statement(stmt, state_.get(), false);
  state_->cache.emplace(std::string(sql), stmt);
  state_->inUse.insert(stmt);
  return Statement(stmt, state_.get(), true);
}

int64_t Database::changes() const { return sqlite3_changes64(state_->db); }

int64_t Database::walBytes() const {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(state_->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods != &kHookedMethods) {
    return 0;
  }
  const auto* index = static_cast<const volatile unsigned char*>(reinterpret_cast<HookedFile*>(file)->walIndex);
  if (index == nullptr) return 0;
  // The index header's page size (1 for 65536) and last valid frame, in the
  // host's byte order: a format every SQLite version sharing the file keeps.
  unsigned char header[20];
  for (size_t i = 0; i < sizeof header; ++i) header[i] = index[i];
  uint16_t pageSize = 0;
  uint32_t frames = 0;
  std::memcpy(&pageSize, header + 14, sizeof pageSize);
  std::memcpy(&frames, header + 16, sizeof frames);
  if (frames == 0) return 0;
  const int64_t page = pageSize == 1 ? 65536 : pageSize;
  constexpr int64_t kLogHeader = 32, kFrameHeader = 24;
  return kLogHeader + static_cast<int64_t>(frames) * (page + kFrameHeader);
}

int64_t Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(state_->db); }

void Database::interruptWhenDone(const base::Context* ctx) {
  state_->ctx = ctx;
  if (ctx) {
    sqlite3_progress_handler(state_->db, kProgressSteps, progressHandler, state_.get());
  } else {
    sqlite3_progress_handler(state_->db, 0, nullptr, nullptr);
  }
}

void Database::interrupt() { sqlite3_interrupt(state_->db); }

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_), cached_(other.cached_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (!cached_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  db_->inUse.erase(stmt_);
}

// Binding fails only for an index out of range or a statement in the wrong
// state: mistakes in our own SQL, not conditions to handle.
// An empty view may have no data pointer, which SQLite would bind as NULL.
Statement& Statement::bindText(int index, std::string_view text) {
  [[maybe_unused]] const int rc =
      sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  assert(rc == SQLITE_OK);
  return *this;
}

Statement& Statement::bindOptionalText(int index, std::string_view text) {
  return text.empty() ? bindNull(index) : bindText(index, text);
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  // A zero-length blob, not NULL: an empty payload is still a value.
  [[maybe_unused]] const int rc =
      sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  assert(rc == SQLITE_OK);
  return *this;
}

Statement& Statement::bindInt(int index, int64_t value) {
  [[maybe_unused]] const int rc = sqlite3_bind_int64(stmt_, index, value);
  assert(rc == SQLITE_OK);
  return *this;
}

Statement& Statement::bindNull(int index) {
  [[maybe_unused]] const int rc = sqlite3_bind_null(stmt_, index);
  assert(rc == SQLITE_OK);
  return *this;
}

base::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(db_->error(rc));
}

base::Result<> Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

base::Result<> Statement::stepRow() {
  if (!TRY(step())) return base::fail(noRows());
  return {};
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::columnText(int column) const {
  // Blob access returns the bytes as stored, whatever the column's type.
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!data || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

base::Result<Transaction> Transaction::begin(Database& db) {
  TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Transaction::~Transaction() {
  // An interrupted write may have rolled the transaction back already.
  if (db_ && db_->isOpen() && !sqlite3_get_autocommit(db_->state_->db)) (void)db_->exec("ROLLBACK");
}

base::Result<> Transaction::commit() {
  Database* db = db_;
  db_ = nullptr;
  auto done = db->exec("COMMIT");
  // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it.
  if (!done && !sqlite3_get_autocommit(db->state_->db)) (void)db->exec("ROLLBACK");
  return done;
}

}  // namespace runner::state::sqlite
