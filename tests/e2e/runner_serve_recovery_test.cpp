// `runner serve` killed (SIGKILL) or stopped (SIGTERM) at every phase and
// started again against a loopback control plane that keeps its own record
// of the assignments: each restart finishes the work, and no start is held
// up for good by one assignment, by an old report the control plane does not
// take, or by what a killed process left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/run_cgroup.h"
#include "e2e/loopback_control_plane.h"
#include "fakes/workflow_api.h"
#include "testkit/fake_user_manager.h"
#include "testkit/fork_storm.h"
#include "testkit/other_uid.h"
#include "testkit/probe_agent.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::LoopbackControlPlane;
using e2e::probeAgent;
using e2e::RecoveryRun;

// Kills the runtime's reaper (the agent's parent), as the out-of-memory
// killer may, and then the runner: what the agent started lives on.
void killReaperAndServe(RecoveryRun& run, pid_t agent) {
  std::ifstream stat("/proc/" + std::to_string(agent) + "/stat");
  const std::string agentStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream afterName(agentStat.substr(agentStat.rfind(')') + 1));
  std::string state;
  pid_t reaper = 0;
  afterName >> state >> reaper;
  ASSERT_GT(reaper, 1) << agentStat;
  ::kill(reaper, SIGKILL);
  run.kill9();
}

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
  // Each of the last two starts is stopped only once it serves (its first
  // instance heartbeat): what it waits for may be done already. The first
  // also waits until it stored every answer: the control plane counts a
  // completion when it takes it, and one whose answer the stop cut off is
  // acknowledged only by the next start, too late for its clean-up.
  size_t beats = control.heartbeats();
  run.startServe(control.api.url(), ++runNumber);
  ASSERT_TRUE(run.waitFor(
      [&] {
        return control.heartbeats() > beats && control.completedWorks().size() == total &&
               run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n";
      },
      600s))
      << run.log(runNumber);
  run.term(runNumber);
  // The next start cleans what the last one finished.
  beats = control.heartbeats();
  run.startServe(control.api.url(), ++runNumber);
  ASSERT_TRUE(run.waitFor([&] {
    return control.heartbeats() > beats &&
           run.sql("SELECT COUNT(*) FROM assignments WHERE cleanup_state <> 'cleaned';") == "0\n" &&
           run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n";
  })) << run.sql("SELECT runner_execution_uuid, local_phase, cleanup_state, terminal_acknowledged, last_error_code "
                 "FROM assignments WHERE cleanup_state <> 'cleaned';")
      << run.sql("SELECT id, runner_execution_uuid, kind, attempts FROM outbox WHERE acknowledged_at IS NULL;")
      << run.log(runNumber - 1) << run.log(runNumber);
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
  for (int pid : run.agentPids()) running += run.aliveHere(pid) ? 1 : 0;
  EXPECT_EQ(running, 0u);
  std::cout << "kill campaign: " << kills << " kills, " << total << " works, " << control.executions()
            << " executions (" << control.forgottenCount() << " expired), " << run.agentPids().size()
            << " agent starts, " << duplicates << " identical repeated completions, " << control.heartbeats()
            << " instance heartbeats\n";
}

