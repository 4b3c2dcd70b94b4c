// What the benchmarks of the state database share: a scratch directory for
// their files, and statements that must run.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bench {

// A new directory under TMPDIR (or /tmp) named after prefix, made at the
// first call; the program removes it on its way out.
inline const std::string& scratchDir(const char* prefix) {
  static const std::string dir = [prefix] {
    const char* tmp = getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(d.data())) std::abort();
    return d;
  }();
  return dir;
}

// Runs sql on db; a failure ends the program, naming the statement.
inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, sql, sqlite3_errmsg(db));
    std::abort();
  }
}

// Adds rows acknowledged completions of execution to the database at path,
// about 1.4 kB each with their indexes, as a long-lived runner's delivered
// reports; checkpointed into the file.
inline void addDeliveredReports(const std::string& path, const std::string& execution, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, "
                     "acknowledged_at, created_at) VALUES (?1, 'execution_completion', ?2, ?3, "
                     "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                     -1, &insert, nullptr);
  std::string payload(1000, 'x');
  for (int i = 0; i < rows; ++i) {
    const std::string key = "delivered-" + std::to_string(i);
    payload.replace(0, key.size(), key);
    sqlite3_bind_text(insert, 1, execution.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "%s: insert a delivered report: %s\n", program_invocation_short_name, sqlite3_errmsg(db));
      std::abort();
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Drops the file's pages (and its -wal's) from the page cache, so that the
// next reader meets a cold file.
inline void evict(const std::string& path) {
  for (const std::string suffix : {"", "-wal"}) {
    const int fd = open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

}  // namespace bench
