// The integrity check beside a serve: paced to its CPU share with every page
// read, stopped within a slice of its reads, giving way to a write-ahead log
// its snapshot keeps growing, and repeated after a pass.
#include "runner/state/integrity_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "runner/state/sqlite.h"
#include "runner/state/store_fixture.h"

namespace {

using namespace std::chrono_literals;
using storetest::ctx;

// About 20 MB of pages beside the store's own rows, so that a check reads
// for a while.
struct IntegrityWatchTest : storetest::StoreFixture {
  void SetUp() override {
    sql("CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 5000) INSERT INTO filler SELECT randomblob(4000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);");
  }

  int64_t fileBytes() const { return static_cast<int64_t>(std::filesystem::file_size(path)); }

  // Another connection rewriting 64 KiB rows until told to stop, as a busy
  // serve or an outside writer would: the file stays its size, and each
  // commit adds to the write-ahead log until a checkpoint begins it again.
  class Writer {
   public:
    explicit Writer(const std::string& path) {
      auto db = runner::state::sqlite::Database::open(path);
      EXPECT_TRUE(db) << db.error().text();
      if (!db) return;
      db_ = std::move(*db);
      db_.setBusyTimeout(5000ms);
      EXPECT_TRUE(db_.exec("CREATE TABLE IF NOT EXISTS growth (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                           "SELECT i + 1 FROM n WHERE i < 16) INSERT INTO growth SELECT randomblob(65536) FROM n"));
      thread_ = std::thread([this] {
        for (int i = 0; !stop_; ++i) {
          const std::string update =
              "UPDATE growth SET b = randomblob(65536) WHERE rowid = " + std::to_string(i % 16 + 1);
          if (auto written = db_.exec(update); !written) {
            ADD_FAILURE() << written.error().text();
            return;
          }
        }
      });
    }
    ~Writer() { stop(); }
    void stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    // With no snapshot held anywhere the whole log goes into the file and
    // is emptied.
    std::string truncateLog() {
      stop();
      auto stmt = db_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!stmt || !stmt->step().value_or(false)) return "<no answer>";
      return std::to_string(stmt->columnInt(0));
    }

