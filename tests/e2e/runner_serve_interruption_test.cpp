// `runner serve` stopped (kill -9 or SIGTERM) where a stop leaves work half
// done: in `git worktree add`, in the clean-up's `git worktree remove`, in
// the start-up sandbox probe, during a control-plane outage, with a
// completion the control plane cannot take. Each case checks the state the
// stop left, then starts the runner again against the loopback control
// plane and checks that the work completes (or is settled) cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "e2e/loopback_control_plane.h"
#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::probeAgent;
using e2e::RecoveryRun;

struct Stop {
  const char* name;
  int sig;  // 0: not stopped
};
constexpr Stop kStops[] = {{"kill -9", SIGKILL}, {"SIGTERM", SIGTERM}};

void stopServe(RecoveryRun& run, int sig, int runNumber) {
  if (sig == SIGKILL) {
    run.kill9();
  } else {
    run.term(runNumber);
  }
}

// `git` and `bwrap` first on the serve's PATH: each runs the real one, except
// once after hold(tool, mode): `git` runs the command the mode names
// ("add": `worktree add`; "add-locked": `worktree add` left as a killed one
// leaves it, locked with nothing checked out; "remove": `worktree remove`)
// and then waits, `bwrap` waits at once. A waiting one writes its pid to
// held-<tool> and sleeps until it is ended.
class HeldTools {
 public:
  explicit HeldTools(RecoveryRun& run) : dir_(run.dir.str()) {
    const std::string bin = run.dir.join("bin");
    std::filesystem::create_directories(bin);
    const std::string held = "echo $$ > '" + dir_ + "/held.tmp'; mv '" + dir_ + "/held.tmp' '" + dir_ +
                             "/held-'\"$tool\"; exec sleep 600\n";
    write(bin + "/git",
          "tool=git\n"
          "case \" $* \" in\n"
          "  *\" worktree add \"*) want=add ;;\n"
          "  *\" worktree remove \"*) want=remove ;;\n"
          "  *) exec /usr/bin/git \"$@\" ;;\n"
          "esac\n"
          "mode=$(cat '" + dir_ + "/hold-git' 2>/dev/null)\n"
          "case \"$mode\" in \"$want\"|\"$want\"-*) ;; *) exec /usr/bin/git \"$@\" ;; esac\n"
          "mv '" + dir_ + "/hold-git' '" + dir_ + "/hold-git.taken' 2>/dev/null || exec /usr/bin/git \"$@\"\n"
          "if [ \"$mode\" = add-locked ]; then\n"
          "  for a; do\n"
          "    if [ -z \"$rebuilt\" ]; then set --; rebuilt=1; fi\n"
          "    set -- \"$@\" \"$a\"\n"
          "    if [ \"$a\" = add ]; then set -- \"$@\" --lock --no-checkout; fi\n"
          "  done\n"
          "fi\n"
          "/usr/bin/git \"$@\"\n" + held);
    write(bin + "/bwrap", "tool=bwrap\nmv '" + dir_ + "/hold-bwrap' '" + dir_ +
                              "/hold-bwrap.taken' 2>/dev/null || exec /usr/bin/bwrap \"$@\"\n" + held);
    const char* path = ::getenv("PATH");
    run.serveEnv["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  }
  void hold(const std::string& tool, const std::string& mode = "on") {
    std::filesystem::remove(dir_ + "/held-" + tool);
    testkit::writeFile(dir_ + "/hold-" + tool, mode);
  }
  // The pid of the waiting tool, 0 when none came.
  int held(const RecoveryRun& run, const std::string& tool) const {
    const std::string file = dir_ + "/held-" + tool;
    if (!run.waitFor([&] { return std::filesystem::exists(file); }, 60s)) return 0;
    return std::stoi(testkit::readFile(file));
  }

 private:
  static void write(const std::string& path, const std::string& body) {
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string dir_;
};

// A statement against the runner's database, for the state a kill between
// two writes leaves (no kill lands there reliably).
void sqlWrite(const RecoveryRun& run, const std::string& statement) {
  base::ProcessOptions options;
  options.argv = {"sqlite3", run.dbPath(), statement};
  auto ran = base::runProcess(base::Context::background(), options);
  ASSERT_TRUE(ran && ran->exitCode == 0) << statement;
}

std::string repositoryGit(const RecoveryRun& run, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {"git", "-C", run.dir.join("src/app")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto ran = base::runProcess(base::Context::background(), options);
  return ran ? ran->stdoutData : "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string runnerStatus(const RecoveryRun& run) {
  auto status = testkit::runBinary({"runner", "status"}, {.env = {{"XDG_CONFIG_HOME", run.configHome()}}});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  return status.out;
}

void expectOneCompleted(const LoopbackControlPlane& control, const std::string& log = "") {
  const auto sent = control.completions();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent.contains("execution-1"));
  for (const auto& c : sent.at("execution-1")) EXPECT_EQ(c.value("outcome", ""), "completed") << c.dump() << log;
  EXPECT_EQ(control.executions(), 1u);
}

// A stop inside `git worktree add`, or after it and before the marker is
// written, leaves a claimed row without a worktree path and a half-made
// worktree (locked when `add` did not finish) with its branch. The restart
// discards what it half-made and prepares the assignment again: no
// "worktree_marker_missing", nothing reported blocked, no lock left.
TEST(RunnerServeInterruption, AnInterruptedPreparationIsDiscardedAndPreparedAgain) {
  struct Case {
    const char* name;
    const char* hold;
  };
  for (const Case& c : {Case{"during git worktree add", "add-locked"}, Case{"after git worktree add", "add"}}) {
    for (const Stop& stop : kStops) {
      SCOPED_TRACE(std::string(c.name) + ", " + stop.name);
      RecoveryRun run;
      LoopbackControlPlane control = run.offerProbes();
      HeldTools tools(run);
      tools.hold("git", c.hold);
      run.startServe(control.api.url(), 1);
      const int git = tools.held(run, "git");
      ASSERT_GT(git, 0) << run.log(1);
      stopServe(run, stop.sig, 1);
      ::kill(git, SIGKILL);

      EXPECT_EQ(run.sql("SELECT local_phase, IFNULL(worktree_path, '') FROM assignments;"), "claimed|\n");
      const std::string left = repositoryGit(run, {"worktree", "list", "--porcelain"});
      EXPECT_EQ(count(left, "worktree "), 2u) << left;
      EXPECT_EQ(count(left, "\nlocked"), std::string(c.hold) == "add-locked" ? 1u : 0u) << left;
      EXPECT_NE(repositoryGit(run, {"branch", "--list", "feature/1"}), "");

      run.startServe(control.api.url(), 2);
      ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
      run.term(2);
      expectOneCompleted(control);
      EXPECT_EQ(run.log(2).find("worktree_marker_missing"), std::string::npos) << run.log(2);
      EXPECT_EQ(run.log(2).find("blocked"), std::string::npos) << run.log(2);
      const std::string after = repositoryGit(run, {"worktree", "list", "--porcelain"});
      EXPECT_EQ(count(after, "worktree "), 2u) << after;
      EXPECT_EQ(count(after, "\nlocked"), 0u) << after;
      EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "completed|1\n");
    }
  }
}

// A stop after the clean-up removed the worktree and before it updated the
// row leaves the row retained with its worktree gone. The next start counts
// the worktree as removed and cleans the row: no "cleanup_path_mismatch",
// and `runner status` no longer lists the assignment.
TEST(RunnerServeInterruption, ACleanUpStoppedAfterTheWorktreeWentIsFinishedByTheNextStart) {
  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.name);
    RecoveryRun run;
    LoopbackControlPlane control = run.offerProbes();
    HeldTools tools(run);
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return run.sql("SELECT terminal_acknowledged FROM assignments;") == "1\n"; }))
        << run.log(1);
    run.term(1);
    const std::string worktree = run.sql("SELECT worktree_path FROM assignments;");
    ASSERT_FALSE(worktree.empty());

    tools.hold("git", "remove");
    run.startServe(control.api.url(), 2);
    const int git = tools.held(run, "git");
    ASSERT_GT(git, 0) << run.log(2);
    stopServe(run, stop.sig, 2);
    ::kill(git, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(worktree.substr(0, worktree.size() - 1)));
    EXPECT_EQ(run.sql("SELECT cleanup_state FROM assignments;"), "retained\n");

    run.startServe(control.api.url(), 3);
    ASSERT_TRUE(run.waitFor([&] { return run.sql("SELECT cleanup_state FROM assignments;") == "cleaned\n"; }))
        << run.log(3);
    run.term(3);
    EXPECT_EQ(run.log(3).find("cleanup_path_mismatch"), std::string::npos) << run.log(3);
    EXPECT_EQ(runnerStatus(run).find("execution-1"), std::string::npos) << runnerStatus(run);
    EXPECT_EQ(repositoryGit(run, {"branch", "--list", "feature/1"}), "");
    expectOneCompleted(control);
  }
}

