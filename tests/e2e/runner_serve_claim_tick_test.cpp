// `runner serve` claims only work it can keep and report: a slow claim start
// is waited for, no claim is made while the outbox cannot deliver (and
// `runner status` says which event holds it), a store that cannot save a
// claim stops claiming instead of handing back every assignment offered, and
// an operator's drain outlasts restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/loopback_control_plane.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

size_t claimStarts(const LoopbackControlPlane& control) {
  return control.api.starts("runner.execution-claim-next").size();
}

// Per execution: how many completions it got, and whether each was the
// outcome expected.
struct ReportTally {
  size_t offered = 0, once = 0, duplicated = 0, differing = 0, lost = 0;
};
ReportTally reportTally(const LoopbackControlPlane& control, size_t offered, const std::string& outcome) {
  ReportTally t{.offered = offered};
  const auto sent = control.completions();
  for (size_t i = 1; i <= offered; ++i) {
    const std::string execution = "execution-" + std::to_string(i);
    auto it = sent.find(execution);
    if (it == sent.end()) {
      ++t.lost;
      continue;
    }
    if (it->second.size() > 1) ++t.duplicated;
    if (it->second.size() == 1) ++t.once;
    for (const auto& c : it->second) t.differing += c.value("outcome", "") != outcome;
  }
  return t;
}

// What `runner status` prints for the run's state database.
e2e::Json statusJSON(const RecoveryRun& run) {
  auto r = testkit::runBinary({"runner", "status"}, {.env = {{"XDG_CONFIG_HOME", run.configHome()}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto parsed = e2e::Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << r.out;
  return parsed.is_discarded() ? e2e::Json::object() : parsed;
}

// The claim error the instance heartbeats carried, each once, in order.
std::vector<std::string> heartbeatClaimErrors(const LoopbackControlPlane& control) {
  std::vector<std::string> out;
  for (const auto& beat : control.api.starts("runner.instance-heartbeat")) {
    const std::string text = beat.initialData.value("last_claim_error", "");
    if (out.empty() || out.back() != text) out.push_back(text);
  }
  return out;
}

// A control plane that takes longer to answer a claim start than the
// runner's shutdown bound (15 s) still gets its assignment run and
// reported: a claim given up would be handed out with nobody to run it.
TEST(RunnerServeClaimTick, ASlowClaimStartIsWaitedFor) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  std::atomic<int> seen{0};
  control.afterClaim([&] {
    if (seen++ == 0) std::this_thread::sleep_for(20s);
  });
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().contains("execution-1"); }, 90s)) << run.log(1);
  run.term(1);
  const ReportTally t = reportTally(control, 1, "completed");
  EXPECT_EQ(t.once, 1u) << run.log(1);
  EXPECT_EQ(t.duplicated + t.differing + t.lost, 0u) << run.log(1);
  EXPECT_EQ(run.log(1).find("runner gave up a claim"), std::string::npos) << run.log(1);
}

// While completions are refused (403, answered at once, as an outage's 503s
// are after their retries) no new work is taken: the tick ends at the flush
// and says why, and `runner status` names the event that holds the outbox.
// The refusals use up none of its budget: after more of them than the 20
// failures that retire an event, one answer that does not decode does not
// retire it. Once the control plane accepts them, claiming goes on and each
// execution is reported once.
TEST(RunnerServeClaimTick, NoClaimWhileTheOutboxCannotDeliver) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(3);
  control.completeAnswering(std::deque<int>(100000, 403));
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.startServe(control.api.url(), 1);
  // The first run's completion is refused again and again.
  ASSERT_TRUE(run.waitFor([&] { return control.api.starts("runner.execution-complete").size() >= 21; })) << run.log(1);
  EXPECT_EQ(claimStarts(control), 1u) << run.log(1);
  EXPECT_EQ(run.agentPids().size(), 1u);
  ASSERT_TRUE(run.waitFor([&] { return control.lastClaimError().starts_with("outbox: control_plane_unavailable"); }))
      << control.lastClaimError();
  const e2e::Json status = statusJSON(run);
  const e2e::Json held = status.value("outbox_held_by", e2e::Json::object());
  EXPECT_EQ(held.value("kind", ""), "execution_completion") << status.dump();
  EXPECT_EQ(held.value("runner_execution_uuid", ""), "execution-1") << status.dump();
  EXPECT_EQ(held.value("attempts", -1), 0) << status.dump();
  const std::string why = held.value("last_error", "");
  EXPECT_TRUE(why.starts_with("control_plane_unavailable: control-plane workflow is unavailable")) << why;
  EXPECT_NE(why.find("status 403"), std::string::npos) << why;

  control.completeAnswering({}, 1);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 3; })) << run.log(1);
  run.term(1);
  const ReportTally t = reportTally(control, 3, "completed");
  EXPECT_EQ(t.once, 3u) << run.log(1);
  EXPECT_EQ(t.duplicated + t.differing + t.lost, 0u) << run.log(1);
  EXPECT_NE(run.log(1).find("runner outbox offline: control_plane_unavailable"), std::string::npos);
  EXPECT_EQ(run.log(1).find("retired as undeliverable"), std::string::npos) << run.log(1);
  EXPECT_EQ(run.sql("SELECT DISTINCT local_phase, IFNULL(last_error_code, '') FROM assignments;"), "completed|\n");
  const e2e::Json after = statusJSON(run);
  EXPECT_FALSE(after.contains("outbox_held_by")) << after.dump();
  EXPECT_EQ(after["pending_events"], 0) << after.dump();
}

