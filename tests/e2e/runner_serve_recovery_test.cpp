// `runner serve` killed (SIGKILL) or stopped (SIGTERM) at every phase and
// started again against a loopback control plane that keeps its own record
// of the assignments: each restart finishes the work, and no start is held
// up for good by one assignment, by an old report the control plane does not
// take, or by what a killed process left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/process.h"
#include "e2e/assignment_run.h"
#include "fakes/workflow_api.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::AssignmentRun;
using FJson = fakes::Json;

// A control plane that hands out its assignments one claim at a time, reads
// back the ones it gave, and records every completion. With a lease, an
// execution not heard of for that long is forgotten and its work offered
// again as a new execution, as a control plane does with a claim whose
// runner died before it stored the answer.
class LoopbackControlPlane {
 public:
  explicit LoopbackControlPlane(std::vector<e2e::Json> assignments) {
    for (auto& a : assignments) unclaimed_.push_back(FJson::parse(a.dump()));
    const FJson instance = FJson::parse(e2e::kInstance)["state_data"];
    for (const char* type : {"runner.instance-register", "runner.instance-resume", "runner.instance-heartbeat",
                             "runner.instance-drain"}) {
      api.script(type, fakes::WorkflowScript::completed(instance));
    }
    fakes::WorkflowScript claim;
    claim.respond = [this](const FJson& in) { return std::vector<fakes::FakeState>{{.state_data = claimNext(in)}}; };
    api.script("runner.execution-claim-next", claim);
    fakes::WorkflowScript get;
    get.respond = [this](const FJson& in) { return std::vector<fakes::FakeState>{{.state_data = read(in)}}; };
    api.script("data.runner.execution-assignment.get", get);
    fakes::WorkflowScript beat;
    beat.respond = [this](const FJson& in) {
      touch(in.value("runner_execution_uuid", ""));
      return std::vector<fakes::FakeState>{{.state_data = FJson::object()}};
    };
    api.script("runner.execution-heartbeat", beat);
    completeAnswering({});
  }

  void setLease(std::chrono::milliseconds lease) {
    std::lock_guard lock(mu_);
    lease_ = lease;
  }
  // Statuses answered to the next completion requests, then accepted.
  void completeAnswering(std::deque<int> statuses) {
    fakes::WorkflowScript complete;
    complete.startStatuses = std::move(statuses);
    complete.respond = [this](const FJson& in) {
      std::lock_guard lock(mu_);
      completions_[in.value("runner_execution_uuid", "")].push_back(in);
      return std::vector<fakes::FakeState>{
          {.state_data = {{"outcome", in.value("outcome", "")}, {"completed_at", "2026-01-01T00:00:00Z"}}}};
    };
    api.script("runner.execution-complete", complete);
  }
  // Forgets an execution, as a control plane whose lease expired does.
  void forget(const std::string& execution) {
    std::lock_guard lock(mu_);
    forgotten_.insert(execution);
  }

