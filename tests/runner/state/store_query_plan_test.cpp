// The statements a serve runs per assignment and per tick read through an
// index that bounds them by the work at hand: none scans the assignments or
// the outbox whole, nor sorts them, however long the runner has lived. The
// statements are caught as the store runs them (a trace on every connection
// this process opens), so a query added to one of these paths is checked
// too, and each is planned again from outside on the same file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runner/state/store.h"
#include "runner/state/store_fixture.h"

namespace {

using storetest::claimOf;
using storetest::completion;
using storetest::ctx;
using storetest::observation;
using storetest::StoreFixture;

// Every statement begun on any connection while a capture is active.
struct StatementCapture {
  std::mutex mu;
  std::set<std::string> statements;
  bool active = false;
};

StatementCapture& capture() {
  static StatementCapture c;
  return c;
}

int recordStatement(unsigned, void*, void* stmt, void*) {
  auto& c = capture();
  std::lock_guard lock(c.mu);
  if (c.active) c.statements.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

int traceConnection(::sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, recordStatement, nullptr);
  return SQLITE_OK;
}

using Entry = void (*)();

// The tables that grow with every execution a runner ever ran.
bool isHistoryTable(const std::string& name) { return name == "assignments" || name == "outbox"; }

class QueryPlanTest : public StoreFixture {
 protected:
  void SetUp() override { sqlite3_auto_extension(reinterpret_cast<Entry>(traceConnection)); }
  void TearDown() override {
    sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(traceConnection));
    if (planner_) sqlite3_close(planner_);
  }

  // The store reopened so that its connection carries the trace.
  void traceStore() { reopen(base::realTime()); }

  std::vector<std::string> run(const std::function<void()>& op) {
    {
      std::lock_guard lock(capture().mu);
      capture().statements.clear();
      capture().active = true;
    }
    op();
    std::lock_guard lock(capture().mu);
    capture().active = false;
    return {capture().statements.begin(), capture().statements.end()};
  }