// kill -9 while the agent runs, then a restart. The agent dies with the
// runner; a daemon it started in a session of its own dies with the
// runtime's reaper, which is killed outright here too (as the out-of-memory
// killer may): the restart ends the daemon before the next agent starts, and
// the run completes. Another runner's agent for an execution of the same
// name is left alone.
TEST(RunnerServeRecovery, ARestartEndsWhatTheKilledRunLeftBeforeTheNextAgent) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(1));
  const std::string pids = run.dir.join("agent-pids");
  const std::string daemonPid = run.dir.join("daemon-pid");
  const std::string seen = run.dir.join("daemon-at-second-start");
  // The first agent leaves the daemon and waits; the second looks for it.
  run.runtimeScript = "if [ ! -s '" + pids + "' ]; then echo $$ >> '" + pids +
                      "'; (setsid /bin/sh -c 'echo $$ > \"$0\"; exec sleep 600' '" + daemonPid +
                      "' &); exec sleep 600; fi\n"
                      "state=$(cut -d' ' -f3 /proc/$(cat '" +
                      daemonPid +
                      "')/stat 2>/dev/null)\n"
                      "if [ -n \"$state\" ] && [ \"$state\" != Z ]; then echo alive > '" +
                      seen + "'; else echo gone > '" + seen + "'; fi\n" + probeAgent(run.dir.str());
  RecoveryRun bystander;
  ASSERT_TRUE(bystander.addRepository());
  LoopbackControlPlane other(bystander.assignments(1));
  bystander.runtimeScript = "echo $$ >> '" + bystander.dir.join("agent-pids") + "'; exec sleep 600\n";
  bystander.startServe(other.api.url(), 1);
  ASSERT_TRUE(bystander.waitFor([&] { return bystander.agentPids().size() == 1; })) << bystander.log(1);

  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return std::filesystem::exists(daemonPid) && testkit::readFile(daemonPid).ends_with('\n');
  })) << run.log(1);
  const int daemon = std::stoi(testkit::readFile(daemonPid));
  killReaperAndServe(run, std::stoi(testkit::readFile(pids)));
  ASSERT_TRUE(RecoveryRun::alive(daemon)) << "the daemon is the process a restart must end";

  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
  run.term(2);
  EXPECT_EQ(testkit::readFile(seen), "gone\n");
  EXPECT_FALSE(RecoveryRun::alive(daemon));
  EXPECT_NE(run.log(2).find("process(es) left by an earlier run of execution execution-1"), std::string::npos)
      << run.log(2);
  EXPECT_TRUE(RecoveryRun::alive(bystander.agentPids().front())) << "another runner's agent was ended";
  bystander.term(1);
}

// The agent's fork storm (chains whose bottoms fork again as soon as a
// process above them is gone, each process deaf to SIGTERM and in a group of
// its own) outlives the runner and the runtime's reaper, both killed
// outright. Killing it one pass at a time would only make it grow back: the
// restart stops all of it before it kills it, so nothing of it is left when
// the next agent starts, and the work is reported once.
TEST(RunnerServeRecovery, ARestartEndsAStormThatGrowsBackAsItIsKilled) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(1));
  const std::string token = "qs-serve-storm-" + std::to_string(::getpid());
  const std::string ready = run.dir.join("storm-ready");
  const std::string first = run.dir.join("first-agent");
  const std::string seen = run.dir.join("storm-at-second-start");
  std::string storm;
  for (const auto& arg : testkit::forkStormCommand(QS_FORK_STORM_PATH, token, 16, 8, 120, ready, "stay")) {
    storm += "'" + arg + "' ";
  }
  // The bracket keeps the count's own grep out of what it counts.
  const std::string pattern = token.substr(0, token.size() - 1) + "[" + token.back() + "]";
  run.runtimeScript = "if [ ! -e '" + first + "' ]; then echo $$ > '" + first + "'; " + storm +
                      "& exec sleep 600; fi\n"
                      "n=0; for c in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < \"$c\" 2>/dev/null | grep -q '" +
                      pattern + "' && n=$((n+1)); done; echo $n > '" + seen + "'\n" + probeAgent(run.dir.str());
  struct EndStorm {
    std::string token;
    ~EndStorm() {
      for (pid_t left : testkit::processesWithCommandLine(token)) ::kill(left, SIGKILL);
    }
  } endStorm{token};

  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return std::filesystem::exists(ready); }, 60s)) << run.log(1);
  killReaperAndServe(run, std::stoi(testkit::readFile(first)));
  const size_t stormSize = testkit::processesWithCommandLine(token).size();
  ASSERT_GE(stormSize, 16u * 8u) << "the storm is what the restart must end";

  run.startServe(control.api.url(), 2);
  ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
  run.term(2);
  EXPECT_EQ(testkit::readFile(seen), "0\n") << run.log(2);
  EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{}) << "of " << stormSize;
  EXPECT_EQ(control.completions().at("execution-1").size(), 1u);
  EXPECT_NE(run.log(2).find("process(es) left by an earlier run of execution execution-1"), std::string::npos)
      << run.log(2);
  EXPECT_EQ(run.log(2).find("could not end every process"), std::string::npos) << run.log(2);
}