// A kill after the control plane took the completion and the row recorded
// it, before the outbox did, has the next start clean the row and then
// deliver the completion again. The late acknowledgement leaves the row
// cleaned, and later starts find nothing to clean.
TEST(RunnerServeInterruption, ACompletionDeliveredAgainAfterTheCleanUpLeavesTheRowCleaned) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.sql("SELECT terminal_acknowledged FROM assignments;") == "1\n"; }))
      << run.log(1);
  run.kill9();
  // As such a kill leaves it: the outbox row carries neither the answer nor
  // the mark of its delivery.
  sqlWrite(run, "UPDATE outbox SET acknowledged_at = NULL, delivered_at = NULL WHERE kind = 'execution_completion';");

  run.startServe(control.api.url(), 2);
  // The clean-up goes on beside serving: wait for it too.
  ASSERT_TRUE(run.waitFor([&] {
    return run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n" &&
           run.sql("SELECT cleanup_state FROM assignments;") == "cleaned\n";
  })) << run.log(2);
  run.term(2);
  EXPECT_EQ(control.completions().at("execution-1").size(), 2u);
  EXPECT_EQ(run.sql("SELECT cleanup_state, terminal_acknowledged FROM assignments;"), "cleaned|1\n");

  run.startServe(control.api.url(), 3);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() > beats; })) << run.log(3);
  run.term(3);
  EXPECT_EQ(run.log(3).find("cleanup_path_mismatch"), std::string::npos) << run.log(3);
  EXPECT_EQ(runnerStatus(run).find("execution-1"), std::string::npos) << runnerStatus(run);
}