   private:
    runner::state::sqlite::Database db_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
};

TEST_F(IntegrityWatchTest, APacedCheckReadsEveryPageAndPausesForItsShare) {
  runner::state::IntegrityCheckCost cost;
  auto found = store.findDamage(ctx(), {.cpuShare = 0.25}, &cost);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->has_value());
  // No page is mapped past the pacing.
  EXPECT_GE(cost.bytesRead, fileBytes());
  // Three times each slice's CPU time goes to pauses; the last slice's
  // share is left over.
  EXPECT_GE(cost.paused, cost.cpu) << cost.cpu.count() << " ns of CPU";
}

TEST_F(IntegrityWatchTest, AStopEndsTheCheckWithinASliceOfReads) {
  struct Case {
    const char* name;
    double cpuShare;
    bool deadline;  // a deadline, which calls no cancel callback, instead of a cancel
  };
  for (const Case& c : {Case{"cancelled while paused", 0.01, false}, Case{"deadline between slices", 0.5, true}}) {
    const auto checkCtx = c.deadline ? base::Context::withTimeout(ctx(), 10ms) : base::Context::withCancel(ctx());
    std::thread stopper([&] {
      if (c.deadline) return;
      std::this_thread::sleep_for(50ms);
      checkCtx.cancel();
    });
    runner::state::IntegrityCheckCost cost;
    auto found = store.findDamage(checkCtx, {.cpuShare = c.cpuShare}, &cost);
    stopper.join();
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(base::is(found.error(), c.deadline ? base::deadlineExceeded() : base::canceled()))
        << c.name << ": " << found.error().text();
    EXPECT_LT(cost.bytesRead, fileBytes() / 2) << c.name;
  }
}

// While a pass reads, no checkpoint reaches past its snapshot: beside a
// writer it gives way once the log passes the bound, and holds nothing
// after, so the log can be emptied.
TEST_F(IntegrityWatchTest, ACheckGivesWayToALogItKeepsGrowing) {
  constexpr int64_t kBound = 2 << 20;
  Writer writer(path);
  runner::state::IntegrityCheckCost cost;
  auto found = store.findDamage(ctx(), {.cpuShare = 0.05, .walBound = kBound}, &cost);
  ASSERT_FALSE(found) << "the check ended before the writer reached the bound";
  EXPECT_TRUE(base::is(found.error(), runner::state::checkGaveWay())) << found.error().text();
  EXPECT_EQ(found.error().text(), "check runner state database: the write-ahead log grew past the check's bound");
  EXPECT_GT(cost.walGrowth, kBound);
  EXPECT_LT(cost.bytesRead, fileBytes());
  EXPECT_EQ(writer.truncateLog(), "0");
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

// A pass that gave way starts again after its retry interval, not a day
// later; giving way again and again is said at WARN and noted for the
// status, and once the writes calm down a pass ends and the note goes.
TEST_F(IntegrityWatchTest, APassThatGaveWayStartsAgainAndAStallIsNoted) {
  std::mutex mu;
  std::condition_variable logged;
  int gaveWay = 0, passes = 0, stalled = 0;
  logging::Init([&](std::string_view line) {
    std::lock_guard lock(mu);
    gaveWay += line.find("runner state database check gave way once the write-ahead log grew by ") !=
               std::string_view::npos;
    passes += line.find("runner state database check passed: read ") != std::string_view::npos;
    stalled += line.find("level=WARN msg=\"runner state database check has given way to the write-ahead log 3 "
                         "times in a row") != std::string_view::npos;
    logged.notify_all();
  });
  logging::setLevel(logging::Level::Debug);
  store.close();
  auto writer = std::make_unique<Writer>(path);
  auto watched = std::make_shared<runner::state::Store>(open());
  auto watch = runner::state::IntegrityWatch::start(
      ctx(), watched,
      {.cpuShare = 0.05, .recheckAfter = std::chrono::hours(1), .walBound = 2 << 20, .retryAfter = 100ms});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(logged.wait_for(lock, 120s, [&] { return stalled >= 1; }));
    EXPECT_EQ(stalled, 1) << "said once, not at every pass";
  }
  auto noted = runner::state::integrityStall(*watched);
  ASSERT_TRUE(noted) << noted.error().text();
  ASSERT_TRUE(noted->has_value());
  EXPECT_GE((*noted)->gaveWayInARow, 3);
  EXPECT_LE((*noted)->since, std::chrono::system_clock::now());
  writer.reset();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(logged.wait_for(lock, 60s, [&] { return passes >= 1; }));
  }
  noted = runner::state::integrityStall(*watched);
  ASSERT_TRUE(noted) << noted.error().text();
  EXPECT_FALSE(noted->has_value());
  watch.reset();
  logging::Init();
}

// Damage that comes after a pass is found by the next one.
TEST_F(IntegrityWatchTest, AFileThatPassedIsCheckedAgain) {
  std::mutex mu;
  std::condition_variable logged;
  int passes = 0;
  logging::Init([&](std::string_view line) {
    if (line.find("runner state database check passed: read ") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    ++passes;
    logged.notify_all();
  });
  logging::setLevel(logging::Level::Debug);
  store.close();
  auto watch = runner::state::IntegrityWatch::start(ctx(), std::make_shared<runner::state::Store>(open()),
                                                    {.cpuShare = 1, .recheckAfter = 200ms});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(logged.wait_for(lock, 30s, [&] { return passes >= 1; }));
  }
  const auto pages = std::stoll(sql("PRAGMA page_count;"));
  const auto pageSize = std::stoll(sql("PRAGMA page_size;"));
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((pages / 2) * pageSize);
    const std::string garbage(64, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  for (int i = 0; i < 300 && !watch->damage(); ++i) std::this_thread::sleep_for(100ms);
  logging::Init();
  ASSERT_TRUE(watch->damage().has_value());
  EXPECT_TRUE(watch->damage()->text().starts_with("the runner state database " + testkit::real(path) + " is damaged"))
      << watch->damage()->text();
}

}  // namespace
