// `runner status` whose reader stalls (a pager left open, a consumer that
// stopped): while it waits on the full pipe it holds no read transaction, so
// another process's writes and checkpoints keep the write-ahead log as small
// as without it; and once read, the listing is still exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "runner/state/store.h"
#include "testkit/binary.h"
#include "testkit/testkit.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kRows = 3000;    // several megabytes of output
constexpr int kWrites = 3000;  // the serve's reports meanwhile

void execSQL(::sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
}

::sqlite3* connect(const std::string& path) {
  ::sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  execSQL(db, "PRAGMA journal_mode = WAL");
  // As a serve commits: no wait for the disk, only the checkpoints.
  execSQL(db, "PRAGMA synchronous = NORMAL");
  return db;
}

// An assignment row as the store writes one (the record's other fields
// read as empty).
void insertAssignment(::sqlite3* db, const std::string& n, const std::string& time, const char* cleanup) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO assignments (runner_execution_uuid, worktree_uuid, repository_uuid, "
                               "assignment_json, local_phase, cleanup_state, updated_at) VALUES ('execution-' || ?1, "
                               "'worktree-' || ?1, 'repo-1', CAST(json_object('runner_execution_uuid', "
                               "'execution-' || ?1, 'runtime_profile', 'workspace-probe-v1', 'branch_ref', "
                               "'refs/heads/work-' || ?1 || printf('%0400d', 0)) AS BLOB), 'completed', ?2, ?3)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, n.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, cleanup, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, time.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
}

// The time of row i, rising with i in text order as in time.
std::string timeOf(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-01-01T%02d:%02d:%02d.1Z", i / 3600 % 24, i / 60 % 60, i % 60);
  return text;
}

// A state database with kRows assignments, one in ten cleaned.
void fill(const std::string& path) {
  {
    auto store = runner::state::Store::open(path);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->saveMeta(base::Context::background(), {.ExecutorKey = "key-1", .RunnerInstanceUUID = "i-1"}));
    ASSERT_TRUE(store->addRepository(base::Context::background(),
                                     {.UUID = "repo-1", .Path = "/srv/repo-1", .Fingerprint = "fp-1"}));
  }
  ::sqlite3* db = connect(path);
  execSQL(db, "BEGIN");
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    insertAssignment(db, n, timeOf(i), i % 10 == 0 ? "cleaned" : "retained");
  }
  execSQL(db, "COMMIT");
  execSQL(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Writes as a serve does while the status waits: reports queued and
// delivered, one transaction each, and new assignments whose times fall
// among the listed ones.
void writeMeanwhile(const std::string& path) {
  ::sqlite3* db = connect(path);
  const std::string payload(900, 'p');
  for (int i = 0; i < kWrites; ++i) {
    const std::string n = std::to_string(i);
    if (i % 100 == 0) {
      insertAssignment(db, "added-" + n, timeOf(kRows / 2 + i / 100), "retained");
      continue;
    }
    execSQL(db,
            "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, acknowledged_at, "
            "created_at) VALUES ('execution-1', 'git_observation', 'key-" +
                n + "', '" + payload + "', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z')");
  }
  sqlite3_close(db);
}

// `runner status` on db with its output on a one-page pipe that nobody
// reads yet.
struct StalledStatus {
  pid_t pid = -1;
  int out = -1;

  explicit StalledStatus(const std::string& db, const std::string& config) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], 1);
    const std::string binary = testkit::binaryPath();
    std::vector<std::string> argv = {binary, "runner", "status", "--state-db", db};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string configEnv = "QUARNEL_CONFIG=" + config;
    std::string pathEnv = "PATH=/usr/bin:/bin";
    char* env[] = {configEnv.data(), pathEnv.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, binary.c_str(), &files, nullptr, args.data(), env), 0);
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    out = fds[0];
  }
  ~StalledStatus() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Until the pipe is full and the command waits on it (bounded so a
  // command that fails early ends the test instead of hanging it).
  bool waitUntilBlocked() {
    const int capacity = ::fcntl(out, F_GETPIPE_SZ);
    for (int i = 0; i < 6000; ++i) {
      int queued = 0;
      ::ioctl(out, FIONREAD, &queued);
      if (queued >= capacity) return true;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Everything it writes, then its exit status.
  std::string readAll(int& status) {
    std::string text;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::waitpid(pid, &status, 0);
    pid = -1;
    return text;
  }
};

uintmax_t walSize(const std::string& db) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : size;
}

// The listing holds the rows as they were when it began: rows added while
// it waits are left for the next status, and every row it lists comes once,
// oldest update first.
TEST(RunnerStatusStall, AStalledReaderLeavesTheLogBoundedAndTheListingExact) {
  testkit::TempDir dir;
  const std::string config = dir.join("config.json");
  testkit::writeFile(config, "{}\n", 0600);
  const std::string db = dir.join("runner.db");
  ASSERT_NO_FATAL_FAILURE(fill(db));

  // The same writes without a status beside them.
  const std::string reference = dir.join("reference.db");
  std::filesystem::copy_file(db, reference);
  ::sqlite3* holdReference = connect(reference);  // keeps the log after the writer closes
  writeMeanwhile(reference);
  const uintmax_t alone = walSize(reference);
  sqlite3_close(holdReference);

  StalledStatus status(db, config);
  ASSERT_TRUE(status.waitUntilBlocked()) << "runner status ended or never filled its pipe";
  ::sqlite3* hold = connect(db);
  writeMeanwhile(db);
  const uintmax_t stalled = walSize(db);
  EXPECT_LE(stalled, 2 * alone) << "log " << stalled << " bytes beside the stalled status, " << alone << " without";

  int exit = -1;
  const std::string out = status.readAll(exit);
  sqlite3_close(hold);
  ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  auto parsed = base::json::parse(out);
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::vector<std::string> listed;
  for (const auto& a : (*parsed)["assignments"]) listed.push_back(a["assignment"]["runner_execution_uuid"]);
  std::vector<std::string> want;
  for (int i = 0; i < kRows; ++i) {
    if (i % 10 != 0) want.push_back("execution-" + std::to_string(i));
  }
  EXPECT_EQ(listed, want);
  EXPECT_EQ((*parsed)["pending_events"], 0);
  EXPECT_EQ((*parsed)["repositories"].size(), 1u);
}

}  // namespace