// An outage of a preparation step (every try of the "preparing" or "ready"
// execution heartbeat, or of the first observation, answered 503) does not
// park the assignment: once the control plane answers again the run goes on
// without a restart, and a runner stopped during the outage completes it
// after its restart.
TEST(RunnerServeInterruption, AShortOutageOfAPreparationStepDoesNotParkTheAssignment) {
  struct Step {
    const char* name;
    std::string type;
    std::string phase;                      // of the refused starts, for heartbeats
    std::function<bool(const FJson&)> after;  // the outage starts after this start
  };
  const Step steps[] = {
      {"the preparing heartbeat", "runner.execution-heartbeat", "preparing", nullptr},
      {"the ready heartbeat", "runner.execution-heartbeat", "ready",
       [](const FJson& in) { return in.value("phase", "") == "preparing"; }},
      {"the first observation", "ticket.git-work.observe", "", nullptr},
  };
  const Stop stops[] = {{"no stop", 0}, kStops[0], kStops[1]};
  for (const Step& step : steps) {
    for (const Stop& stop : stops) {
      SCOPED_TRACE(std::string(step.name) + ", " + stop.name);
      RecoveryRun run;
      LoopbackControlPlane control = run.offerProbes();
      control.outage(step.type, step.after);
      run.startServe(control.api.url(), 1);
      // All three tries of the step were refused.
      ASSERT_TRUE(run.waitFor([&] {
        return (step.phase.empty() ? control.api.starts(step.type).size()
                                   : control.startsInPhase(step.type, step.phase)) >= 3;
      })) << run.log(1);
      int last = 1;
      if (stop.sig != 0) {
        stopServe(run, stop.sig, 1);
        control.lift(step.type);
        run.startServe(control.api.url(), ++last);
      } else {
        control.lift(step.type);
      }
      ASSERT_TRUE(run.waitForDelivered(control)) << run.log(last);
      run.term(last);
      expectOneCompleted(control, run.log(1) + "\n--- restarted ---\n" + (last > 1 ? run.log(last) : ""));
      EXPECT_EQ(run.sql("SELECT local_phase, IFNULL(last_error_code, '') FROM assignments;"), "completed|\n");
    }
  }
}

