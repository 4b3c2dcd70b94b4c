// What the benchmarks of the state database share: a scratch directory for
// their files, and statements that must run.
#pragma once

#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>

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

}  // namespace bench
