#include "runner/state/outcome_ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "runner/diagnostics.h"
#include "runner/state/store_fixture.h"

namespace {

using runner::state::KeptState;
using runner::state::OutcomeLedger;
using runner::state::OutcomeStage;
using storetest::claimOf;
using storetest::completion;
using storetest::ctx;
namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files set aside beside path.
std::vector<std::string> setAside(const std::string& path) {
  std::vector<std::string> out;
  const fs::path p(path);
  for (const auto& entry : fs::directory_iterator(p.parent_path())) {
    if (entry.path().filename().string().starts_with(p.filename().string() + ".unreadable-")) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

// The whole table, walked: every move listed here is legal, every other
// pair of stages refused. The list is the life of an execution as the
// runner's steps make it, written out apart from the table.
TEST(OutcomeStages, OnlyTheMovesOfTheLifeAreLegal) {
  using S = OutcomeStage;
  const S inFlight[] = {S::Claimed, S::Preparing, S::Ready, S::Running, S::Verifying};
  std::set<std::pair<S, S>> legal;
  for (S from : inFlight) {
    // Forward, or again / back when a run resumes from its stored phase
    // (Claimed -> Running: a sandbox run has no preparation).
    for (S to : inFlight) legal.insert({from, to});
    legal.insert({from, S::Decided});       // the store refused the outcome
    legal.insert({from, S::Queued});        // the outcome stored with its report
    legal.insert({from, S::Acknowledged});  // lease lost, disowned, held back
  }
  legal.insert({S::Decided, S::Kept});          // written beside the store
  legal.insert({S::Decided, S::Queued});        // the store took it
  legal.insert({S::Kept, S::Queued});           // ... after being kept
  legal.insert({S::Decided, S::Acknowledged});  // lease lost: dropped, never sent
  legal.insert({S::Kept, S::Acknowledged});
  legal.insert({S::Queued, S::Delivered});          // taken, acknowledgement refused
  legal.insert({S::Queued, S::Acknowledged});       // delivered and acknowledged, or retired
  legal.insert({S::Delivered, S::Acknowledged});    // its acknowledgement stored
  legal.insert({S::Acknowledged, S::Acknowledged});  // retry pending; a re-issue's report
  legal.insert({S::Acknowledged, S::Retired});       // cleaned up
  legal.insert({S::Retired, S::Acknowledged});       // cleaned, then retry pending
  legal.insert({S::Retired, S::Retired});            // a re-issue's report
  for (int f = 0; f <= static_cast<int>(S::Retired); ++f) {
    for (int t = 0; t <= static_cast<int>(S::Retired); ++t) {
      const auto from = static_cast<S>(f);
      const auto to = static_cast<S>(t);
      EXPECT_EQ(runner::state::isLegalOutcomeMove(from, to), legal.contains({from, to}))
          << runner::state::outcomeStageName(from) << " -> " << runner::state::outcomeStageName(to);
    }
  }
}

// The stage an update moves a row to, as the move's guard reads it.
TEST(OutcomeStages, AnUpdateReachesItsStage) {
  using runner::state::AssignmentUpdate;
  struct Case {
    AssignmentUpdate update;
    std::optional<OutcomeStage> want;
  };
  const Case cases[] = {
      {{.Phase = "running"}, OutcomeStage::Running},
      {{.Phase = ""}, OutcomeStage::Claimed},
      {{.Phase = "failed"}, OutcomeStage::Queued},
      {{.Phase = "abandoned", .TerminalAcknowledged = true}, OutcomeStage::Acknowledged},
      {{.Phase = "failed", .CleanupState = "retry_pending", .TerminalAcknowledged = true}, OutcomeStage::Acknowledged},
      {{.Phase = "completed", .CleanupState = "cleaned", .TerminalAcknowledged = true}, OutcomeStage::Retired},
      {{.Phase = "sleeping"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::state::updateStage(c.update), c.want) << c.update.Phase;
}

TEST(OutcomeStages, AStoredRowReadsAsItsStage) {
  struct Case {
    std::string phase;
    bool acknowledged;
    std::string cleanup;
    std::optional<OutcomeStage> want;
  };
  const Case cases[] = {
      {"", false, "", OutcomeStage::Claimed},
      {"claimed", false, "", OutcomeStage::Claimed},
      {"running", false, "", OutcomeStage::Running},
      {"verifying", false, "retained", OutcomeStage::Verifying},
      {"failed", false, "retained", OutcomeStage::Queued},
      {"abandoned", true, "retained", OutcomeStage::Acknowledged},
      {"completed", true, "cleaned", OutcomeStage::Retired},
      {"sleeping", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    runner::state::LocalAssignment row;
    row.Phase = c.phase;
    row.TerminalAcknowledged = c.acknowledged;
    row.CleanupState = c.cleanup;
    EXPECT_EQ(runner::state::storedStage(row), c.want) << c.phase;
  }
}

// A store over a new file, with the kept path beside it; a table's rows
// each get their own.
struct Kept {
  testkit::TempDir dir;
  std::string path = dir.join("state/runner.db");
  runner::state::Store store = std::move(*runner::state::Store::open(path));
  std::string file = path + ".held-outcomes";

  std::string sql(const std::string& statement) { return storetest::sqlite3(path, statement); }
  void claim(const std::string& execution, const std::string& work = "work-1") {
    auto saved = store.saveClaim(ctx(), claimOf(execution, work));
    ASSERT_TRUE(saved) << saved.error().text();
  }

  runner::state::KeptOutcome failed(const std::string& execution, const std::string& lease = "lease-1") {
    auto c = completion(execution, "failed");
    c.workspace_lease_uuid = lease;
    c.failure_code = "kept_failure";
    return {execution, {.Phase = "failed", .CleanupState = "retained", .LastErrorCode = "kept_failure"}, c};
  }
  std::string row(const std::string& execution) {
    return sql(
        "SELECT local_phase, terminal_acknowledged, IFNULL(last_error_code, '') FROM assignments WHERE "
        "runner_execution_uuid = '" +
        execution + "'");
  }
};

struct LedgerTest : ::testing::Test, Kept {};

// An unusable file at the kept path: what the start makes of it. Nothing of
// it is used, it is set aside with its bytes, and every row it may cover is
// settled without a report rather than run again.
TEST_F(LedgerTest, AFileThatCannotBeUsedIsSetAsideAndHoldsItsRowsBack) {
  struct Case {
    std::string name;
    std::function<void(Kept&)> make;
    std::string cause;  // a part of the cause named
    std::vector<std::string> heldBack;
  };
  const Case cases[] = {
      {"empty", [](Kept& t) { std::ofstream(t.file); }, ": empty", {"exec-1", "exec-2"}},
      {"truncated",
       [](Kept& t) { std::ofstream(t.file) << R"({"outcomes": [{"runner_execution_uuid": "exec-1", "upd)"; },
       "unexpected end of JSON input",
       {"exec-1", "exec-2"}},
      {"garbage",
       [](Kept& t) { std::ofstream(t.file) << "\x01\x02 not json"; },
       ": not an object",
       {"exec-1", "exec-2"}},
      {"over its bound",
       [](Kept& t) {
         std::ofstream(t.file) << "{}";
         fs::resize_file(t.file, (16 << 20) + 1);
       },
       ": larger than 16777216 bytes",
       {"exec-1", "exec-2"}},
      {"a directory", [](Kept& t) { fs::create_directory(t.file); }, ": not a regular file", {"exec-1", "exec-2"}},
      {"a FIFO",
       [](Kept& t) { ASSERT_EQ(::mkfifo(t.file.c_str(), 0600), 0); },
       ": not a regular file",
       {"exec-1", "exec-2"}},
      {"a symbolic link",
       [](Kept& t) {
         const std::string target = t.dir.join("elsewhere");
         ASSERT_TRUE(t.store.keepOutcomes({.Outcomes = {t.failed("exec-1")}}));
         fs::rename(t.file, target);
         fs::create_symlink(target, t.file);
       },
       ": a symbolic link",
       {"exec-1", "exec-2"}},
      // Past its bounds, it is refused on a scan, never decoded whole.
      {"many tiny entries",
       [](Kept& t) {
         std::string many = R"({"claims": [{})";
         for (int i = 0; i < 100000; ++i) many += ",{}";
         std::ofstream(t.file) << many << "]}";
       },
       ": holds more than 512 entries",
       {"exec-1", "exec-2"}},
      {"entries spread over lists",
       [](Kept& t) {
         std::string lists = R"({"claims": [{})";
         for (int i = 0; i < 300; ++i) lists += ",{}";
         lists += R"(], "outcomes": [{})";
         for (int i = 0; i < 300; ++i) lists += ",{}";
         std::ofstream(t.file) << lists << "]}";
       },
       ": holds more than 512 entries",
       {"exec-1", "exec-2"}},
      {"one huge entry",
       [](Kept& t) {
         std::ofstream(t.file) << R"({"outcomes": [{"runner_execution_uuid": ")" << std::string(2 << 20, 'x')
                               << R"("}]})";
       },
       ": an entry larger than 1048576 bytes",
       {"exec-1", "exec-2"}},
      {"nested deep",
       [](Kept& t) { std::ofstream(t.file) << R"({"outcomes": )" << std::string(100000, '['); },
       ": nested deeper than 32",
       {"exec-1", "exec-2"}},
      {"a list, not an object",
       [](Kept& t) { std::ofstream(t.file) << "[" << std::string(1000, '1') << "]"; },
       ": not an object",
       {"exec-1", "exec-2"}},
      // Anyone else's entries would steer this serve's rows and reports.
      {"writable by others",
       [](Kept& t) {
         ASSERT_TRUE(t.store.keepOutcomes({.Outcomes = {t.failed("exec-1")}}));
         ASSERT_EQ(::chmod(t.file.c_str(), 0666), 0);
       },
       ": writable by others (mode 0666)",
       {"exec-1", "exec-2"}},
      {"writable by its group",
       [](Kept& t) {
         ASSERT_TRUE(t.store.keepOutcomes({.Outcomes = {t.failed("exec-1")}}));
         ASSERT_EQ(::chmod(t.file.c_str(), 0620), 0);
       },
       ": writable by others (mode 0620)",
       {"exec-1", "exec-2"}},
      // A serve removes the file rather than keep nothing in it.
      {"no entries", [](Kept& t) { std::ofstream(t.file) << "{}"; }, ": it holds no entries", {"exec-1", "exec-2"}},
      {"null lists",
       [](Kept& t) { std::ofstream(t.file) << R"({"outcomes": null, "claims": null})"; },
       ": it holds no entries",
       {"exec-1", "exec-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept t;
    t.claim("exec-1", "work-1");
    t.claim("exec-2", "work-2");
    t.claim("exec-3", "work-3");
    ASSERT_TRUE(t.store.queueOutcome(ctx(), "exec-3", {.Phase = "completed"}, completion("exec-3", "completed")));
    c.make(t);
    const std::string before = fs::is_regular_file(fs::symlink_status(t.file)) ? readAll(t.file) : "";

    OutcomeLedger ledger(t.store);
    const auto took = ledger.takeUp(ctx());
    EXPECT_NE(took.cause.find(c.cause), std::string::npos) << took.cause;
    EXPECT_EQ(std::vector<std::string>(took.heldBack.begin(), took.heldBack.end()), c.heldBack);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.file)));
    const auto aside = setAside(t.file);
    ASSERT_EQ(aside, std::vector<std::string>{took.setAside});
    if (!before.empty()) {
      EXPECT_EQ(readAll(aside.front()), before);
    }
    for (const auto& execution : {std::string("exec-1"), std::string("exec-2")}) {
      EXPECT_FALSE(ledger.mayAct(execution)) << execution;
      EXPECT_EQ(t.row(execution), "abandoned|1|held_outcomes_unreadable\n") << execution;
    }
    // A queued report is left to go out as stored.
    EXPECT_EQ(t.row("exec-3"), "completed|0|\n");
    // Nothing is kept over the file set aside, and a later keep writes a
    // file of its own.
    ledger.keep(true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.file)));
  }
}