  ::sqlite3* planner() {
    if (!planner_) {
      EXPECT_EQ(sqlite3_open_v2(path.c_str(), &planner_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
    return planner_;
  }

  // The plan's steps, one detail text each.
  std::vector<std::string> plan(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> steps;
    if (sqlite3_prepare_v2(planner(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(planner());
      return steps;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW)
      steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    return steps;
  }

  // Whether the index holds only some rows (its definition has a WHERE).
  bool isPartialIndex(const std::string& name) {
    return sql("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name +
               "' AND sql LIKE '% WHERE %'") == "1\n";
  }

  // Why a step of a plan reads more than the work at hand; empty when it
  // does not. A scan is bounded only by an index that leaves rows out.
  std::string unbounded(const std::string& step) {
    if (step.find("TEMP B-TREE") != std::string::npos) return "sorts its rows";
    if (!step.starts_with("SCAN ")) return "";
    const std::string rest = step.substr(5);
    const std::string table = rest.substr(0, rest.find(' '));
    if (!isHistoryTable(table)) return "";
    for (const std::string marker : {" USING INDEX ", " USING COVERING INDEX "}) {
      const size_t at = rest.find(marker);
      if (at == std::string::npos) continue;
      const std::string index =
          rest.substr(at + marker.size(), rest.find(' ', at + marker.size()) - at - marker.size());
      if (isPartialIndex(index)) return "";
    }
    return "scans every row of " + table;
  }

  void acknowledgeAll() {
    const auto pending = store.pendingOutbox(ctx(), 1000);
    ASSERT_TRUE(pending) << pending.error().text();
    for (const auto& event : *pending) ASSERT_TRUE(store.acknowledgeOutbox(ctx(), event.ID));
  }

  runner::state::LocalAssignment row(const std::string& execution) {
    auto r = store.assignment(ctx(), execution);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : runner::state::LocalAssignment{};
  }

 private:
  ::sqlite3* planner_ = nullptr;
};

TEST_F(QueryPlanTest, ServePathsReadThroughIndexesBoundedByTheWorkAtHand) {
  // A history of finished executions, each with delivered reports, one of
  // them minimized; a retained one waiting for its safe retry; and the
  // execution in flight the paths below work on.
  ASSERT_TRUE(store.addRepository(ctx(), {.UUID = "repo-1", .Path = dir.join("repo"), .Fingerprint = "fp-1"}));
  for (int i = 0; i < 20; ++i) {
    const std::string e = "done-" + std::to_string(i);
    claim(e, "work-" + e);
    ASSERT_TRUE(store.queueObservation(ctx(), e, observation("work-" + e, std::string(40, 'b'))));
    ASSERT_TRUE(store.queueCompletion(ctx(), e, completion(e, "completed")));
    ASSERT_TRUE(store.updateAssignment(
        ctx(), e,
        {.Phase = "completed", .CleanupState = i == 0 ? "retry_pending" : "cleaned", .TerminalAcknowledged = true}));
  }
  acknowledgeAll();
  ASSERT_TRUE(store.minimizeRetentionOutbox(ctx(), "done-1"));
  traceStore();

  const std::string e = "execution-1";
  int64_t pendingID = 0;
  struct Path {
    std::string name;
    std::function<void()> op;
  };
  const std::vector<Path> paths = {
      {"probe write", [&] { ASSERT_TRUE(store.probeWrite(ctx())); }},
      {"claim", [&] { ASSERT_TRUE(store.saveClaim(ctx(), claimOf(e, "work-1"))); }},
      {"claim again", [&] { ASSERT_TRUE(store.saveClaim(ctx(), claimOf(e, "work-1"))); }},
      {"read assignment", [&] { row(e); }},
      {"update assignment", [&] { ASSERT_TRUE(store.updateAssignment(ctx(), e, {.Phase = "preparing"})); }},
      {"unfinished assignments", [&] { ASSERT_TRUE(store.unfinishedAssignments(ctx())); }},
      {"retry candidates", [&] { ASSERT_TRUE(store.retryClaimCandidates(ctx())); }},
      {"recoverable assignments", [&] { ASSERT_TRUE(store.recoverableAssignments(ctx())); }},
      {"queue observation",
       [&] {
         auto queued = store.queueObservation(ctx(), e, observation("work-1", std::string(40, 'c')));
         ASSERT_TRUE(queued);
         pendingID = queued->ID;
       }},
      {"resequence observation",
       [&] {
         auto o = observation("work-1", std::string(40, 'c'));
         o.sequence = 1;
         ASSERT_TRUE(store.resequenceObservation(ctx(), pendingID, o, 5));
       }},
      {"observation count", [&] { ASSERT_TRUE(store.observationCount(ctx(), e)); }},
      {"validation evidence", [&] { ASSERT_TRUE(store.saveValidationEvidence(ctx(), e, {})); }},
      {"queue completion", [&] { ASSERT_TRUE(store.queueCompletion(ctx(), e, completion(e, "completed"))); }},
      {"queue completion again", [&] { ASSERT_TRUE(store.queueCompletion(ctx(), e, completion(e, "completed"))); }},
      {"pending outbox", [&] { ASSERT_TRUE(store.pendingOutbox(ctx(), 100)); }},
      {"pending count", [&] { ASSERT_TRUE(store.pendingEventCount(ctx())); }},
      {"record failure", [&] { ASSERT_TRUE(store.recordOutboxFailure(ctx(), pendingID, true, "failed")); }},
      {"held event", [&] { ASSERT_TRUE(store.blockingOutboxEvent(ctx())); }},
      {"acknowledge", [&] { acknowledgeAll(); }},
      {"minimize retention outbox", [&] { ASSERT_TRUE(store.minimizeRetentionOutbox(ctx(), e)); }},
      {"assignment for worktree", [&] { ASSERT_TRUE(store.assignmentForWorktree(ctx(), "work-1", "worktree-" + e)); }},
      {"repository", [&] { ASSERT_TRUE(store.repository(ctx(), "repo-1")); }},
      {"delivery repositories", [&] { ASSERT_TRUE(store.deliveryRepositories(ctx())); }},
      {"meta", [&] { ASSERT_TRUE(store.meta(ctx())); }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    const auto statements = run(path.op);
    EXPECT_FALSE(statements.empty()) << "no statement was caught";
    for (const auto& statement : statements) {
      for (const auto& step : plan(statement)) {
        const std::string why = unbounded(step);
        EXPECT_TRUE(why.empty()) << statement << "\n  " << step << ": " << why;
      }
    }
  }
}

// The rule itself: what the old plans did is caught.
TEST_F(QueryPlanTest, AScanOrSortOfHistoryIsCaught) {
  struct Case {
    std::string sql;
    bool bounded;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM outbox WHERE kind = 'git_observation'", false},
      {"SELECT runner_execution_uuid FROM assignments ORDER BY head_oid", false},
      {"SELECT runner_execution_uuid FROM assignments WHERE runner_execution_uuid = 'x'", true},
      {"SELECT repository_uuid FROM repositories", true},
  };
  for (const auto& c : cases) {
    bool bounded = true;
    for (const auto& step : plan(c.sql)) bounded = bounded && unbounded(step).empty();
    EXPECT_EQ(bounded, c.bounded) << c.sql;
  }
}

}  // namespace
