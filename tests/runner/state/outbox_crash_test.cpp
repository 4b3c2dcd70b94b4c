// Kills a process that queues and flushes outbox events with SIGKILL at
// random points, many times, and checks that nothing queued is lost, that
// first deliveries keep queue order and that nothing is retired.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/process.h"
#include "fakes/workflow_api.h"
#include "runner/state/outbox.h"
#include "runner/state/store_fixture.h"

namespace {

constexpr int kKilledRuns = 40;
constexpr int kEventsPerRun = 12;

// The deliveries the fake accepted, in arrival order, each named by what
// identifies its event: an observation's key or a completion's summary.
class Deliveries {
 public:
  void script(fakes::FakeWorkflowAPI& api, std::deque<int> observeRefusals, std::deque<int> completeRefusals) {
    fakes::WorkflowScript observe;
    observe.startStatuses = std::move(observeRefusals);
    observe.respond = [this](const fakes::Json& data) {
      record(data.value("idempotency_key", "?"));
      return std::vector<fakes::FakeState>{fakes::FakeState{}};
    };
    api.script("ticket.git-work.observe", observe);
    fakes::WorkflowScript complete;
    complete.startStatuses = std::move(completeRefusals);
    complete.respond = [this](const fakes::Json& data) {
      record(data.value("failure_summary", "?"));
      return std::vector<fakes::FakeState>{fakes::FakeState{"completed", true, "success", {{"outcome", "completed"}}}};
    };
    api.script("runner.execution-complete", complete);
  }

  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void record(std::string id) {
    std::lock_guard lock(mu_);
    accepted_.push_back(std::move(id));
  }
  mutable std::mutex mu_;
  std::vector<std::string> accepted_;
};

// Unavailable answers for some of the next starts: 400 fails at once, 503
// is retried by the client up to three times.
std::deque<int> randomRefusals(std::mt19937& rng) {
  std::deque<int> statuses;
  const int n = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < n; ++i) statuses.push_back(rng() % 2 ? 400 : 503);
  return statuses;
}

// The last run may first wait out the back-off that the killed runs'
// refusals left behind; its bound lies well past that wait.
constexpr auto kLastRunBound = runner::state::kOutboxRestartWaitBound + std::chrono::minutes(2);

base::Result<base::ProcessResult> runChild(const std::string& db, const std::string& url, int events,
                                           base::Duration bound) {
  base::ProcessOptions p;
  p.argv = {QS_OUTBOX_CRASH_CHILD, db, url, std::to_string(events)};
  // Without a grace the child's group gets SIGKILL the moment ctx ends.
  return base::runProcess(base::Context::withTimeout(base::Context::background(), bound), p);
}

TEST(OutboxCrash, EveryQueuedEventIsDeliveredInOrderAcrossKills) {
  testkit::TempDir dir;
  const std::string db = dir.join("runner.db");
  fakes::FakeWorkflowAPI api;
  Deliveries deliveries;
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  rng.seed(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);

  int killed = 0;
  for (int run = 0; run < kKilledRuns; ++run) {
    deliveries.script(api, randomRefusals(rng), randomRefusals(rng));
    const auto killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(3, 60)(rng));
    auto child = runChild(db, api.url(), (run + 1) * kEventsPerRun, killAfter);
    // On a loaded machine the bound may end before the child was started:
    // a kill before its first step, a valid trial that tests nothing.
    if (!child && base::is(child.error(), base::deadlineExceeded())) continue;
    ASSERT_TRUE(child) << child.error().text();
    if (child->timedOut) {
      ++killed;
    } else {
      ASSERT_EQ(child->exitCode, 0) << child->stderrData;
    }
  }
  deliveries.script(api, {}, {});
  const int total = kKilledRuns * kEventsPerRun;
  auto last = runChild(db, api.url(), total, kLastRunBound);
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_EQ(last->exitCode, 0) << last->stderrData;
  EXPECT_GE(killed, kKilledRuns / 4) << "too few runs were cut short to test anything";

  // Every event is queued once and acknowledged; none was retired.
  const std::string rows = storetest::sqlite3(
      db,
      "SELECT CASE kind WHEN 'git_observation' THEN idempotency_key "
      "ELSE json_extract(CAST(payload_json AS TEXT), '$.failure_summary') END FROM outbox ORDER BY id");
  std::vector<std::string> queued;
  for (size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
    queued.push_back(rows.substr(start, end - start));
  }
  ASSERT_EQ(queued.size(), static_cast<size_t>(total));
  EXPECT_EQ(storetest::sqlite3(db, "SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL"), "0\n");
  EXPECT_EQ(storetest::sqlite3(db, "SELECT COUNT(*) FROM assignments WHERE last_error_code IS NOT NULL"), "0\n");

  // Deliveries may repeat (a kill between delivery and acknowledgement),
  // but the first delivery of each event comes in queue order.
  std::vector<std::string> firstDeliveries;
  std::set<std::string> seen;
  for (const auto& id : deliveries.all()) {
    if (seen.insert(id).second) firstDeliveries.push_back(id);
  }
  EXPECT_EQ(firstDeliveries, queued);
}

}  // namespace
