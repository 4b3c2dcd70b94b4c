// The loopback control plane of the restart tests, which keeps its own
// record of the assignments it handed out, and the fixture of a runner that
// is killed or stopped and started again against it.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "e2e/assignment_run.h"
#include "fakes/workflow_api.h"
#include "testkit/probe_agent.h"
#include "testkit/testkit.h"

namespace e2e {

using FJson = fakes::Json;

// A control plane that hands out its assignments one claim at a time, reads
// back the ones it gave, and records every completion. With a lease, an
// execution not heard of for that long is forgotten and its work offered
// again as a new execution, as a control plane does with a claim whose
// runner died before it stored the answer.
class LoopbackControlPlane {
 public:
  explicit LoopbackControlPlane(std::vector<Json> assignments) {
    for (auto& a : assignments) unclaimed_.push_back(FJson::parse(a.dump()));
    const FJson instance = FJson::parse(testkit::registeredInstance().dump());
    for (const char* type : {"runner.instance-register", "runner.instance-resume", "runner.instance-heartbeat",
                             "runner.instance-drain"}) {
      api.script(type, fakes::WorkflowScript::completed(instance));
    }
    fakes::WorkflowScript claim;
    claim.respond = [this](const FJson& in) { return std::vector<fakes::FakeState>{{.state_data = claimNext(in)}}; };
    api.script("runner.execution-claim-next", claim);
    scripts_["runner.execution-claim-next"] = claim;
    fakes::WorkflowScript get;
    get.respond = [this](const FJson& in) { return std::vector<fakes::FakeState>{{.state_data = read(in)}}; };
    api.script("data.runner.execution-assignment.get", get);
    fakes::WorkflowScript beat;
    beat.respond = [this](const FJson& in) {
      touch(in.value("runner_execution_uuid", ""));
      return std::vector<fakes::FakeState>{{.state_data = FJson::object()}};
    };
    api.script("runner.execution-heartbeat", beat);
    scripts_["runner.execution-heartbeat"] = beat;
    scripts_["ticket.git-work.observe"] = fakes::WorkflowScript{};
    scripts_["data.runner.execution-assignment.get"] = get;
    completeAnswering({});
  }

  // An outage of one workflow type (claims, execution heartbeats,
  // observations or assignment reads): every start answered 503 until lift(), from the next
  // one, or, with `after`, from the one after the first whose initial data
  // it matches.
  void outage(const std::string& type, std::function<bool(const FJson&)> after = nullptr) {
    fakes::WorkflowScript down = scripts_.at(type);
    down.startStatuses = std::deque<int>(100000, 503);
    if (!after) {
      api.script(type, down);
      return;
    }
    fakes::WorkflowScript watch = scripts_.at(type);
    auto respond = watch.respond;
    watch.respond = [this, type, down, after, respond](const FJson& in) {
      if (after(in)) api.script(type, down);
      return respond ? respond(in) : std::vector<fakes::FakeState>{fakes::FakeState{}};
    };
    api.script(type, watch);
  }
  void lift(const std::string& type) { api.script(type, scripts_.at(type)); }
  // hook runs before each claim is answered, from the next one on.
  void beforeClaim(std::function<void()> hook) {
    fakes::WorkflowScript watched = scripts_.at("runner.execution-claim-next");
    watched.respond = [respond = watched.respond, hook](const FJson& in) {
      hook();
      return respond(in);
    };
    api.script("runner.execution-claim-next", watched);
  }
  // hook runs after each claim's answer is decided and before it is sent,
  // from the next one on: the control plane has handed the work out.
  void afterClaim(std::function<void()> hook) {
    fakes::WorkflowScript watched = scripts_.at("runner.execution-claim-next");
    watched.respond = [respond = watched.respond, hook](const FJson& in) {
      auto answer = respond(in);
      hook();
      return answer;
    };
    api.script("runner.execution-claim-next", watched);
  }
  // Every read of an assignment waits for hold() first.
  void holdReads(std::function<void()> hold) {
    fakes::WorkflowScript held = scripts_.at("data.runner.execution-assignment.get");
    held.respond = [this, hold](const FJson& in) {
      hold();
      return std::vector<fakes::FakeState>{{.state_data = read(in)}};
    };
    api.script("data.runner.execution-assignment.get", held);
  }
  // Starts of the type whose initial data has the phase.
  size_t startsInPhase(const std::string& type, const std::string& phase) const {
    size_t n = 0;
    for (const auto& s : api.starts(type)) n += s.initialData.is_object() && s.initialData.value("phase", "") == phase;
    return n;
  }

