// A thin owner of one SQLite connection and its prepared statements: result
// codes become errors with SQLite's own text, statements are prepared once
// and reused, and a transaction rolls back unless it is committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace runner::state::sqlite {

// The payload of every error that SQLite reported: its extended result code.
struct SqliteError {
  int code = 0;
};

// The cause of a query that expected one row and found none:
// "sql: no rows in result set".
const base::Error& noRows();

class Statement;

// Whether each read of a connection's files passes through ReadHook.
enum class Reads { Plain, Hooked };

// While it lives, every file read on this thread by a connection opened with
// Reads::Hooked calls fn first with the read's size, so a long statement can be paced or stopped
// between pages. Not nested; one per thread.
class ReadHook {
 public:
  explicit ReadHook(std::function<void(int bytes)> fn);
  ReadHook(const ReadHook&) = delete;
  ReadHook& operator=(const ReadHook&) = delete;
  ~ReadHook();

 private:
  std::function<void(int)> fn_;
};

// One connection. Not safe for concurrent use: its owner serialises callers.
class Database {
 public:
  struct State;  // the connection and its statement cache

  // Opens (creating when absent) the database file at path. Fails with
  // SQLite's text, e.g. "unable to open database file".
  [[nodiscard]] static base::Result<Database> open(const std::string& path);
  // Opens an existing database file for reading only; another connection of
  // this process may write it meanwhile. With Reads::Hooked its pages are
  // never memory-mapped: each is read, through the thread's ReadHook.
  [[nodiscard]] static base::Result<Database> openReadOnly(const std::string& path, Reads reads = Reads::Plain);

  // A closed database (isOpen() false).
  Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // The main database file as SQLite opened it: absolute, with symbolic
  // links resolved, so its -wal and -shm are this name and a suffix.
  std::string filename() const;

  // Finalizes every statement and closes the connection; idempotent.
  void close();
  bool isOpen() const;

  // How long a statement waits for another connection's lock before it
  // fails busy; the wait ends sooner when the context of interruptWhenDone
  // does.
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // Enforces foreign keys on this connection (SQLite leaves them off).
  [[nodiscard]] base::Result<> enforceForeignKeys();

  // Runs sql (one or more statements, no parameters), discarding rows.
  [[nodiscard]] base::Result<> exec(std::string_view sql);

  // The statement for sql, prepared on first use and cached for the life of
  // the connection. REQUIRES: the previous Statement of the same sql is gone.
  [[nodiscard]] base::Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Of a connection opened with Reads::Hooked: how far the write-ahead log
  // that every connection to the file shares reaches, in bytes, as its
  // shared index counts its frames (a log checkpointed to its end and begun
  // again counts from 0); 0 before the first read or without a log. Safe
  // from inside a ReadHook; 0 for any other connection.
  int64_t walBytes() const;
  int64_t lastInsertRowid() const;

  // While set, statements are interrupted once ctx is done, and the error
  // they fail with is ctx's. Cleared with nullptr.
  // REQUIRES: ctx outlives the setting.
  void interruptWhenDone(const base::Context* ctx);
  // Stops the statement under way, also inside a b-tree walk where the
  // progress handler of interruptWhenDone is not called. Safe from any
  // thread while the connection is open.
  void interrupt();

 private:
  friend class Transaction;
  explicit Database(std::unique_ptr<State> state);
  static base::Result<Database> openWith(const std::string& path, int flags, const char* vfs = nullptr);
  std::unique_ptr<State> state_;
};

// A prepared statement in use: bind, step, read columns. Reset (bindings
// cleared) on destruction, ready for its next use. Columns and parameters
// count from 0 and 1 as in SQLite.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bindText(int index, std::string_view text);
  // NULL when text is empty.
  Statement& bindOptionalText(int index, std::string_view text);
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindInt(int index, int64_t value);
  Statement& bindNull(int index);

  // One step: true when a row is ready, false when done.
  [[nodiscard]] base::Result<bool> step();
  // Steps to the end, discarding rows (INSERT, UPDATE, DDL).
  [[nodiscard]] base::Result<> run();
  // Steps once and fails with noRows() when no row is ready.
  [[nodiscard]] base::Result<> stepRow();

  bool isNull(int column) const;
  int64_t columnInt(int column) const;
  // Text and blob columns as bytes; NULL reads as "".
  std::string columnText(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, Database::State* db, bool cached) : stmt_(stmt), db_(db), cached_(cached) {}
  sqlite3_stmt* stmt_;
  Database::State* db_;
  bool cached_;  // reset for reuse, else finalized
};

// BEGIN IMMEDIATE on construction: the write lock is taken at once, so the
// reads inside cannot be overtaken by another writer. Rolled back on
// destruction unless committed.
class Transaction {
 public:
  [[nodiscard]] static base::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  [[nodiscard]] base::Result<> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace runner::state::sqlite