// An outbox event of a kind no version of the runner sends is set aside
// (kept in the table, logged, named in the heartbeat) rather than holding
// every later report, and with them all claiming, for good.
TEST(RunnerServeClaimTick, AnEventOfAnUnknownKindIsSetAside) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(2);
  base::ProcessOptions inject;
  inject.argv = {"sqlite3", run.dbPath(),
                 "INSERT INTO assignments (runner_execution_uuid, worktree_uuid, repository_uuid, assignment_json, "
                 "local_phase, terminal_acknowledged, cleanup_state, updated_at) VALUES ('execution-0', "
                 "'worktree-0', 'repo-1', CAST('{}' AS BLOB), 'completed', 1, 'cleaned', '2026-01-01T00:00:00Z');"
                 "INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at) "
                 "VALUES ('execution-0', 'webhook_delivery', 'k-0', CAST('{\"a\":1}' AS BLOB), "
                 "'2026-01-01T00:00:00Z');"};
  auto injected = base::runProcess(base::Context::background(), inject);
  ASSERT_TRUE(injected && injected->success()) << (injected ? injected->stderrData : injected.error().text());
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 2; })) << run.log(1);
  ASSERT_TRUE(run.waitFor([&] {
    const auto beats = control.api.starts("runner.instance-heartbeat");
    return !beats.empty() &&
           beats.back()
               .initialData.value("last_outbox_retired", "")
               .starts_with("kind=webhook_delivery execution=execution-0 attempts=1: outbox_kind_invalid");
  })) << run.log(1);
  run.term(1);
  const ReportTally t = reportTally(control, 2, "completed");
  EXPECT_EQ(t.once, 2u) << run.log(1);
  EXPECT_EQ(t.duplicated + t.differing + t.lost, 0u) << run.log(1);
  EXPECT_EQ(run.sql("SELECT attempts, acknowledged_at IS NOT NULL, CAST(payload_json AS TEXT) FROM outbox "
                    "WHERE kind = 'webhook_delivery';"),
            "1|1|{\"a\":1}\n");
  EXPECT_NE(run.log(1).find("runner outbox event retired as undeliverable (kind=webhook_delivery execution="
                            "execution-0 attempts=1: outbox_kind_invalid: durable outbox contains an unsupported "
                            "event kind)"),
            std::string::npos)
      << run.log(1);
}

// Flips the first 64 bytes of a page of the database file (the page
// header and what follows it).
void damagePage(const std::string& path, int64_t page, int64_t pageSize) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.good()) << path;
  std::string bytes(64, '\0');
  file.seekg((page - 1) * pageSize);
  file.read(bytes.data(), 64);
  for (char& b : bytes) b = static_cast<char>(~b);
  file.seekp((page - 1) * pageSize);
  file.write(bytes.data(), 64);
  file.flush();
  ASSERT_TRUE(file.good());
}