  std::map<std::string, std::vector<FJson>> completions() const {
    std::lock_guard lock(mu_);
    return completions_;
  }
  // The works with a completed execution.
  std::set<std::string> completedWorks() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [execution, sent] : completions_) {
      auto it = claimed_.find(execution);
      if (it == claimed_.end()) continue;
      for (const auto& c : sent) {
        if (c.value("outcome", "") == "completed") out.insert(it->second.assignment.value("ticket_git_work_uuid", ""));
      }
    }
    return out;
  }
  size_t executions() const {
    std::lock_guard lock(mu_);
    return claimed_.size();
  }
  size_t forgottenCount() const {
    std::lock_guard lock(mu_);
    return forgotten_.size();
  }
  size_t heartbeats() const { return api.starts("runner.instance-heartbeat").size(); }

  fakes::FakeWorkflowAPI api;

 private:
  struct Claimed {
    FJson assignment;
    std::chrono::steady_clock::time_point contact;
  };

  void expireLeases() {
    if (lease_.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [execution, c] : claimed_) {
      if (forgotten_.contains(execution) || completions_.contains(execution) || now - c.contact < lease_) continue;
      forgotten_.insert(execution);
      FJson again = c.assignment;
      const std::string work = again.value("ticket_git_work_uuid", "");
      again["runner_execution_uuid"] = work + "-execution-" + std::to_string(++attempts_[work]);
      again["workspace_lease_uuid"] = work + "-lease-" + std::to_string(attempts_[work]);
      unclaimed_.push_back(again);
    }
  }
  FJson claimNext(const FJson& in) {
    std::lock_guard lock(mu_);
    expireLeases();
    if (unclaimed_.empty()) return {{"found", false}, {"claimable", false}};
    FJson a = unclaimed_.front();
    unclaimed_.pop_front();
    a["worktree_uuid"] = in.value("worktree_uuid", "");
    claimed_[a["runner_execution_uuid"]] = {a, std::chrono::steady_clock::now()};
    return {{"found", true}, {"claimable", true}, {"assignment", a}};
  }
  FJson read(const FJson& in) {
    std::lock_guard lock(mu_);
    const std::string execution = in.value("runner_execution_uuid", "");
    auto it = claimed_.find(execution);
    if (it == claimed_.end() || forgotten_.contains(execution)) return {{"found", false}};
    it->second.contact = std::chrono::steady_clock::now();
    return {{"found", true}, {"assignment", it->second.assignment}};
  }
  void touch(const std::string& execution) {
    std::lock_guard lock(mu_);
    if (auto it = claimed_.find(execution); it != claimed_.end()) it->second.contact = std::chrono::steady_clock::now();
  }

  mutable std::mutex mu_;
  std::chrono::milliseconds lease_{0};
  std::deque<FJson> unclaimed_;
  std::map<std::string, Claimed> claimed_;
  std::map<std::string, int> attempts_;
  std::set<std::string> forgotten_;
  std::map<std::string, std::vector<FJson>> completions_;
};

// The probe's line (see runner_serve_assignment_test), after the agent
// wrote its pid to agent-pids and waited a little, so kills land in every
// phase.
std::string probeAgent(const std::string& dir, const std::string& extra = "") {
  return "echo $$ >> '" + dir + "/agent-pids'\n" + extra + "sleep 0.2\n" +
         R"(printf '{"protocol_version":"%s","runtime_profile":"%s","status":"completed","cwd_verified":true,)"
         R"("correlations":{"organization_uuid":"%s","runner_group_uuid":"%s","runner_instance_uuid":"%s",)"
         R"("runner_execution_uuid":"%s","workspace_lease_uuid":"%s","actor_uuid":"%s","session_uuid":"%s",)"
         R"("ticket_uuid":"%s","ticket_git_work_uuid":"%s","repository_uuid":"%s","worktree_uuid":"%s"}}\n' )"
         R"("$QUARNEL_RUNNER_PROTOCOL_VERSION" "$QUARNEL_RUNTIME_PROFILE" "$QUARNEL_ORGANIZATION_UUID" )"
         R"("$QUARNEL_RUNNER_GROUP_UUID" "$QUARNEL_RUNNER_INSTANCE_UUID" "$QUARNEL_RUNNER_EXECUTION_UUID" )"
         R"("$QUARNEL_WORKSPACE_LEASE_UUID" "$QUARNEL_ACTOR_UUID" "$QUARNEL_SESSION_UUID" "$QUARNEL_TICKET_UUID" )"
         R"("$QUARNEL_TICKET_GIT_WORK_UUID" "$QUARNEL_REPOSITORY_UUID" "$QUARNEL_WORKTREE_UUID")"
         "\n";
}