// A worker of the given shape that appends to worker.log in the directory it
// starts in and writes its pid once it has its final shape ("unshaped" when
// the shape did not take). Python, so that one file makes every shape.
constexpr const char* kShapedWorker = R"(import ctypes, os, resource, sys, threading, time
shape, pidfile = sys.argv[1], sys.argv[2]
log = os.path.join(os.getcwd(), 'worker.log')
marks = ('QUARNEL_RUNNER_EXECUTION_UUID', 'QUARNEL_WORKTREE_UUID')
libc = ctypes.CDLL(None, use_errno=True)
def write_forever():
    while True:
        with open(log, 'a') as f: f.write('x\n')
        time.sleep(0.02)
def ready(ok=True):
    with open(pidfile + '.tmp', 'w') as f: f.write((str(os.getpid()) if ok else 'unshaped') + '\n')
    os.rename(pidfile + '.tmp', pidfile)
if shape == 'large-env':
    # Past the usual 2 MiB argument limit, so the stack limit goes up first;
    # the marks come last, after every large entry.
    resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, resource.RLIM_INFINITY))
    env = {k: v for k, v in os.environ.items() if k not in marks}
    for i in range(20): env['QS_FILLER_%d' % i] = 'f' * (120 << 10)
    for k in marks: env[k] = os.environ[k]
    os.execve(sys.executable, [sys.executable, sys.argv[0], 'large-env-done', pidfile], env)
if shape == 'large-env-done':
    with open('/proc/self/environ', 'rb') as f: data = f.read()
    last = data.rstrip(b'\0').split(b'\0')[-2:]
    ready(len(data) > (2 << 20) and all(e.split(b'=')[0].decode() in marks for e in last))
elif shape == 'non-dumpable':
    libc.prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE
    ready(libc.prctl(3, 0, 0, 0, 0) == 0)  # PR_GET_DUMPABLE
elif shape == 'overwritten':
    # The strings the kernel shows as this process's environment, rewritten
    # where they lie: the marks are gone from /proc/<pid>/environ.
    envp = ctypes.POINTER(ctypes.c_void_p).in_dll(libc, 'environ')
    i = 0
    while envp[i]:
        entry = ctypes.string_at(envp[i])
        if entry.startswith(tuple(m.encode() + b'=' for m in marks)): ctypes.memset(envp[i], ord('x'), len(entry))
        i += 1
    with open('/proc/self/environ', 'rb') as f: shown = f.read().split(b'\0')
    ready(not any(e.startswith(m.encode() + b'=') for e in shown for m in marks))
elif shape == 'leader-exited':
    def after_leader():
        leader = '/proc/%d/task/%d/stat' % (os.getpid(), os.getpid())
        while open(leader).read().rsplit(')', 1)[1].split()[0] != 'Z': time.sleep(0.01)
        ready()
        write_forever()
    threading.Thread(target=after_leader).start()
    libc.syscall(60, 0)  # SYS_exit: only the leading thread ends
else:
    ready(shape == 'plain' or (shape == 'env-i' and not any(m in os.environ for m in marks)))
write_forever()
)";

std::string readIfThere(const std::string& path) {
  return std::filesystem::exists(path) ? testkit::readFile(path) : "";
}

// Whether any thread of pid still runs (a leader that ended stays as a
// zombie while its other threads run on).
bool anyThreadRuns(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = testkit::readFile(task.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
  }
  return false;
}