  void setLease(std::chrono::milliseconds lease) {
    std::lock_guard lock(mu_);
    lease_ = lease;
  }
  // Statuses answered to the next completion requests, then (with
  // undecodable) that many completed workflows whose answer does not decode,
  // then accepted.
  void completeAnswering(std::deque<int> statuses, int undecodable = 0) {
    fakes::WorkflowScript complete;
    complete.startStatuses = std::move(statuses);
    auto garbled = std::make_shared<std::atomic<int>>(undecodable);
    complete.respond = [this, garbled](const FJson& in) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        hook = completionHook_;
      }
      if (hook) hook();
      if (garbled->fetch_sub(1) > 0) {
        return std::vector<fakes::FakeState>{{.state_data = {{"outcome", 42}, {"completed_at", false}}}};
      }
      std::lock_guard lock(mu_);
      completions_[in.value("runner_execution_uuid", "")].push_back(in);
      return std::vector<fakes::FakeState>{
          {.state_data = {{"outcome", in.value("outcome", "")}, {"completed_at", "2026-01-01T00:00:00Z"}}}};
    };
    api.script("runner.execution-complete", complete);
  }
  // hook runs when a completion request arrives, before it is recorded and
  // answered: the runner's state as it sends.
  void onCompletion(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    completionHook_ = std::move(hook);
  }
  // Completed workflows whose answer does not decode as a completion, until
  // completeAnswering().
  void completeUndecodable() {
    fakes::WorkflowScript garbled;
    garbled.states = {fakes::FakeState{.state_data = {{"outcome", 42}, {"completed_at", false}}}};
    api.script("runner.execution-complete", garbled);
  }
  // Offers a claimed execution once more, ahead of the rest: under the
  // worktree UUID of the claim that takes it, or under the one it was first
  // claimed with. Its record stays the first claim's.
  enum class Worktree { OfTheNewClaim, AsFirstClaimed };
  void offerAgain(const std::string& execution, Worktree worktree) {
    std::lock_guard lock(mu_);
    FJson again = claimed_.at(execution).assignment;
    if (worktree == Worktree::OfTheNewClaim) again.erase("worktree_uuid");
    offeredAgain_.push_back(again);
  }
  // Hands a claimed execution out again under a new lease, ahead of the
  // rest, as a control plane does that re-issues the execution of a runner
  // gone quiet: from now on its record (what a read answers) has that lease,
  // and the worktree of the claim that takes it. Returns the new lease.
  std::string reissue(const std::string& execution) {
    std::lock_guard lock(mu_);
    FJson& record = claimed_.at(execution).assignment;
    const std::string lease = execution + "-lease-" + std::to_string(++reissues_[execution]);
    record["workspace_lease_uuid"] = lease;
    FJson again = record;
    again.erase("worktree_uuid");
    again["reissued"] = true;
    offeredAgain_.push_back(again);
    return lease;
  }
  size_t offeredAgainWaiting() const {
    std::lock_guard lock(mu_);
    return offeredAgain_.size();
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
  // The claim error the last instance heartbeat gave.
  std::string lastClaimError() const {
    const auto beats = api.starts("runner.instance-heartbeat");
    if (beats.empty()) return "";
    return beats.back().initialData.value("last_claim_error", "");
  }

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
    if (!offeredAgain_.empty()) {
      FJson a = offeredAgain_.front();
      offeredAgain_.pop_front();
      if (!a.contains("worktree_uuid")) a["worktree_uuid"] = in.value("worktree_uuid", "");
      if (a.value("reissued", false)) {
        a.erase("reissued");
        claimed_[a["runner_execution_uuid"]].assignment["worktree_uuid"] = a["worktree_uuid"];
      }
      return {{"found", true}, {"claimable", true}, {"assignment", a}};
    }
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

  std::map<std::string, fakes::WorkflowScript> scripts_;  // as answered without an outage
  mutable std::mutex mu_;
  std::chrono::milliseconds lease_{0};
  std::deque<FJson> unclaimed_;
  std::deque<FJson> offeredAgain_;
  std::map<std::string, Claimed> claimed_;
  std::map<std::string, int> attempts_;
  std::map<std::string, int> reissues_;
  std::set<std::string> forgotten_;
  std::map<std::string, std::vector<FJson>> completions_;
  std::function<void()> completionHook_;
};