// Undecodable answers to the completion, over many claim ticks: the
// completion is tried only at its back-off steps, is not retired, and goes
// out once the answers are good.
TEST(RunnerServeInterruption, ABurstOfUndecodableCompletionAnswersDoesNotRetireTheCompletion) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  control.completeUndecodable();
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.execution-complete", 1, 60s)) << run.log(1);
  // No claim is made while the completion waits; the instance heartbeats
  // (each with a flush) go on, a second apart.
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", beats + 20, 120s)) << run.log(1);
  // Far fewer tries than flushes, whatever the machine's speed.
  EXPECT_LT(control.api.starts("runner.execution-complete").size(), 20u) << run.log(1);
  EXPECT_EQ(run.sql("SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion' AND acknowledged_at IS NULL;"),
            "1\n");
  EXPECT_EQ(run.log(1).find("completion_undeliverable"), std::string::npos);

  control.completeAnswering({});
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  expectOneCompleted(control);
  EXPECT_EQ(run.sql("SELECT local_phase, IFNULL(last_error_code, '') FROM assignments;"), "completed|\n");
}

// The same against a runner that is stopped and started again 20 times:
// the back-off outlives the process, so the starts do not spend one attempt
// each and the completion is not retired; it goes out once the answers are
// good.
TEST(RunnerServeInterruption, ARestartLoopDoesNotRetireACompletionTheControlPlaneCannotTake) {
  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.name);
    RecoveryRun run;
    LoopbackControlPlane control = run.offerProbes();
    control.completeUndecodable();
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] {
      const std::string attempts = run.sql("SELECT attempts FROM outbox WHERE kind = 'execution_completion';");
      return !attempts.empty() && attempts != "0\n";
    })) << run.log(1);
    stopServe(run, stop.sig, 1);
    int runNumber = 1;
    for (int i = 0; i < 20; ++i) {
      // Each start gets as far as its first instance heartbeat, past the
      // flush of its recovery (no claim is made while the completion waits).
      const size_t beats = control.heartbeats();
      run.startServe(control.api.url(), ++runNumber);
      ASSERT_TRUE(control.api.waitForStarts("runner.instance-heartbeat", beats + 1, 60s)) << run.log(runNumber);
      stopServe(run, stop.sig, runNumber);
    }
    EXPECT_LT(control.api.starts("runner.execution-complete").size(), 20u);
    EXPECT_EQ(run.sql("SELECT local_phase, IFNULL(last_error_code, ''), terminal_acknowledged FROM assignments;"),
              "completed||0\n");

    control.completeAnswering({});
    run.startServe(control.api.url(), ++runNumber);
    ASSERT_TRUE(run.waitForDelivered(control)) << run.log(runNumber);
    run.term(runNumber);
    expectOneCompleted(control);
    EXPECT_EQ(run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;"), "0\n")
        << run.sql("SELECT id, kind, attempts, acknowledged_at FROM outbox;");
  }
}

// Start-up recovery held up by a slow read of the assignment does not
// silence the instance heartbeat.
TEST(RunnerServeInterruption, InstanceHeartbeatsGoOnWhileStartUpRecoveryIsHeldUp) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(1));
  const std::string hold = run.dir.join("hold");
  run.runtimeScript = "if [ ! -e '" + hold + "' ]; then touch '" + hold + "'; echo $$ >> '" +
                      run.dir.join("agent-pids") + "'; exec sleep 600; fi\n" + probeAgent(run.dir.str());
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.agentPids().size() == 1; })) << run.log(1);
  run.kill9();

  // The first read waits until three instance heartbeats arrived.
  std::atomic<bool> held{false};
  std::atomic<bool> heard{false};
  control.holdReads([&] {
    if (held.exchange(true)) return;
    const size_t before = control.heartbeats();
    heard = run.waitFor([&] { return control.heartbeats() >= before + 3; }, 60s);
  });
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
  run.term(2);
  EXPECT_TRUE(held);
  EXPECT_TRUE(heard) << run.log(2);
  expectOneCompleted(control);
}

// Finalisation retried for want of the control plane (its "verifying"
// heartbeat answered 503) does not silence the instance heartbeat either.
TEST(RunnerServeInterruption, InstanceHeartbeatsGoOnWhileFinalisationIsRetried) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes();
  control.outage("runner.execution-heartbeat", [](const FJson& in) { return in.value("phase", "") == "running"; });
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.log(1).find("runner finalize deferred") != std::string::npos; }))
      << run.log(1);
  const size_t before = control.heartbeats();
  const bool heard = run.waitFor([&] { return control.heartbeats() >= before + 2; }, 60s);
  control.lift("runner.execution-heartbeat");
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(1);
  run.term(1);
  EXPECT_TRUE(heard) << run.log(1);
  expectOneCompleted(control);
}