// A serve of another user in a login session's group, which is not
// delegated to it (so it makes no group itself), and its user manager's
// groups beside it in the user's slice: only the manager (here the
// stand-in's root mover) may move a process from one to the other.
struct ManagedServeGroups {
  std::string slice, serve, scopes, why;
  bool madeUserSlice = false;
  std::unique_ptr<testkit::FakeManagerMover> mover;
  explicit ManagedServeGroups(const std::string& fakeDir) {
    auto mount = base::cgroup2MountPoint();
    if (!mount) {
      why = mount.error().text();
      return;
    }
    const uid_t uid = testkit::otherUid();
    const std::string users = *mount + "/user.slice";
    madeUserSlice = ::mkdir(users.c_str(), 0755) == 0;
    slice = base::userSliceDir(*mount, uid);
    serve = slice + "/session-" + std::to_string(::getpid()) + ".scope";
    const std::string manager = slice + "/user@" + std::to_string(uid) + ".service";
    scopes = manager + "/app.slice";
    for (const std::string& dir : {slice, serve, manager, scopes}) {
      if (::mkdir(dir.c_str(), 0755) != 0) why = "cannot make " + dir;
    }
    for (const std::string& dir : {manager, scopes}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) (void)::chown(entry.path().c_str(), uid, uid);
      (void)::chown(dir.c_str(), uid, uid);
    }
    std::filesystem::create_directories(fakeDir);
    testkit::writeFakeUserManager(fakeDir, scopes);
    mover = std::make_unique<testkit::FakeManagerMover>(fakeDir, scopes, uid);
  }
  ~ManagedServeGroups() {
    mover.reset();
    if (!slice.empty()) (void)base::endRunGroupAt(slice);
    if (madeUserSlice) ::rmdir(std::filesystem::path(slice).parent_path().c_str());
  }
};