// The probe's line, after the agent wrote its pid to agent-pids and waited
// a little, so kills land in every phase.
inline std::string probeAgent(const std::string& dir, const std::string& extra = "") {
  return "echo $$ >> '" + dir + "/agent-pids'\n" + extra + "sleep 0.2\n" + testkit::kPrintProbe;
}

class RecoveryRun : public AssignmentRun {
 public:
  // The assignments' lease timeout: the grace of their runs' failing
  // heartbeats and store writes.
  int leaseTimeoutSeconds = 90;
  std::vector<Json> assignments(int n) {
    std::vector<Json> out;
    for (int i = 1; i <= n; ++i) {
      auto a = probe("");
      const std::string k = std::to_string(i);
      a["runner_execution_uuid"] = "execution-" + k;
      a["workspace_lease_uuid"] = "lease-" + k;
      a["ticket_git_work_uuid"] = "work-" + k;
      a["branch_ref"] = "refs/heads/feature/" + k;
      a["timings"] = {{"heartbeat_interval_seconds", 1}, {"lease_timeout_seconds", leaseTimeoutSeconds}};
      out.push_back(a);
    }
    return out;
  }
  // The usual case: the repository registered, the probe agent, and a
  // control plane offering n assignments of it.
  LoopbackControlPlane offerProbes(int n = 1) {
    EXPECT_TRUE(addRepository());
    runtimeScript = probeAgent(dir.str());
    return LoopbackControlPlane(assignments(n));
  }
  std::string dbPath() const { return dir.join("config/quarnel-sabrel/runner.db"); }
  // The sqlite3 shell's answer (read-only, beside or after the runner).
  std::string sql(const std::string& statement) const {
    base::ProcessOptions options;
    options.argv = {"sqlite3", "-readonly", dbPath(), statement};
    auto ran = base::runProcess(base::Context::background(), options);
    return ran ? ran->stdoutData : "";
  }
  // Runs a writing statement on the database from outside, as an
  // operator's shell would; a failure fails the test.
  void write(const std::string& statement) const {
    base::ProcessOptions options;
    options.argv = {"sqlite3", dbPath(), statement};
    auto ran = base::runProcess(base::Context::background(), options);
    EXPECT_TRUE(ran && ran->success()) << statement << ": " << (ran ? ran->stderrData : ran.error().text());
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
  // A running process at pid that is still one of this run's: over a long
  // campaign on a busy machine an agent's number is handed to strangers.
  bool aliveHere(int pid) const {
    if (!alive(pid)) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return environ.find(dir.str()) != std::string::npos;
  }
  bool waitFor(const std::function<bool()>& reached, std::chrono::seconds bound = 120s) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!reached()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The one completion reached the control plane and its acknowledgement
  // is stored: a stop before that leaves it for the next start to send.
  bool waitForDelivered(const LoopbackControlPlane& control) const {
    return waitFor([&] {
      return control.completions().size() == 1 &&
             sql("SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion' AND acknowledged_at IS NULL;") ==
                 "0\n";
    });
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

}  // namespace e2e