// A damaged page that every claim's row touches (the index of worktree
// UUIDs) and the write probe does not: the first claim is kept, neither run
// nor reported (its row may be stored), and no other is made while it
// cannot be stored; the heartbeat and the log say why, and the stop keeps
// it for the next start.
TEST(RunnerServeClaimTick, AStoreThatCannotSaveAClaimStopsClaiming) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(5);
  const int64_t pageSize = std::stoll(run.sql("PRAGMA page_size;"));
  const int64_t page =
      std::stoll(run.sql("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_assignments_2';"));
  ASSERT_GT(page, 1);
  // Damaged once the serve runs, before its first claim is answered.
  std::atomic<bool> damaged{false};
  control.beforeClaim([&] {
    if (!damaged.exchange(true)) damagePage(run.dbPath(), page, pageSize);
  });
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.startServe(control.api.url(), 1);
  // Ticks go on without a claim until the heartbeat names the hold.
  ASSERT_TRUE(run.waitFor([&] {
    return control.lastClaimError().starts_with("runner claim: the state store cannot save a claim: ");
  })) << run.log(1);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 3; })) << run.log(1);
  run.term(1);

  EXPECT_TRUE(control.completions().empty()) << run.log(1);
  EXPECT_EQ(claimStarts(control), 1u) << run.log(1);
  EXPECT_TRUE(run.agentPids().empty());
  const std::string log = run.log(1);
  EXPECT_NE(log.find("runner is not claiming coding work: the state store cannot save a claim"), std::string::npos)
      << log;
  EXPECT_NE(log.find("runner keeps claimed execution execution-1 for the next start, which stores it"),
            std::string::npos)
      << log;
  EXPECT_NE(heartbeatClaimErrors(control).back().find("malformed"), std::string::npos)
      << heartbeatClaimErrors(control).back();
}

// The same hold with a store that refuses claim rows (a trigger standing in
// for a full or failing store): once the kept claim's row is stored, it is
// run, claiming goes on, and all the work is run and reported once.
TEST(RunnerServeClaimTick, ClaimingGoesOnOnceTheRefusedRowWouldBeStored) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(3);
  auto shell = [&](const std::string& statement) {
    base::ProcessOptions p;
    p.argv = {"sqlite3", run.dbPath(), statement};
    auto ran = base::runProcess(base::Context::background(), p);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderrData : ran.error().text());
  };
  shell(
      "CREATE TRIGGER refuse_claims BEFORE INSERT ON assignments "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return control.lastClaimError() ==
           "runner claim: the state store cannot save a claim: persist claimed assignment: database or disk is "
           "full";
  })) << run.log(1);
  EXPECT_EQ(claimStarts(control), 1u);
  shell("DROP TRIGGER refuse_claims;");
  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 3; })) << run.log(1);
  run.term(1);

  const auto sent = control.completions();
  for (const std::string execution : {"execution-1", "execution-2", "execution-3"}) {
    ASSERT_EQ(sent.at(execution).size(), 1u) << execution;
    EXPECT_EQ(sent.at(execution).front().value("outcome", ""), "completed") << execution;
  }
  EXPECT_NE(run.log(1).find("runner is claiming coding work again"), std::string::npos) << run.log(1);
}

}  // namespace

namespace {

// The control plane took the completion, but the store refuses to record
// that (a trigger stands in for a failing file): it is not sent again nor
// retired, and the log and `runner status` say it was delivered; once the
// store takes writes, the row says completed and acknowledged, and nothing
// more is sent.
TEST(RunnerServeClaimTick, ADeliveredCompletionIsNotSentAgainWhileItsAcknowledgementCannotBeStored) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  run.write(
      "CREATE TRIGGER fault BEFORE UPDATE OF acknowledged_at ON outbox WHEN OLD.kind = 'execution_completion' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return run.log(1).find(
               "runner outbox event delivered; its acknowledgement is not stored yet "
               "(kind=execution_completion execution=execution-1): acknowledge durable event: disk I/O "
               "error") != std::string::npos;
  })) << run.log(1);
  // Flushes go on (each heartbeat runs one) and store nothing.
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", beats + 4, 60s)) << run.log(1);
  EXPECT_EQ(control.api.starts("runner.execution-complete").size(), 1u) << run.log(1);
  EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "completed|0\n");
  const e2e::Json status = statusJSON(run);
  EXPECT_EQ(status["outbox_held_by"].value("last_error", ""),
            "delivered; acknowledgement not stored: acknowledge durable event: disk I/O error")
      << status.dump();

  run.write("DROP TRIGGER fault;");
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  const ReportTally t = reportTally(control, 1, "completed");
  EXPECT_EQ(t.once, 1u) << run.log(1);
  EXPECT_EQ(t.duplicated + t.differing + t.lost, 0u) << run.log(1);
  EXPECT_EQ(control.api.starts("runner.execution-complete").size(), 1u) << run.log(1);
  EXPECT_EQ(run.log(1).find("retired as undeliverable"), std::string::npos) << run.log(1);
  EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged, IFNULL(last_error_code, '') FROM assignments;"),
            "completed|1|\n");
}