// The runner and the runtime's reapers are killed outright while the agent
// has a worker of each shape writing into the worktree. As root, the run's
// control group holds every one of them, whatever it did to its
// environment: the restart ends the worker before the next agent starts,
// and nothing is written into the worktree after that. A runner of another
// user (no group of its own here) finds them by their marks: a worker it
// cannot read holds the row back, named, until it is gone; one that shed
// its marks is beyond it, as the README says, unless the user's service
// manager gives each run a scope.
TEST(RunnerServeRecovery, EachShapeOfAWorkerTheKilledRunLeftIsEndedBeforeTheNextAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run's control group is made as root, and root becomes another user";
  enum class End { Ended, HeldBackUntilGone };
  struct Case {
    std::string shape;
    std::string launch;  // how the agent starts the worker: before python3 worker.py <shape> <pidfile>
    bool otherUser = false;
    // The group still lists a leader that ended first while its other
    // threads die: the restart may hold the row back until it is gone.
    bool mayHoldBackFirst = false;
    End end = End::Ended;
    // The runner's own group is not delegated to it: it asks the user's
    // service manager for a scope per run.
    bool viaManager = false;
    // ... which no longer answers when the runner starts again.
    bool managerDownAtRestart = false;
    // The agent first makes a look-alike of its scope where its user may
    // write, met before the real one.
    bool lookAlike = false;
  };
  const std::vector<Case> cases = {
      {"plain", ""},
      {"large-env", ""},
      {"non-dumpable", ""},
      {"overwritten", ""},
      {"leader-exited", "", false, true},
      {"env-i", "env -i "},
      {"plain", "", true},
      {"large-env", "", true},
      {"leader-exited", "", true, true},
      {"env-i", "env -i ", true, false, End::Ended, true},
      {"overwritten", "", true, false, End::Ended, true},
      {"non-dumpable", "", true, false, End::Ended, true},
      {"env-i", "env -i ", true, false, End::Ended, true, true},
      {"env-i", "env -i ", true, false, End::Ended, true, false, true},
      {"env-i", "env -i ", true, false, End::Ended, true, true, true},
      // Last: while it lives, every row of its user is held back.
      {"non-dumpable", "", true, false, End::HeldBackUntilGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape + (c.otherUser ? " (another user)" : "") + (c.viaManager ? " (its manager's scope)" : "") +
                 (c.managerDownAtRestart ? " (the manager down at the restart)" : "") +
                 (c.lookAlike ? " (a look-alike of its scope)" : ""));
    RecoveryRun run;
    std::optional<ManagedServeGroups> groups;
    if (c.viaManager) {
      groups.emplace(run.dir.join("fake-manager"));
      ASSERT_EQ(groups->why, "");
      run.serveEnv["PATH"] = run.dir.join("fake-manager") + ":" + std::string(::getenv("PATH"));
    }
    ASSERT_TRUE(run.addRepository());
    // A name of its own, beside other test processes' runs of the shared
    // fixture names.
    auto assignments = run.assignments(1);
    assignments[0]["runner_execution_uuid"] = "shape-" + c.shape + "-" + std::to_string(::getpid());
    LoopbackControlPlane control(assignments);
    const std::string script = run.dir.join("worker.py");
    std::ofstream(script) << kShapedWorker;
    const std::string first = run.dir.join("first-agent");
    const std::string workerPid = run.dir.join("worker-pid");
    const std::string where = run.dir.join("worker-log-path");
    const std::string seen = run.dir.join("threads-at-second-start");
    const std::string sizeSeen = run.dir.join("log-size-at-second-start");
    run.runtimeScript =
        "if [ ! -e '" + first + "' ]; then echo $$ > '" + first + "'; echo \"$PWD/worker.log\" > '" + where +
        "'; (setsid " + c.launch + "/usr/bin/python3 '" + script + "' " + c.shape + " '" + workerPid +
        "' >/dev/null 2>&1 </dev/null &); exec sleep 600; fi\n"
        "n=0; for s in /proc/$(cat '" + workerPid + "')/task/*/stat; do st=$(cut -d' ' -f3 \"$s\" 2>/dev/null); "
        "[ -n \"$st\" ] && [ \"$st\" != Z ] && n=$((n+1)); done; echo $n > '" + seen + "'\n"
        "wc -c < \"$(cat '" + where + "')\" > '" + sizeSeen + "'\n" + probeAgent(run.dir.str());
    if (c.lookAlike) {
      run.runtimeScript = "[ -e '" + first + "' ] || mkdir \"" +
                          std::filesystem::path(groups->scopes).parent_path().string() +
                          "/quarnel-sabrel-$QUARNEL_RUNNER_EXECUTION_UUID.$QUARNEL_WORKTREE_UUID.scope\" || exit 9\n" +
                          run.runtimeScript;
    }
    if (c.otherUser) {
      (void)run.runtimeCommand();  // written now, to be handed over with the rest
      for (const auto& entry : std::filesystem::recursive_directory_iterator(run.dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), testkit::otherUid(), testkit::otherUid()), 0) << entry.path();
      ASSERT_EQ(::chown(run.dir.str().c_str(), testkit::otherUid(), testkit::otherUid()), 0);
      run.serveWrapper = {"/usr/bin/setpriv", "--reuid=" + testkit::otherUidText(),
                          "--regid=" + testkit::otherUidText(), "--clear-groups", "--"};
      if (groups) {
        run.serveWrapper.insert(run.serveWrapper.begin(),
                                {"/bin/sh", "-c", "echo $$ > '" + groups->serve + "/cgroup.procs' && exec \"$@\"", "sh"});
      }
    }

    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return readIfThere(workerPid).ends_with('\n'); }, 60s)) << run.log(1);
    if (groups) {
      ASSERT_NE(testkit::readFile("/proc/" + readIfThere(workerPid).substr(0, readIfThere(workerPid).size() - 1) +
                                  "/cgroup")
                    .find("/app.slice/quarnel-sabrel-"),
                std::string::npos)
          << "the run is not in its manager's scope\n"
          << run.log(1);
    }
    ASSERT_NE(testkit::readFile(workerPid), "unshaped\n") << "the worker did not take its shape";
    const pid_t worker = std::stoi(testkit::readFile(workerPid));
    struct EndWorker {
      pid_t pid;
      ~EndWorker() { ::kill(pid, SIGKILL); }
    } endWorker{worker};
    ASSERT_TRUE(run.waitFor([&] { return readIfThere(where).ends_with('\n'); })) << run.log(1);
    const std::string log = testkit::readFile(where).substr(0, testkit::readFile(where).size() - 1);
    ASSERT_TRUE(run.waitFor([&] {
      std::error_code ec;
      return std::filesystem::file_size(log, ec) > 0 && !ec;
    })) << run.log(1);
    killReaperAndServe(run, std::stoi(testkit::readFile(first)));
    ASSERT_TRUE(anyThreadRuns(worker)) << "the worker is what the restart must end";
    if (c.managerDownAtRestart) testkit::setFakeUserManagerMode(run.dir.join("fake-manager"), "down");

    run.startServe(control.api.url(), 2);
    if (c.end == End::HeldBackUntilGone) {
      const std::string named = "cannot tell whether process(es) " + std::to_string(worker);
      ASSERT_TRUE(run.waitFor([&] { return run.log(2).find(named) != std::string::npos; }, 60s)) << run.log(2);
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(std::filesystem::exists(seen)) << "the next agent started beside the worker\n" << run.log(2);
      EXPECT_TRUE(anyThreadRuns(worker)) << "a worker that cannot be told apart was signalled";
      ::kill(worker, SIGKILL);
    }
    ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
    // Read before the stop: the report is out, and the worktree is still there.
    std::error_code ec;
    const auto sizeAtReport = std::filesystem::file_size(log, ec);
    run.term(2);
    EXPECT_EQ(readIfThere(seen), "0\n") << "the worker still ran when the next agent started\n" << run.log(2);
    EXPECT_FALSE(anyThreadRuns(worker));
    if (!ec) {
      EXPECT_EQ(std::to_string(sizeAtReport) + "\n", readIfThere(sizeSeen)) << "a write after the end";
    }
    // A hold-back on the way is allowed only where the table says so, and
    // then it names the worker.
    const std::string served = run.log(2);
    const auto held = served.find("could not end");
    if (held == std::string::npos) continue;
    const std::string line = served.substr(held, served.find('\n', held) - held);
    EXPECT_TRUE(c.mayHoldBackFirst) << served;
    if (c.viaManager) {
      EXPECT_NE(served.find("left by an earlier run of execution shape-" + c.shape + "-" +
                            std::to_string(::getpid()) + " (its control group)"),
                std::string::npos)
          << served;
    }
    EXPECT_NE(line.find(" " + std::to_string(worker)), std::string::npos) << line;
  }
}

