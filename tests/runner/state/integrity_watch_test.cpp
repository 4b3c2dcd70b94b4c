// The integrity check beside a serve: paced to its CPU share with every page
// read, stopped within a slice of its reads, and repeated after a pass.
#include "runner/state/integrity_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/logger.h"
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
};

TEST_F(IntegrityWatchTest, APacedCheckReadsEveryPageAndPausesForItsShare) {
  runner::state::IntegrityCheckCost cost;
  auto found = store.findDamage(ctx(), 0.25, &cost);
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
    auto found = store.findDamage(checkCtx, c.cpuShare, &cost);
    stopper.join();
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(base::is(found.error(), c.deadline ? base::deadlineExceeded() : base::canceled()))
        << c.name << ": " << found.error().text();
    EXPECT_LT(cost.bytesRead, fileBytes() / 2) << c.name;
  }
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