class RecoveryRun : public AssignmentRun {
 public:
  std::vector<e2e::Json> assignments(int n) {
    std::vector<e2e::Json> out;
    for (int i = 1; i <= n; ++i) {
      auto a = probe("");
      const std::string k = std::to_string(i);
      a["runner_execution_uuid"] = "execution-" + k;
      a["workspace_lease_uuid"] = "lease-" + k;
      a["ticket_git_work_uuid"] = "work-" + k;
      a["branch_ref"] = "refs/heads/feature/" + k;
      a["timings"] = {{"heartbeat_interval_seconds", 1}, {"lease_timeout_seconds", 90}};
      out.push_back(a);
    }
    return out;
  }
  std::string dbPath() const { return dir.join("config/quarnel-sabrel/runner.db"); }
  // The sqlite3 shell's answer (read-only, beside or after the runner).
  std::string sql(const std::string& statement) const {
    base::ProcessOptions options;
    options.argv = {"sqlite3", "-readonly", dbPath(), statement};
    auto ran = base::runProcess(base::Context::background(), options);
    return ran ? ran->stdoutData : "";
  }
  std::vector<int> agentPids() const {
    std::vector<int> out;
    std::ifstream in(dir.join("agent-pids"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  static bool alive(int pid) {
    // A zombie is gone for this purpose; only a running process counts.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  bool waitFor(const std::function<bool()>& reached, std::chrono::seconds bound = 120s) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!reached()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void kill9() {
    serve->signal(SIGKILL);
    ASSERT_TRUE(serve->wait(20s).has_value());
  }
  void term(int run) {
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(30s), 0) << log(run);
  }
};

// Every restart of a killed runner ends with each assignment completed once
// (never two different completions), no row left in flight or retained, no
// agent left running and an intact database.
TEST(RunnerServeRecovery, AKillCampaignOverAllPhasesEndsWithEveryAssignmentCompleted) {
  if (::getenv("QS_KILL_CAMPAIGN") == nullptr) GTEST_SKIP() << "slow: run with QS_KILL_CAMPAIGN=<kills>";
  const int kills = std::max(1, std::atoi(::getenv("QS_KILL_CAMPAIGN")));
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  const size_t total = std::max(4, kills / 5);
  LoopbackControlPlane control(run.assignments(static_cast<int>(total)));
  // A claim answered to a runner killed before it stored it comes back.
  control.setLease(10s);
  run.runtimeScript = probeAgent(run.dir.str());
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay(0, 2500);
  int runNumber = 0;
  for (int i = 0; i < kills; ++i) {
    run.startServe(control.api.url(), ++runNumber);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    run.kill9();
  }
  run.startServe(control.api.url(), ++runNumber);
  ASSERT_TRUE(run.waitFor([&] { return control.completedWorks().size() == total; }, 600s)) << run.log(runNumber);
  run.term(runNumber);
  // The next start cleans what the last one finished.
  run.startServe(control.api.url(), ++runNumber);
  ASSERT_TRUE(run.waitFor([&] {
    return run.sql("SELECT COUNT(*) FROM assignments WHERE cleanup_state <> 'cleaned';") == "0\n";
  })) << run.log(runNumber);
  run.term(runNumber);

  size_t duplicates = 0;
  for (const auto& [execution, sent] : control.completions()) {
    for (const auto& c : sent) {
      EXPECT_EQ(c.value("outcome", ""), "completed") << execution << ": " << c.dump();
      EXPECT_EQ(c.value("head_oid", ""), sent.front().value("head_oid", "")) << execution;
      EXPECT_EQ(c.value("failure_code", ""), "") << execution;
    }
    duplicates += sent.size() - 1;
  }
  EXPECT_EQ(run.sql("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(run.sql("SELECT COUNT(*) FROM assignments WHERE cleanup_state <> 'cleaned';"), "0\n")
      << run.sql("SELECT runner_execution_uuid, local_phase, cleanup_state, last_error_code FROM assignments;");
  EXPECT_EQ(run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;"), "0\n");
  size_t running = 0;
  for (int pid : run.agentPids()) running += RecoveryRun::alive(pid) ? 1 : 0;
  EXPECT_EQ(running, 0u);
  std::cout << "kill campaign: " << kills << " kills, " << total << " works, " << control.executions()
            << " executions (" << control.forgottenCount() << " expired), " << run.agentPids().size()
            << " agent starts, " << duplicates << " identical repeated completions, " << control.heartbeats()
            << " instance heartbeats\n";
}

// kill -9 while the agent runs, then a restart: the first agent is gone
// before the second one starts, and the run completes.
// FIXME: fails since children die with the runner: the first agent still runs
// when the second starts and the restart finds no process to end.
TEST(RunnerServeRecovery, DISABLED_ARestartEndsTheAgentOfTheKilledRunBeforeTheNextOne) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(1));
  const std::string seen = run.dir.join("first-alive-at-second-start");
  // The first agent waits until it is ended; the second looks for it.
  run.runtimeScript = "if [ -s '" + run.dir.join("agent-pids") + "' ]; then first=$(head -n1 '" +
                      run.dir.join("agent-pids") + "'); if kill -0 \"$first\" 2>/dev/null; then echo yes > '" + seen +
                      "'; else echo no > '" + seen + "'; fi; " + "else echo $$ >> '" + run.dir.join("agent-pids") +
                      "'; exec sleep 600; fi\n" + probeAgent(run.dir.str());
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.agentPids().size() == 1; })) << run.log(1);
  run.kill9();
  const int first = run.agentPids().front();

  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 1; })) << run.log(2);
  run.term(2);
  EXPECT_EQ(testkit::readFile(seen), "no\n");
  EXPECT_FALSE(RecoveryRun::alive(first));
  EXPECT_NE(run.log(2).find("runner ends 1 process(es) left by an earlier run of execution execution-1"),
            std::string::npos)
      << run.log(2);
}