// kill -9 of the runner while its agent runs: a daemon the agent started in
// a session of its own, deaf to the polite signals and appending to a file
// in the worktree, ends with the run there and then (the runtime's reaper
// takes its parent's death as a stop), not only at the next start.
TEST(RunnerServeRecovery, TheRunnersDeathEndsADaemonItsAgentStarted) {
  RecoveryRun run;
  ASSERT_TRUE(run.addRepository());
  LoopbackControlPlane control(run.assignments(1));
  const std::string token = "qs-serve-daemon-" + std::to_string(::getpid());
  const std::string where = run.dir.join("daemon-log-path");
  run.runtimeScript = "echo \"$PWD/daemon.log\" > '" + where +
                      "'\n(setsid /bin/sh -c 'trap \"\" TERM HUP INT; while :; do echo x >> daemon.log; sleep 0.02; "
                      "done' " +
                      token + " >/dev/null 2>&1 &)\nuntil [ -s daemon.log ]; do sleep 0.01; done\nexec sleep 600\n";
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return !testkit::processesWithCommandLine(token).empty(); })) << run.log(1);
  ASSERT_TRUE(run.waitFor([&] { return testkit::readFile(where).ends_with('\n'); })) << run.log(1);
  const std::string log = testkit::readFile(where).substr(0, testkit::readFile(where).size() - 1);
  // The daemon has written before the runner dies, or there is no growth to
  // watch stop.
  ASSERT_TRUE(run.waitFor([&] {
    std::error_code ec;
    return std::filesystem::file_size(log, ec) > 0 && !ec;
  })) << run.log(1);
  run.kill9();
  EXPECT_TRUE(run.waitFor([&] { return testkit::processesWithCommandLine(token).empty(); }, 30s))
      << testkit::processesWithCommandLine(token).size() << " processes of the run left";
  const auto size = std::filesystem::file_size(log);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(std::filesystem::file_size(log), size) << "the daemon still writes into the worktree";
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

