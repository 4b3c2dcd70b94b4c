// Shared by the state database and outbox tests: valid records, the sqlite3
// command-line shell for looking at (and shaping) the file from outside, and
// a fresh store in a temporary directory.
#pragma once

#include <gtest/gtest.h>
// Before any `using storetest::sqlite3`: a test file batched after one that
// has it would otherwise meet SQLite's struct of the same name as ambiguous.
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/time_source.h"
#include "runner/state/store.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/execution.h"
#include "testkit/records.h"
#include "testkit/testkit.h"

namespace storetest {

using testkit::ctx;

// The probe assignment of one execution, on a worktree of its own unless
// one is named.
inline runnerprotocol::Assignment claimOf(const std::string& execution, const std::string& work = "work-1",
                                          const std::string& worktree = "", const std::string& lease = "lease-1") {
  return testkit::probeAssignment({.execution = execution,
                                   .lease = lease,
                                   .work = work,
                                   .worktree = worktree.empty() ? "worktree-" + execution : worktree});
}

// Every registered repository, in UUID order.
inline std::vector<runner::state::Repository> repositories(runner::state::Store& store) {
  std::vector<runner::state::Repository> all;
  auto listed = store.forEachRepository(ctx(), [&](const runner::state::Repository& r) -> base::Result<> {
    all.push_back(r);
    return {};
  });
  EXPECT_TRUE(listed) << listed.error().text();
  return all;
}

inline runnerprotocol::GitObservationInput observation(const std::string& work, const std::string& head) {
  runnerprotocol::GitObservationInput o;
  o.work_uuid = work;
  o.ref_name = "refs/heads/work";
  o.base_oid = std::string(40, 'a');
  o.head_oid = head;
  o.source = "sabrel";
  return o;
}

inline runnerprotocol::ExecutionCompleteInput completion(const std::string& execution, const std::string& outcome,
                                                         const std::string& summary = "") {
  runnerprotocol::ExecutionCompleteInput c;
  c.runner_instance_uuid = "instance-1";
  c.runner_execution_uuid = execution;
  c.workspace_lease_uuid = "lease-1";
  c.outcome = outcome;
  c.head_oid = std::string(40, 'b');
  c.failure_summary = summary;
  return c;
}

// Runs the sqlite3 shell on db with args (SQL or a dot command), or with
// input as its standard input when given, and returns its standard output;
// a failure of the shell fails the test.
inline std::string sqlite3(const std::string& db, const std::string& args, const std::string& input = "") {
  base::ProcessOptions p;
  p.argv = {"sqlite3", db};
  if (input.empty()) {
    p.argv.push_back(args);
  } else {
    p.stdinData = input;
  }
  auto r = base::runProcess(base::Context::background(), p);
  EXPECT_TRUE(r && r->success()) << args << ": " << (r ? r->stderrData : r.error().text());
  return r ? r->stdoutData : "";
}

// Overwrites the head of a page in the middle of the closed database at
// path with 64 bytes of garbage: damage that the integrity check finds.
inline void damageMiddlePage(const std::string& path) {
  const auto pages = std::stoll(sqlite3(path, "PRAGMA page_count;"));
  const auto pageSize = std::stoll(sqlite3(path, "PRAGMA page_size;"));
  ASSERT_GT(pages, 4);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((pages / 2) * pageSize);
  const std::string garbage(64, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A store over a new file in its own temporary directory.
struct StoreFixture : ::testing::Test {
  testkit::TempDir dir;
  std::string path = dir.join("state/runner.db");
  runner::state::Store store = open();

  runner::state::Store open(std::shared_ptr<const base::TimeSource> time = base::realTime()) {
    auto s = runner::state::Store::open(path, std::move(time));
    if (!s) {
      ADD_FAILURE() << s.error().text();
      std::abort();
    }
    return std::move(*s);
  }

  // The same file opened again on time. The first connection is closed
  // first: opening the file drops the locks this process holds on it, and
  // the sqlite3 shell, taking itself for the last connection, would then
  // remove the write-ahead log under the store.
  void reopen(std::shared_ptr<const base::TimeSource> time) {
    store.close();
    store = open(std::move(time));
  }

  // SQL run from outside the store (it shares the file through WAL).
  std::string sql(const std::string& statement) { return sqlite3(path, statement); }

  void claim(const std::string& execution, const std::string& work = "work-1") {
    auto saved = store.saveClaim(ctx(), claimOf(execution, work));
    ASSERT_TRUE(saved) << saved.error().text();
  }
};

}  // namespace storetest