// The control plane's side of a drain: `runner drain` and a shutdown drain
// the instance, a resume lifts it, and registration and heartbeats answer
// as it stands.
class DrainRecord {
 public:
  explicit DrainRecord(LoopbackControlPlane& control) {
    auto answer = [this](std::optional<bool> set) {
      std::lock_guard lock(mu_);
      if (set) {
        drained_ = *set;
        resumes_ += *set ? 0 : 1;
      }
      FJson instance = FJson::parse(testkit::registeredInstance().dump());
      instance["drain"] = drained_;
      instance["instance_status"] = drained_ ? "draining" : "active";
      return std::vector<fakes::FakeState>{{.state_data = instance}};
    };
    const std::pair<const char*, std::optional<bool>> types[] = {{"runner.instance-register", std::nullopt},
                                                                 {"runner.instance-heartbeat", std::nullopt},
                                                                 {"runner.instance-drain", true},
                                                                 {"runner.instance-resume", false}};
    for (const auto& [type, set] : types) {
      fakes::WorkflowScript script;
      script.respond = [answer, set](const FJson&) { return answer(set); };
      control.api.script(type, script);
    }
  }
  int resumes() const {
    std::lock_guard lock(mu_);
    return resumes_;
  }
  // The platform lifts the drain itself, as an operator there would.
  void lift() {
    std::lock_guard lock(mu_);
    drained_ = false;
  }

 private:
  mutable std::mutex mu_;
  bool drained_ = false;
  int resumes_ = 0;
};

// A first serve registers the instance and claims nothing; its operator
// then drains it with a reason while no serve runs.
void registerThenDrain(RecoveryRun& run, LoopbackControlPlane& control) {
  control.outage("runner.execution-claim-next");
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", 1, 60s)) << run.log(1);
  run.term(1);
  control.lift("runner.execution-claim-next");
  auto drained = testkit::runBinary({"runner", "drain", "--reason", "maintenance window"},
                                    {.env = testkit::commandEnvironment(run.configHome(), control.api.url())});
  ASSERT_EQ(drained.exitCode, 0) << drained.err;
}

// An operator's drain outlasts any number of restarts: the shutdown of each
// serve keeps the operator's reason (and tells the control plane that one),
// so no start resumes the instance and none claims.
TEST(RunnerServeClaimTick, AnOperatorsDrainOutlastsRestarts) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(2);
  DrainRecord drains(control);
  ASSERT_NO_FATAL_FAILURE(registerThenDrain(run, control));
  const int resumesBefore = drains.resumes();
  for (int serve = 2; serve <= 4; ++serve) {
    SCOPED_TRACE(serve);
    const size_t beats = control.heartbeats();
    run.startServe(control.api.url(), serve);
    ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", beats + 3, 60s)) << run.log(serve);
    run.term(serve);
    EXPECT_EQ(control.executions(), 0u) << run.log(serve);
    EXPECT_EQ(drains.resumes(), resumesBefore) << run.log(serve);
    EXPECT_EQ(control.api.starts("runner.instance-drain").back().initialData.value("drain_reason", ""),
              "maintenance window");
    const e2e::Json status = statusJSON(run);
    EXPECT_EQ(status["runner"]["drain_requested"], true) << status.dump();
    EXPECT_EQ(status["runner"]["drain_reason"], "maintenance window") << status.dump();
  }
  EXPECT_TRUE(run.agentPids().empty());
}

// A drain lifted at the control plane while a serve runs is not sent again
// by its stop: the stop records its own reason, and the next start resumes
// the instance and claims.
TEST(RunnerServeClaimTick, ADrainLiftedWhileServingIsNotRestoredByTheStop) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(2);
  DrainRecord drains(control);
  ASSERT_NO_FATAL_FAILURE(registerThenDrain(run, control));

  const int resumesBefore = drains.resumes();
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", control.heartbeats() + 2, 60s)) << run.log(2);
  drains.lift();
  ASSERT_TRUE(run.waitFor([&] { return run.log(2).find("runner drain lifted at the control plane") != std::string::npos; }))
      << run.log(2);
  run.term(2);
  EXPECT_EQ(control.executions(), 0u) << run.log(2);
  EXPECT_EQ(control.api.starts("runner.instance-drain").back().initialData.value("drain_reason", ""),
            "local shutdown");
  const e2e::Json status = statusJSON(run);
  EXPECT_EQ(status["runner"]["drain_reason"], "local shutdown") << status.dump();

  run.startServe(control.api.url(), 3);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 2; })) << run.log(3);
  run.term(3);
  EXPECT_EQ(drains.resumes(), resumesBefore + 1) << run.log(3);
  const ReportTally t = reportTally(control, 2, "completed");
  EXPECT_EQ(t.once, 2u) << run.log(3);
}

}  // namespace