// kill -9 while the agent runs; the control plane then re-issues the
// execution under a new lease, before the restart (which finds the lease
// changed) or after it (which found the execution forgotten). Either way the
// restart settles the row without running it, and the control plane gets
// exactly one report of it, under the new lease, however often it hands the
// execution out after that.
TEST(RunnerServeRecovery, AnExecutionSettledWithoutAReportIsReportedOnceWhenHandedOutAgain) {
  struct Case {
    std::string name;
    bool forget;  // forgotten at the restart, re-issued only after it
    std::string code;
  };
  const std::vector<Case> cases = {
      {"re-issued before the restart", false, "recovery_ownership_mismatch"},
      {"forgotten, then re-issued", true, "ownership_lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRun run;
    ASSERT_TRUE(run.addRepository());
    LoopbackControlPlane control(run.assignments(1));
    run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
    run.runtimeScript = "echo $$ >> '" + run.dir.join("agent-pids") + "'; exec sleep 600\n";
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return run.agentPids().size() == 1; })) << run.log(1);
    run.kill9();

    std::string lease;
    if (c.forget) {
      control.forget("execution-1");
    } else {
      lease = control.reissue("execution-1");
    }
    run.startServe(control.api.url(), 2);
    ASSERT_TRUE(run.waitFor([&] {
      return run.log(2).find("runner settled execution execution-1 (phase running) as abandoned: " + c.code) !=
             std::string::npos;
    })) << run.log(2);
    if (c.forget) lease = control.reissue("execution-1");
    ASSERT_TRUE(run.waitForDelivered(control)) << run.log(2);
    // Handed out three times more: each claim of it finds its one report.
    for (int i = 0; i < 3; ++i) control.reissue("execution-1");
    ASSERT_TRUE(run.waitFor([&] { return control.offeredAgainWaiting() == 0; })) << run.log(2);
    const size_t calls = control.api.starts("runner.execution-claim-next").size();
    ASSERT_TRUE(run.waitFor([&] { return control.api.starts("runner.execution-claim-next").size() > calls; }))
        << run.log(2);
    run.term(2);

    const auto sent = control.completions();
    ASSERT_EQ(sent.size(), 1u) << run.log(2);
    ASSERT_EQ(sent.at("execution-1").size(), 1u) << run.log(2);
    const auto& report = sent.at("execution-1").front();
    EXPECT_EQ(report.value("outcome", ""), "failed");
    EXPECT_EQ(report.value("failure_code", ""), c.code);
    EXPECT_EQ(report.value("workspace_lease_uuid", ""), lease);
    EXPECT_EQ(run.agentPids().size(), 1u) << "the settled execution was run again";
    EXPECT_EQ(run.sql("SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion';"), "1\n");
  }
}

// A completion endpoint that answers 503 holds neither the start nor the
// claims; the completion goes out once it answers again.
TEST(RunnerServeRecovery, AStartDoesNotWaitForTheControlPlaneToTakeAnOldCompletion) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(2);
  control.completeAnswering(std::deque<int>(1000, 503));
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    const std::string queued =
        run.sql("SELECT COUNT(*) FROM outbox WHERE kind = 'execution_completion' AND acknowledged_at IS NULL;");
    return !queued.empty() && queued != "0\n";
  })) << run.log(1);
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
  LoopbackControlPlane control = run.offerProbes();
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
