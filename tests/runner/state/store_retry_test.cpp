/*
 * Checks three things about a refused store operation: which errors may pass by themselves, how an
 * operation is tried again under a policy, and how a blocked statement ends with its context. The
 * retry cases run on a manual clock that the waits move forward, so seconds recorded inside the
 * operation give the policy's schedule without real waiting. The operation and the hooks are
 * lambdas that count or log their calls, and the assertions read those records together with the
 * returned result and its exhausted flag. The last case instead sets two real connections against
 * each other on one file and measures real time.
 */
#include "runner/state/store_retry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "runner/state/sqlite.h"
#include "testkit/manual_clock.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using runner::state::RetryPolicy;
using runner::state::retryWithin;
using runner::state::transientStoreError;

// The code travels as a payload and the text is the same for each code, so a classifier that went
// by the words could not pass the table below.
base::Error sqliteFailure(int code) {
  return base::Error::withPayload("sqlite failure", {}, runner::state::sqlite::SqliteError{code});
}

TEST(TransientStoreError, TellsAPassingRefusalFromOneThatStays) {
  struct Case {
    const char* name;
    base::Error err;
    bool transient;
  };
  // The codes are partly extended ones. A trigger's refusal and a unique constraint share the
  // primary code SQLITE_CONSTRAINT yet expect opposite answers, so the low byte alone cannot
  // decide them.
  const Case cases[] = {
      {"busy", sqliteFailure(SQLITE_BUSY), true},
      {"locked", sqliteFailure(SQLITE_LOCKED), true},
      {"I/O error", sqliteFailure(SQLITE_IOERR_WRITE), true},
      {"full", sqliteFailure(SQLITE_FULL), true},
      {"a trigger's refusal", sqliteFailure(SQLITE_CONSTRAINT_TRIGGER), true},
      {"a plain error", base::Error("open state directory: permission denied"), true},
      {"a unique constraint", sqliteFailure(SQLITE_CONSTRAINT_UNIQUE), false},
      {"damage", sqliteFailure(SQLITE_CORRUPT), false},
      {"not a database", sqliteFailure(SQLITE_NOTADB), false},
      {"no row", base::Error::wrap("read assignment", {runner::state::sqlite::noRows()}), false},
      {"a cancelled context", base::canceled(), false},
      {"a passed deadline", base::deadlineExceeded(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(transientStoreError(c.err), c.transient) << c.name;
}

// The clock moves only by the waits, so the tries' times are the policy's.
TEST(RetryWithin, TriesAgainWithDoublingWaitsWithinItsBudget) {
  // The waits double from 1 s up to the 4 s cap: 1, 2, 4, 4, 4, 4. Added up they put the tries at
  // 0, 1, 3, 7, 11, 15 and 19 seconds.
  const RetryPolicy policy{.delay = 1s, .maxDelay = 4s, .budget = 20s};
  struct Case {
    const char* name;
    int failures;  // busy this many times, then success
    bool succeeds;
    bool exhausted;
    std::vector<int> at;  // seconds of each try
  };
  const Case cases[] = {
      {"first try", 0, true, false, {0}},
      {"after two refusals", 2, true, false, {0, 1, 3}},
      // 0, 1, 3, 7, 11, 15, 19: a wait of 4 s more would end past 20 s.
      {"refusing for good", 100, false, true, {0, 1, 3, 7, 11, 15, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ManualClock clock;
    const auto start = clock.now();
    std::vector<int> at;
    int left = c.failures;
    auto end = retryWithin(base::Context::background(), clock, policy, [&]() -> base::Result<> {
      at.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()));
      // With two failures, left is 2 and then 1 at the refused tries and 0 at the third, which
      // succeeds.
      if (left-- > 0) return base::fail(sqliteFailure(SQLITE_BUSY));
      return {};
    });
    EXPECT_EQ(end.result.has_value(), c.succeeds);
    EXPECT_EQ(end.exhausted, c.exhausted);
    EXPECT_EQ(at, c.at);
  }
}

TEST(RetryWithin, StopsAtOnceOnALastingRefusalOrAnEndedContext) {
  testkit::ManualClock clock;
  const RetryPolicy policy{.delay = 1s, .maxDelay = 4s, .budget = 60s};
  int tries = 0;
  auto lasting = retryWithin(base::Context::background(), clock, policy, [&]() -> base::Result<> {
    ++tries;
    return base::fail(sqliteFailure(SQLITE_CORRUPT));
  });
  EXPECT_FALSE(lasting.result);
  EXPECT_FALSE(lasting.exhausted);
  EXPECT_EQ(tries, 1);

  const auto ctx = base::Context::withCancel(base::Context::background());
  tries = 0;
  auto stopped = retryWithin(ctx, clock, policy, [&]() -> base::Result<> {
    // The second try ends the context but still fails as busy, which by itself would be tried
    // again, so the count of 2 shows that the context stopped the loop.
    if (++tries == 2) ctx.cancel();
    return base::fail(sqliteFailure(SQLITE_BUSY));
  });
  EXPECT_FALSE(stopped.result);
  EXPECT_EQ(tries, 2);
}

TEST(RetryWithin, ItsHooksDecideLogAndKeepAliveAroundEachWait) {
  testkit::ManualClock clock;
  const RetryPolicy policy{.delay = 2s, .maxDelay = 2s, .budget = 60s};
  int tries = 0;
  std::vector<std::string> events;
  auto end =
      retryWithin(base::Context::background(), clock, policy,
                  [&]() -> base::Result<> {
                    ++tries;
                    // Tries 1 and 2 fail as unavailable and the third as refused. The retryable
                    // hook accepts the first text only, so the third error comes back at once and
                    // not as an exhausted budget.
                    return base::fail(base::Error(tries < 3 ? "unavailable" : "refused"));
                  },
                  {.retryable = [](const base::Error& err) { return err.text() == "unavailable"; },
                   .deferred =
                       [&](const base::Error& err, base::Duration d) {
                         events.push_back(err.text() + " " +
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
                       },
                   .whileWaiting = [&]() -> std::function<void()> {
                     events.push_back("alive");
                     return [&] { events.push_back("quiet"); };
                   }});
  EXPECT_FALSE(end.result);
  EXPECT_EQ(end.result.error().text(), "refused");
  EXPECT_FALSE(end.exhausted);
  // Both waits are 2 s because delay and maxDelay are equal. For each, the deferral is reported
  // first, then whileWaiting runs, and the function it returned is called when the wait is over.
  EXPECT_EQ(events, (std::vector<std::string>{"unavailable 2", "alive", "quiet", "unavailable 2", "alive", "quiet"}));
}

// Another connection's lock is waited out for the busy timeout, but not past
// the context's end: the write comes back refused long before its minute.
TEST(BusyWait, EndsWithTheContextOfTheStatement) {
  using runner::state::sqlite::Database;
  testkit::TempDir dir;
  const std::string path = dir.join("held.db");
  auto holder = Database::open(path);
  ASSERT_TRUE(holder) << holder.error().text();
  // BEGIN IMMEDIATE takes the write lock at once, and the transaction is left open so that the
  // holder still has it while the waiter tries.
  ASSERT_TRUE(
      holder->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); BEGIN IMMEDIATE; "
                   "INSERT INTO t VALUES (1);"));
  auto waiter = Database::open(path);
  ASSERT_TRUE(waiter) << waiter.error().text();
  waiter->setBusyTimeout(std::chrono::minutes(1));
  const auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
  waiter->interruptWhenDone(&ctx);
  const auto began = std::chrono::steady_clock::now();
  auto written = waiter->exec("INSERT INTO t VALUES (2);");
  const auto took = std::chrono::steady_clock::now() - began;
  // The context is declared after the waiter and so destroyed before it. Its address is taken back
  // here, ahead of the assertions that may return early.
  waiter->interruptWhenDone(nullptr);
  ASSERT_FALSE(written);
  // Half a minute lies well between the 200 ms of the context and the one minute busy timeout,
  // which leaves a slow machine plenty of room.
  EXPECT_LT(took, 30s);
  const auto* code = base::find<runner::state::sqlite::SqliteError>(written.error());
  ASSERT_NE(code, nullptr) << written.error().text();
  // The low byte is the primary code. An extended code such as SQLITE_BUSY_SNAPSHOT, 517, gives 5,
  // which is SQLITE_BUSY.
  EXPECT_EQ(code->code & 0xff, SQLITE_BUSY) << written.error().text();
}

}  // namespace