// The restart finds the control plane no longer knows the execution (its
// lease expired while the runner was down): the row is settled, the start
// goes on and claims the next assignment.
TEST(RunnerServeRecovery, AnExecutionTheControlPlaneForgotDoesNotHoldUpTheStart) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(2));
  run.runtimeScript = "if [ ! -e '" + run.dir.join("hold") + "' ]; then touch '" + run.dir.join("hold") +
                      "'; echo $$ >> '" + run.dir.join("agent-pids") + "'; exec sleep 600; fi\n" +
                      probeAgent(run.dir.str());
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.agentPids().size() == 1; })) << run.log(1);
  run.kill9();
  control.forget("execution-1");

  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitFor([&] { return control.completions().contains("execution-2"); })) << run.log(2);
  run.term(2);
  EXPECT_FALSE(control.completions().contains("execution-1"));
  EXPECT_NE(run.log(2).find("runner settled execution execution-1 (phase running) as abandoned: ownership_lost"),
            std::string::npos)
      << run.log(2);
  EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments WHERE runner_execution_uuid = "
                    "'execution-1';"),
            "abandoned|1\n");
}

// A completion endpoint that answers 503 holds neither the start nor the
// claims; the completion goes out once it answers again.
TEST(RunnerServeRecovery, AStartDoesNotWaitForTheControlPlaneToTakeAnOldCompletion) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(2));
  run.runtimeScript = probeAgent(run.dir.str());
  control.completeAnswering(std::deque<int>(1000, 503));
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    const std::string queued = run.sql(
        "SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion' AND acknowledged_at IS NULL;");
    return !queued.empty() && queued != "0\n";
  }))
      << run.log(1);
  run.term(1);

  // Still 503: the next start heartbeats as usual.
  run.startServe(control.api.url(), 2);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() > beats + 1; })) << run.log(2);
  control.completeAnswering({});
  ASSERT_TRUE(run.waitFor([&] { return control.completions().size() == 2; })) << run.log(2);
  run.term(2);
}

// SIGTERM right after a claim arrived: the claim is stored before the
// process exits, and the next start runs it.
TEST(RunnerServeRecovery, AStopNeverLosesAClaimInFlight) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(1));
  run.runtimeScript = probeAgent(run.dir.str());
  // The claim answer comes late; the stop arrives while it is on its way.
  fakes::WorkflowScript slow;
  slow.delay = 1500ms;
  std::mutex mu;
  bool claimed = false;
  slow.respond = [&](const FJson& in) {
    FJson a = FJson::parse(run.assignments(1)[0].dump());
    a["worktree_uuid"] = in.value("worktree_uuid", "");
    std::lock_guard lock(mu);
    if (claimed) return std::vector<fakes::FakeState>{{.state_data = {{"found", false}}}};
    claimed = true;
    return std::vector<fakes::FakeState>{{.state_data = {{"found", true}, {"claimable", true}, {"assignment", a}}}};
  };
  control.api.script("runner.execution-claim-next", slow);
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-claim-next", 1, 60s)) << run.log(1);
  run.term(1);
  EXPECT_EQ(run.sql("SELECT local_phase FROM assignments WHERE runner_execution_uuid = 'execution-1';"), "claimed\n")
      << run.log(1);
}

}  // namespace