// A file of another user is not this serve's, however well formed.
TEST_F(LedgerTest, AFileOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  claim("exec-1");
  ASSERT_TRUE(store.keepOutcomes({.Outcomes = {failed("exec-1")}}));
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);

  OutcomeLedger ledger(store);
  const auto took = ledger.takeUp(ctx());
  EXPECT_NE(took.cause.find(": owned by uid 4242, not this serve's 0"), std::string::npos) << took.cause;
  EXPECT_NE(took.cause.find(file), std::string::npos) << took.cause;
  EXPECT_EQ(row("exec-1"), "abandoned|1|held_outcomes_unreadable\n");
}

// Each entry is judged against its row on its own: a bad one is dropped and
// only its executions held back, while a good outcome beside it is taken up
// and a queued report of another execution stays pending.
TEST_F(LedgerTest, ABadEntryHoldsBackItsRowsAlone) {
  struct Case {
    std::string name;
    std::function<void(Kept&, const runner::state::OutboxEvent& queued)> make;  // adds the bad entry
    std::string cause;
    std::vector<std::string> heldBack;
  };
  using runner::state::KeptDelivery;
  using runner::state::KeptOutcome;
  using runner::state::KeptState;
  const auto withGood = [](Kept& t, KeptState kept) {
    kept.Outcomes.push_back(t.failed("exec-2"));
    ASSERT_TRUE(t.store.keepOutcomes(kept));
  };
  const auto outcomeWith = [withGood](std::function<void(KeptOutcome&)> change) {
    return [withGood, change](Kept& t, const runner::state::OutboxEvent&) {
      auto entry = t.failed("exec-1");
      change(entry);
      withGood(t, {.Outcomes = {entry}});
    };
  };
  const auto deliveryWith = [withGood](std::function<void(KeptDelivery&)> change) {
    return [withGood, change](Kept& t, const runner::state::OutboxEvent& queued) {
      KeptDelivery entry{queued.ID, "exec-3", queued.Kind, queued.IdempotencyKey, completion("exec-3", "completed")};
      change(entry);
      withGood(t, {.Deliveries = {entry}});
    };
  };
  const Case cases[] = {
      {"another runner instance",
       outcomeWith([](KeptOutcome& o) { o.Completion.runner_instance_uuid = "instance-9"; }),
       "names runner instance instance-9, not its instance instance-1",
       {"exec-1"}},
      {"an old lease",
       outcomeWith([](KeptOutcome& o) { o.Completion.workspace_lease_uuid = "lease-0"; }),
       "names lease lease-0, not its lease lease-1",
       {"exec-1"}},
      {"another execution's report",
       outcomeWith([](KeptOutcome& o) { o.Completion.runner_execution_uuid = "exec-other"; }),
       "the outcome kept for execution exec-1 reports execution exec-other",
       {"exec-1", "exec-other"}},
      {"a row it does not have",
       [withGood](Kept& t, const runner::state::OutboxEvent&) { withGood(t, {.Outcomes = {t.failed("exec-9")}}); },
       "execution exec-9 of a kept outcome has no row",
       {"exec-9"}},
      {"an update moving the worktree",
       outcomeWith([](KeptOutcome& o) { o.Update.WorktreePath = "/elsewhere"; }),
       "writes what an outcome never writes (worktree_path)",
       {"exec-1"}},
      {"an update cleaning the work",
       outcomeWith([](KeptOutcome& o) { o.Update.CleanupState = "cleaned"; }),
       "(cleanup_state)",
       {"exec-1"}},
      {"an update acknowledging itself and naming another error",
       outcomeWith([](KeptOutcome& o) {
         o.Update.TerminalAcknowledged = true;
         o.Update.LastErrorCode = "forged";
       }),
       "(terminal_acknowledged, last_error_code)",
       {"exec-1"}},
      {"an abandoned outcome",
       outcomeWith([](KeptOutcome& o) { o.Update.Phase = o.Completion.outcome = "abandoned"; }),
       "is not one outcome",
       {"exec-1"}},
      {"two different outcomes of one execution",
       [withGood](Kept& t, const runner::state::OutboxEvent&) {
         auto other = t.failed("exec-1");
         other.Completion.failure_code = other.Update.LastErrorCode = "another_failure";
         withGood(t, {.Outcomes = {t.failed("exec-1"), other}});
       },
       "the file holds two different outcomes of execution exec-1",
       {"exec-1"}},
      {"two different claims of one execution",
       [withGood](Kept& t, const runner::state::OutboxEvent&) {
         withGood(t, {.Claims = {claimOf("exec-7", "work-7"), claimOf("exec-7", "work-8")}});
       },
       "the file holds two different claims of execution exec-7",
       {"exec-7"}},
      {"a claim of another lease over a stored row",
       [withGood](Kept& t, const runner::state::OutboxEvent&) {
         withGood(t, {.Claims = {claimOf("exec-1", "work-1", "worktree-exec-1", "lease-0")}});
       },
       "the claim kept for execution exec-1 names lease lease-0",
       {"exec-1"}},
      {"a delivery of no event",
       deliveryWith([](KeptDelivery& d) { d.EventID = 41; }),
       "outbox event 41 of a kept delivery does not exist",
       {"exec-3"}},
      {"a delivery naming another kind",
       deliveryWith([](KeptDelivery& d) { d.Kind = "git_observation"; }),
       "names another event",
       {"exec-3"}},
      {"a delivery carrying another report",
       deliveryWith([](KeptDelivery& d) { d.Completion->failure_summary = "not what was queued"; }),
       "carries another report than the one queued",
       {"exec-3"}},
      {"a delivery of a completion without its report",
       deliveryWith([](KeptDelivery& d) { d.Completion.reset(); }),
       "does not carry its event's report",
       {"exec-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept t;
    t.claim("exec-1", "work-1");
    t.claim("exec-2", "work-2");
    t.claim("exec-3", "work-3");
    ASSERT_TRUE(t.store.updateAssignment(ctx(), "exec-1", {.Phase = "running"}));
    auto queued = t.store.queueOutcome(ctx(), "exec-3", {.Phase = "completed"}, completion("exec-3", "completed"));
    ASSERT_TRUE(queued);
    c.make(t, *queued);
    const std::string before = readAll(t.file);

    OutcomeLedger ledger(t.store);
    const auto took = ledger.takeUp(ctx());
    EXPECT_NE(took.cause.find(c.cause), std::string::npos) << took.cause;
    EXPECT_EQ(std::vector<std::string>(took.heldBack.begin(), took.heldBack.end()), c.heldBack);
    for (const auto& execution : c.heldBack) EXPECT_FALSE(ledger.mayAct(execution)) << execution;
    if (std::ranges::count(c.heldBack, "exec-1")) {
      EXPECT_EQ(t.row("exec-1"), "abandoned|1|held_outcomes_unreadable\n");
    } else {
      EXPECT_EQ(t.row("exec-1"), "running|0|\n");
      EXPECT_TRUE(ledger.mayAct("exec-1"));
    }
    // The good entry beside it is taken up, and goes out once its lease is
    // found this runner's.
    EXPECT_TRUE(ledger.awaitsOwnership("exec-2"));
    ledger.confirmOwnership("exec-2");
    EXPECT_TRUE(ledger.storeHeldOutcomes(ctx()));
    EXPECT_EQ(t.row("exec-2"), "failed|0|kept_failure\n");
    // No report is acknowledged unsent, nor its row settled by a bad entry.
    EXPECT_EQ(t.row("exec-3"), "completed|0|\n");
    EXPECT_EQ(t.sql("SELECT runner_execution_uuid FROM outbox WHERE acknowledged_at IS NULL ORDER BY id"),
              "exec-3\nexec-2\n");
    // The file with the dropped entry is set aside for an operator.
    EXPECT_FALSE(fs::exists(t.file));
    ASSERT_EQ(setAside(t.file), std::vector<std::string>{took.setAside});
    EXPECT_EQ(readAll(took.setAside), before);
  }
}

// A stop during the take-up uses nothing of the file and leaves it, with
// its rows held back, for the next start.
TEST_F(LedgerTest, AStopDuringTheTakeUpLeavesTheFile) {
  claim("exec-1");
  ASSERT_TRUE(store.keepOutcomes({.Outcomes = {failed("exec-1")}}));
  const std::string before = readAll(file);
  const auto stopped = base::Context::withCancel(base::Context::background());
  stopped.cancel();

  {
    OutcomeLedger ledger(store);
    (void)ledger.takeUp(stopped);
    EXPECT_FALSE(ledger.mayAct("exec-1"));
    ledger.keep(true);
  }
  EXPECT_EQ(readAll(file), before);
  EXPECT_EQ(row("exec-1"), "claimed|0|\n");
  OutcomeLedger next(store);
  (void)next.takeUp(ctx());
  next.confirmOwnership("exec-1");
  EXPECT_TRUE(next.storeHeldOutcomes(ctx()));
  EXPECT_EQ(row("exec-1"), "failed|0|kept_failure\n");
}

// The store refuses to settle the rows an unusable file may cover: the file
// stays in its place with its bytes, so the next start meets it again
// rather than finding nothing and running those rows; this ledger holds
// them back and writes nothing over the file meanwhile.
TEST_F(LedgerTest, AFileWhoseRowsCannotBeSettledStaysForTheNextStart) {
  claim("exec-1", "work-1");
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-1", {.Phase = "running"}));
  std::ofstream(file) << "not json";
  sql("CREATE TRIGGER fault BEFORE UPDATE ON assignments WHEN NEW.last_error_code = 'held_outcomes_unreadable' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");

  {
    OutcomeLedger ledger(store);
    const auto took = ledger.takeUp(ctx());
    EXPECT_NE(took.cause.find(": not an object"), std::string::npos) << took.cause;
    EXPECT_TRUE(took.setAside.empty()) << took.setAside;
    EXPECT_EQ(std::vector<std::string>(took.heldBack.begin(), took.heldBack.end()),
              std::vector<std::string>{"exec-1"});
    EXPECT_FALSE(ledger.mayAct("exec-1"));
    EXPECT_EQ(row("exec-1"), "running|0|\n");
    EXPECT_TRUE(setAside(file).empty());
    // Holding nothing, a keep would remove the file.
    ledger.keep(true);
    EXPECT_EQ(readAll(file), "not json");
  }

  sql("DROP TRIGGER fault;");
  OutcomeLedger next(store);
  const auto took = next.takeUp(ctx());
  EXPECT_FALSE(next.mayAct("exec-1"));
  EXPECT_EQ(row("exec-1"), "abandoned|1|held_outcomes_unreadable\n");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(setAside(file), std::vector<std::string>{took.setAside});
  EXPECT_EQ(readAll(took.setAside), "not json");
}

// An unusable file may hold any row written before it, never one written
// since: that row's claim or outcome would have rewritten the file.
TEST_F(LedgerTest, AnUnusableFileHoldsBackOnlyRowsWrittenBeforeIt) {
  claim("exec-1", "work-1");
  claim("exec-2", "work-2");
  sql("UPDATE assignments SET updated_at = '2000-01-01T00:00:00Z' WHERE runner_execution_uuid = 'exec-1'");
  std::ofstream(file) << "not json";
  // Written in 2001: exec-2, stored now, came after it.
  const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  OutcomeLedger ledger(store);
  const auto took = ledger.takeUp(ctx());
  EXPECT_EQ(std::vector<std::string>(took.heldBack.begin(), took.heldBack.end()), std::vector<std::string>{"exec-1"});
  EXPECT_EQ(row("exec-1"), "abandoned|1|held_outcomes_unreadable\n");
  EXPECT_EQ(row("exec-2"), "claimed|0|\n");
  EXPECT_TRUE(ledger.mayAct("exec-2"));
}

// A settle the store refused at the start is tried again while serving;
// once it passes, the file goes aside and this serve keeps its own again.
TEST_F(LedgerTest, AHeldBackRowIsSettledOnALaterTry) {
  claim("exec-1", "work-1");
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-1", {.Phase = "running"}));
  std::ofstream(file) << "not json";
  sql("CREATE TRIGGER fault BEFORE UPDATE ON assignments WHEN NEW.last_error_code = 'held_outcomes_unreadable' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  OutcomeLedger ledger(store);
  (void)ledger.takeUp(ctx());
  EXPECT_TRUE(ledger.heldBack("exec-1"));
  ledger.settleHeldBackAgain(ctx());
  EXPECT_EQ(row("exec-1"), "running|0|\n");
  EXPECT_EQ(readAll(file), "not json");

  sql("DROP TRIGGER fault;");
  ledger.settleHeldBackAgain(ctx());
  EXPECT_EQ(row("exec-1"), "abandoned|1|held_outcomes_unreadable\n");
  EXPECT_TRUE(ledger.heldBack("exec-1"));
  EXPECT_FALSE(fs::exists(file));
  const auto aside = setAside(file);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readAll(aside.front()), "not json");
  // What this serve holds is kept beside the store again.
  ASSERT_FALSE(ledger.acknowledgeDelivery(ctx(), {77, "exec-1", "git_observation", "key", std::nullopt}));
  EXPECT_TRUE(fs::exists(file));
}

// Files set aside within one second each keep a name of their own; none
// replaces another, and none is left in its place for want of a name.
TEST_F(LedgerTest, FilesSetAsideWithinASecondEachTakeAName) {
  const auto stamp = [](std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(text);
  };
  const auto now = std::chrono::system_clock::now();
  // Taken already, whichever of these seconds the renames fall in.
  for (const auto& at : {now, now + std::chrono::seconds(1)}) {
    std::ofstream(file + ".unreadable-" + stamp(at)) << "earlier";
  }
  std::vector<std::string> names;
  for (const std::string bytes : {"first", "second"}) {
    std::ofstream(file) << bytes;
    auto aside = store.setKeptOutcomesAside();
    ASSERT_TRUE(aside) << aside.error().text();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readAll(*aside), bytes);
    names.push_back(*aside);
  }
  EXPECT_NE(names[0], names[1]);
  const auto all = setAside(file);
  EXPECT_EQ(all.size(), 4u);
  for (const auto& name : all) {
    if (name != names[0] && name != names[1]) {
      EXPECT_EQ(readAll(name), "earlier") << name;
    }
  }
}

// A file of an older build (outcomes alone) and one with fields a later
// build added are both read; each entry is matched to its row, and those
// its row moved past are dropped.
TEST_F(LedgerTest, AUsableFileIsTakenUpWhateverFieldsItHas) {
  claim("exec-1", "work-1");
  claim("exec-2", "work-2");
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-2", {.Phase = "failed", .TerminalAcknowledged = true}));
  auto entry = base::json::toValue(failed("exec-1"));
  entry["added_later"] = {{"x", 1}};
  entry["completion"]["new_field"] = "y";
  base::json::Value form = {{"outcomes", {entry, base::json::toValue(failed("exec-2"))}}, {"version", 9}};
  std::ofstream(file) << form.dump();

  OutcomeLedger ledger(store);
  const auto took = ledger.takeUp(ctx());
  EXPECT_TRUE(took.cause.empty()) << took.cause;
  EXPECT_TRUE(took.heldBack.empty());
  // Held, not sent, until recovery finds its lease still this runner's.
  EXPECT_TRUE(ledger.awaitsOwnership("exec-1"));
  EXPECT_FALSE(ledger.mayAct("exec-1"));
  EXPECT_FALSE(ledger.storeHeldOutcomes(ctx()));
  EXPECT_EQ(row("exec-1"), "claimed|0|\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox"), "0\n");

  ledger.confirmOwnership("exec-1");
  EXPECT_TRUE(ledger.storeHeldOutcomes(ctx()));
  EXPECT_EQ(row("exec-1"), "failed|0|kept_failure\n");
  EXPECT_EQ(sql("SELECT runner_execution_uuid FROM outbox WHERE kind = 'execution_completion'"), "exec-1\n");
  EXPECT_TRUE(ledger.mayAct("exec-1"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(setAside(file).empty());
}

// An outcome taken up at start whose lease is gone (handed out again under
// another, or disowned) is dropped when recovery settles its row: the next
// start finds nothing kept, and no report under the old lease is queued.
TEST_F(LedgerTest, AnOutcomeTakenUpAtStartIsDroppedWhenItsLeaseIsGone) {
  claim("exec-1");
  std::ofstream(file) << base::json::Value{{"outcomes", {base::json::toValue(failed("exec-1"))}}}.dump();
  OutcomeLedger ledger(store);
  (void)ledger.takeUp(ctx());
  ASSERT_TRUE(ledger.awaitsOwnership("exec-1"));
  ASSERT_TRUE(ledger.settleWithoutReport(
      ctx(), "exec-1",
      {.Phase = "abandoned", .CleanupState = "retained", .LastErrorCode = "ownership_lost", .TerminalAcknowledged = true}));
  ledger.confirmOwnership("exec-1");
  (void)ledger.storeHeldOutcomes(ctx());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox"), "0\n");
  EXPECT_EQ(row("exec-1"), "abandoned|1|ownership_lost\n");
  EXPECT_FALSE(fs::exists(file));
}

// A delivery whose acknowledgement the store refused is kept beside it at
// once; the next ledger acknowledges it, settling its row, and it is never
// pending again.
TEST_F(LedgerTest, AKeptDeliveryIsAcknowledgedByTheNextStart) {
  claim("exec-1");
  auto event = store.queueOutcome(ctx(), "exec-1", {.Phase = "completed"}, completion("exec-1", "completed"));
  ASSERT_TRUE(event);
  const runner::state::KeptDelivery delivery{event->ID, "exec-1", event->Kind, event->IdempotencyKey,
                                             completion("exec-1", "completed")};
  sql("CREATE TRIGGER fault BEFORE UPDATE OF acknowledged_at ON outbox BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
      "END");
  {
    OutcomeLedger first(store);
    ASSERT_FALSE(first.acknowledgeDelivery(ctx(), delivery));
    EXPECT_EQ(first.heldStage("exec-1"), OutcomeStage::Delivered);
    auto kept = store.keptOutcomes();
    ASSERT_TRUE(kept && *kept);
    ASSERT_EQ((*kept)->Deliveries.size(), 1u);
    EXPECT_EQ((*kept)->Deliveries[0].EventID, event->ID);
  }
  sql("DROP TRIGGER fault");
  OutcomeLedger next(store);
  const auto took = next.takeUp(ctx());
  EXPECT_TRUE(took.cause.empty()) << took.cause;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"), "0\n");
  EXPECT_EQ(row("exec-1"), "completed|1|\n");
  EXPECT_FALSE(next.heldStage("exec-1"));
  EXPECT_FALSE(fs::exists(file));
}

// Both claim paths store through the ledger: a save that fails with no row
// to read back keeps the claim, past the process; another lease's row is
// not this claim.
TEST_F(LedgerTest, AClaimTheStoreRefusedIsKeptUntilItIsStored) {
  sql("CREATE TRIGGER fault BEFORE INSERT ON assignments BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  {
    OutcomeLedger ledger(store);
    const auto claimed = ledger.storeClaim(ctx(), claimOf("exec-1"));
    EXPECT_EQ(claimed.outcome, OutcomeLedger::ClaimResult::Kept);
    ASSERT_TRUE(claimed.lost);
    EXPECT_EQ(runner::diagnosticCode(*claimed.lost), "claim_not_stored");
    EXPECT_EQ(ledger.keptClaim(), "exec-1");
    EXPECT_FALSE(ledger.storeKeptClaims(ctx()));
  }
  sql("DROP TRIGGER fault");
  OutcomeLedger next(store);
  (void)next.takeUp(ctx());
  EXPECT_FALSE(next.keptClaim());
  EXPECT_EQ(row("exec-1"), "claimed|0|\n");

  auto other = claimOf("exec-1", "work-1", "worktree-exec-1", "lease-2");
  const auto refused = next.storeClaim(ctx(), other);
  EXPECT_EQ(refused.outcome, OutcomeLedger::ClaimResult::RowOfAnother);
}

// A lost lease settles the row without a report and drops the outcome the
// ledger holds for it, whether or not the store takes the settle: nothing
// is ever queued under the dropped lease, and a settle the store refused is
// written by a later settleAgain.
TEST_F(LedgerTest, ALostLeaseDropsTheHeldOutcomeEvenWhenItsSettleFails) {
  const runner::state::AssignmentUpdate lost{
      .Phase = "abandoned", .CleanupState = "retained", .LastErrorCode = "lease_lost", .TerminalAcknowledged = true};
  for (const bool settleRefused : {false, true}) {
    SCOPED_TRACE(settleRefused ? "the store refuses the settle" : "the store takes the settle");
    Kept k;
    k.claim("exec-1");
    k.sql("CREATE TRIGGER fault BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    OutcomeLedger ledger(k.store);
    ASSERT_FALSE(ledger.recordOutcome(ctx(), "exec-1", {.Phase = "completed", .CleanupState = "retained"},
                                      completion("exec-1", "completed")));
    ASSERT_EQ(ledger.heldStage("exec-1"), OutcomeStage::Kept);
    if (settleRefused) {
      k.sql("CREATE TRIGGER settle BEFORE UPDATE ON assignments BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
    EXPECT_EQ(ledger.settleWithoutReport(ctx(), "exec-1", lost).has_value(), !settleRefused);
    EXPECT_FALSE(ledger.heldStage("exec-1"));
    EXPECT_FALSE(ledger.mayAct("exec-1"));
    auto kept = k.store.keptOutcomes();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept) << "the dropped outcome is still kept for the next start";

    k.sql("DROP TRIGGER fault");
    if (settleRefused) {
      EXPECT_EQ(k.row("exec-1"), "claimed|0|\n");
      k.sql("DROP TRIGGER settle");
      EXPECT_TRUE(ledger.settleAgain(ctx()));
    }
    (void)ledger.storeHeldOutcomes(ctx());
    // A late outcome of the same run says nothing under the dropped lease.
    EXPECT_FALSE(ledger.recordOutcome(ctx(), "exec-1", {.Phase = "failed"}, completion("exec-1", "failed")));
    EXPECT_EQ(k.sql("SELECT COUNT(*) FROM outbox"), "0\n");
    EXPECT_EQ(k.row("exec-1"), "abandoned|1|lease_lost\n");
    // The offer handed out again gets its one report, its row kept settled.
    auto reissued = completion("exec-1", "failed");
    reissued.workspace_lease_uuid = "lease-2";
    EXPECT_TRUE(ledger.recordOutcome(
        ctx(), "exec-1", {.Phase = "failed", .LastErrorCode = "lease_lost", .TerminalAcknowledged = true}, reissued));
    EXPECT_EQ(k.sql("SELECT json_extract(CAST(payload_json AS TEXT), '$.workspace_lease_uuid') FROM outbox"),
              "lease-2\n");
    EXPECT_EQ(k.row("exec-1"), "failed|1|lease_lost\n");
  }
}

// Every writer moves rows through the table: one acting out of turn is
// refused, logged and coded, and the row is left as it was; an outcome
// over a row past it is neither stored nor held.
TEST_F(LedgerTest, AMoveOutOfTurnIsRefusedAndNeverWritten) {
  using runner::state::AssignmentUpdate;
  struct Case {
    std::string name;
    std::string setUp;  // SQL on the claimed row exec-1
    std::function<base::Result<>(OutcomeLedger&)> write;
  };
  const AssignmentUpdate running{.Phase = "running", .CleanupState = "retained"};
  const AssignmentUpdate cleaned{.Phase = "completed", .CleanupState = "cleaned", .TerminalAcknowledged = true};
  const std::string acknowledged = "UPDATE assignments SET local_phase = 'abandoned', terminal_acknowledged = 1";
  const Case cases[] = {
      // preparation, the run, finalisation, a sandbox's phase
      {"a settled row resumed", acknowledged, [&](OutcomeLedger& l) { return l.move(ctx(), "exec-1", running); }},
      {"a queued row resumed", "UPDATE assignments SET local_phase = 'failed'",
       [&](OutcomeLedger& l) { return l.move(ctx(), "exec-1", running); }},
      // the janitor's and recovery's clean-up
      {"a row in flight cleaned", "", [&](OutcomeLedger& l) { return l.move(ctx(), "exec-1", cleaned); }},
      {"the janitor cleans a row in flight", "",
       [&](OutcomeLedger& l) { return runner::state::moveRow(ctx(), l.store(), "exec-1", cleaned); }},
      // a terminal phase is never written without its report
      {"a terminal phase alone", "", [&](OutcomeLedger& l) { return l.move(ctx(), "exec-1", {.Phase = "failed"}); }},
      {"a retired row resumed", "UPDATE assignments SET terminal_acknowledged = 1, cleanup_state = 'cleaned'",
       [&](OutcomeLedger& l) { return l.move(ctx(), "exec-1", running); }},
      // the outcome of a run whose row was settled meanwhile (lease lost)
      {"an outcome over a settled row", acknowledged,
       [&](OutcomeLedger& l) {
         return l.recordOutcome(ctx(), "exec-1", {.Phase = "completed"}, completion("exec-1", "completed"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept k;
    k.claim("exec-1");
    if (!c.setUp.empty()) k.sql(c.setUp);
    const std::string before = k.sql("SELECT * FROM assignments");
    OutcomeLedger ledger(k.store);
    auto written = c.write(ledger);
    ASSERT_FALSE(written);
    EXPECT_EQ(runner::diagnosticCode(written.error()), "outcome_move_refused") << written.error().text();
    EXPECT_EQ(k.sql("SELECT * FROM assignments"), before);
    EXPECT_EQ(k.sql("SELECT COUNT(*) FROM outbox"), "0\n");
    EXPECT_FALSE(ledger.heldStage("exec-1"));
  }
}

// A held outcome's run is over: no step moves its row back in flight while
// the ledger holds it, though the row still reads in flight; and once its
// row moved past it, it is dropped instead of queued over that row.
TEST_F(LedgerTest, AHeldOutcomeIsNeverResumedNorQueuedOverARowPastIt) {
  claim("exec-1");
  sql("CREATE TRIGGER fault BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  OutcomeLedger ledger(store);
  ASSERT_FALSE(ledger.recordOutcome(ctx(), "exec-1", {.Phase = "completed"}, completion("exec-1", "completed")));
  auto resumed = ledger.move(ctx(), "exec-1", {.Phase = "verifying"});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(runner::diagnosticCode(resumed.error()), "outcome_move_refused");
  EXPECT_EQ(row("exec-1"), "claimed|0|\n");

  sql("DROP TRIGGER fault");
  // Settled around the ledger, as an older step would have.
  ASSERT_TRUE(store.updateAssignment(ctx(), "exec-1", {.Phase = "abandoned", .TerminalAcknowledged = true}));
  EXPECT_TRUE(ledger.storeHeldOutcomes(ctx()));
  EXPECT_FALSE(ledger.heldStage("exec-1"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outbox"), "0\n");
  EXPECT_EQ(row("exec-1"), "abandoned|1|\n");
}

}  // namespace