// The start-up sandbox probe works under `<worktree root>/.scratch`: a kill
// -9 during it leaves nothing in TMPDIR, and the next start clears what it
// left there.
TEST(RunnerServeInterruption, AKilledStartUpProbeLeavesNothingInTmpdirAndTheNextStartClearsItsScratch) {
  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.name);
    RecoveryRun run;
    const std::string tmp = run.dir.join("tmp");
    std::filesystem::create_directories(tmp);
    run.serveEnv["TMPDIR"] = tmp;
    // systemd-run cannot scope commands here: an outer control group stands in.
    run.serveEnv["QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED"] = "true";
    ASSERT_TRUE(run.addRepository());
    LoopbackControlPlane control(run.assignments(0));
    HeldTools tools(run);
    tools.hold("bwrap");
    run.startServe(control.api.url(), 1);
    const int bwrap = tools.held(run, "bwrap");
    ASSERT_GT(bwrap, 0) << run.log(1);
    // The probe does not end with the serve's context: the held tool goes
    // right after the signal, as a stuck probe would at its own bound.
    run.serve->signal(stop.sig);
    ::kill(bwrap, SIGKILL);
    ASSERT_TRUE(run.serve->wait(60s).has_value()) << run.log(1);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    const std::string scratch = run.dir.join("config/quarnel-sabrel/worktrees/.scratch");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) left.push_back(entry.path().string());
    if (stop.sig == SIGKILL) {
      EXPECT_FALSE(left.empty()) << "the probe's scratch is what the next start clears";
    }
    std::filesystem::create_directories(scratch + "/talvendo-command-sandbox-planted");
    testkit::writeFile(scratch + "/talvendo-command-sandbox-planted/file", "x");

    const size_t registered = control.api.starts("runner.instance-register").size();
    run.startServe(control.api.url(), 2);
    ASSERT_TRUE(control.api.waitForStarts("runner.instance-register", registered + 1, 60s)) << run.log(2);
    run.term(2);
    for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(std::filesystem::exists(scratch + "/talvendo-command-sandbox-planted"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// Serves sharing a configuration folder (each with its own state database)
// share the worktree root's scratch directory: a start clears what a killed
// serve left there, never the scratch of one that lives.
TEST(RunnerServeInterruption, TwoServesOnOneConfigurationKeepEachOthersScratch) {
  RecoveryRun run;
  // systemd-run cannot scope commands here: an outer control group stands in.
  run.serveEnv["QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED"] = "true";
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(0));
  const std::string scratch = run.dir.join("config/quarnel-sabrel/worktrees/.scratch");
  const auto folders = [&] {
    std::vector<std::string> out;
    if (!std::filesystem::exists(scratch)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
      if (entry.is_directory()) out.push_back(entry.path().string());
    }
    return out;
  };

  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-register", 1, 60s)) << run.log(1);
  auto first = std::move(run.serve);
  const auto firstFolders = folders();
  ASSERT_EQ(firstFolders.size(), 1u);
  // What a live run of the first serve keeps there.
  const std::string live = firstFolders.front() + "/talvendo-command-sandbox-live";
  std::filesystem::create_directories(live);
  testkit::writeFile(live + "/file", "x");

  run.serveFlags = {"--state-db", run.dir.join("second/runner.db")};
  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-register", 2, 60s)) << run.log(2);
  EXPECT_TRUE(std::filesystem::exists(live + "/file")) << run.log(2);
  EXPECT_EQ(folders().size(), 2u);

  // The first gone, its scratch is the next start's to clear; the second's
  // stays.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(30s).has_value());
  run.term(2);
  ASSERT_EQ(folders().size(), 2u);
  run.serveFlags = {};
  run.startServe(control.api.url(), 3);
  ASSERT_TRUE(control.api.waitForStarts("runner.instance-register", 3, 60s)) << run.log(3);
  EXPECT_FALSE(std::filesystem::exists(firstFolders.front())) << run.log(3);
  run.term(3);
}

}  // namespace
