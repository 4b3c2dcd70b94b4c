// Recovery at start ends what a killed serve's runs left running before a
// row is taken up again, and holds back a row whose run it cannot end.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/run_cgroup.h"
#include "base/spawn.h"
#include "runner/broker/pipeline_fixture.h"
#include "testkit/background.h"
#include "testkit/confine.h"
#include "testkit/processes.h"

namespace {

using namespace brokertest;

class RecoveryProcessesTest : public PipelineFixture {
 public:
  // The row of execution-1 left in flight (running) by a killed serve, as
  // the control plane still gives it; its worktree is this test's own.
  rp::Assignment storeRunning() {
    auto a = assignment();
    a.worktree_uuid = ownWorktree();
    EXPECT_TRUE(store->saveClaim(ctx(), a));
    EXPECT_TRUE(store->updateAssignment(ctx(), "execution-1", {.Phase = "running", .CleanupState = "retained"}));
    control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = a});
    return a;
  }
  // The environment the run gave what it started.
  static std::vector<std::string> marksOf(const rp::Assignment& a) {
    return {"QUARNEL_RUNNER_EXECUTION_UUID=" + a.runner_execution_uuid, "QUARNEL_WORKTREE_UUID=" + a.worktree_uuid,
            "PATH=/usr/bin:/bin"};
  }
  std::string token() const { return "qs-recovery-" + std::to_string(::getpid()); }
};

// Kills what a test left of a run, whatever recovery did.
struct EndLeft {
  std::string token;
  ~EndLeft() {
    for (pid_t left : testkit::processesWithCommandLine(token)) ::kill(left, SIGKILL);
  }
};

// This test program: a process that runs it with "runner serve" among its
// arguments looks like a serve (it runs no test over and over, until it is
// ended or, writing into a pipe, the pipe is full).
std::string thisProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Python that forks children without pause, each in a group of its own,
// and keeps the newest few: whatever a search lists, newer children run
// by the time its kills come. Says "ready" once it has that many.
std::string churningTree(int kept) {
  return "import os, signal\n"
         "kids = []\n"
         "while True:\n"
         "    pid = os.fork()\n"
         "    if pid == 0:\n"
         "        os.setpgid(0, 0)\n"
         "        while True: signal.pause()\n"
         "    kids.append(pid)\n"
         "    if len(kids) == " + std::to_string(kept) + ": print('ready', flush=True)\n"
         "    if len(kids) > " + std::to_string(kept) + ":\n"
         "        os.kill(kids[0], signal.SIGKILL)\n"
         "        os.waitpid(kids.pop(0), 0)\n";
}

// Each shape of what an earlier run left is ended before its row resumes:
// one search finds it, all of it is stopped before any of it is killed, and
// a process that merely calls itself a serve is no serve.
TEST_F(RecoveryProcessesTest, WhatAnEarlierRunLeftIsEndedBeforeItsRowResumes) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string& token, const std::vector<std::string>& marks)> argv;
    bool marked;       // whether the process started carries the marks
    size_t processes;  // what runs with the token once ready; 0: no steady number
  };
  const Case cases[] = {
      {"a sleeping agent",
       [](const std::string& t, const auto&) {
         return std::vector<std::string>{"/bin/sh", "-c", "echo ready; sleep 600; :", t};
       },
       true, 1},
      {"a tree that forks without pause",
       [](const std::string& t, const auto&) {
         return std::vector<std::string>{"/usr/bin/python3", "-c", churningTree(40), t};
       },
       true, 0},
      // Its arguments are its own to write: only this program's serve is one.
      // It is no run's process itself (it carries no marks) and lives on.
      {"under a process that calls itself a serve",
       [](const std::string& t, const std::vector<std::string>& marks) {
         return std::vector<std::string>{
             // Ready once the child runs with the marks (env itself has none).
             "/bin/sh", "-c", "env \"$3\" \"$4\" /bin/sh -c 'echo ready; sleep 600; :' \"$5$6\" & wait",
             "qs-serve-lookalike-" + std::to_string(::getpid()), "runner", "serve", marks[0], marks[1],
             // The token in two, so that only the child's command line holds it.
             t.substr(0, t.size() - 1), t.substr(t.size() - 1)};
       },
       false, 1},
      // The run started this very program as a serve, with the run's
      // environment, and left a worker under it: both are the run's.
      {"under this program started as a serve by the run",
       [](const std::string& t, const auto&) {
         // Ready once its parent runs this program.
         return std::vector<std::string>{
             "/bin/sh", "-c",
             "/bin/sh -c 'until [ \"$(readlink /proc/$PPID/exe)\" = \"$0\" ]; do sleep 0.01; done; echo ready; "
             "sleep 600; :' \"$2\" \"$1\" & exec \"$2\" --gtest_filter=None.None --gtest_repeat=-1 runner serve "
             "\"$1\" >/dev/null",
             "sh", t, thisProgram()};
       },
       true, 2},
  };
  for (const auto& c : cases) {
    reset();
    resetPipeline();
    const auto a = storeRunning();
    const EndLeft endLeft{token()};
    std::optional<testkit::BackgroundProcess> left;
    left.emplace(c.argv(token(), marksOf(a)), c.marked ? marksOf(a) : std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ASSERT_EQ(left->readLine(std::chrono::seconds(60)), "ready") << c.name;
    // (The forking tree has no steady count.)
    ASSERT_TRUE(testkit::eventually([&] {
      return c.processes == 0 || testkit::processesWithCommandLine(token()).size() == c.processes;
    })) << c.name;

    auto b = pipelineBroker(runtimeOptions());
    auto init = b->Initialize(ctx());
    ASSERT_TRUE(init) << c.name << ": " << init.error().text();
    EXPECT_EQ(testkit::processesWithCommandLine(token()), std::vector<pid_t>{}) << c.name;
    EXPECT_EQ(row().Phase, "completed") << c.name;
    EXPECT_EQ(launcher->requests().size(), 1u) << c.name;
  }
}

// The row's own control group is ended whole, even a process in it that
// carries no marks; a group of the same execution with another worktree is
// another serve's run and is left alone.
TEST_F(RecoveryProcessesTest, OnlyTheRowsOwnControlGroupIsEnded) {
  auto place = base::findRunGroupPlace();
  if (!place) GTEST_SKIP() << "no control group can be made: " << place.error().text();
  const auto a = storeRunning();
  auto own = base::RunGroup::create(*place, base::runGroupName(a.runner_execution_uuid, a.worktree_uuid));
  if (!own) GTEST_SKIP() << "no control group can be made: " << own.error().text();
  auto another =
      MUST(base::RunGroup::create(*place, base::runGroupName(a.runner_execution_uuid, a.worktree_uuid + "-another")));
  const auto sleepIn = [](const base::RunGroup& group) {
    base::SpawnSettings settings;
    settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
    settings.cgroup = group.dirFd();
    return MUST(base::spawnChild("/bin/sleep", {"sleep", "600"}, {}, settings));
  };
  const pid_t unmarked = sleepIn(*own);
  const pid_t others = sleepIn(another);
  // This program started inside the run's group as a serve, with a fresh
  // environment and a worker under it: the run's own doing, ended too.
  const std::string token = "qs-group-serve-" + std::to_string(::getpid());
  const EndLeft endLeft{token};
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  base::SpawnSettings settings;
  settings.stdio = {-1, output[1], STDERR_FILENO};
  settings.cgroup = own->dirFd();
  const pid_t fakeServe = MUST(base::spawnChild(
      "/bin/sh",
      {"sh", "-c",
       "/bin/sh -c 'sleep 600; :' \"$1\" & exec env -i \"$2\" --gtest_filter=None.None --gtest_repeat=-1 runner "
       "serve \"$1\"",
       "sh", token, thisProgram()},
      {}, settings));
  ::close(output[1]);
  ASSERT_TRUE(testkit::eventually([&] { return testkit::processesWithCommandLine(token).size() == 2; }));

  auto b = pipelineBroker(runtimeOptions());
  auto init = b->Initialize(ctx());
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(::waitpid(unmarked, nullptr, WNOHANG), unmarked) << "the run's own unmarked process still runs";
  EXPECT_EQ(::waitpid(fakeServe, nullptr, WNOHANG), fakeServe) << "the serve the run started still runs";
  EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{});
  ::close(output[0]);
  EXPECT_EQ(::waitpid(others, nullptr, WNOHANG), 0) << "another serve's run was ended";
  EXPECT_EQ(MUST(another.end()).processes, std::vector<pid_t>{others});
  ::waitpid(others, nullptr, 0);
  EXPECT_EQ(row().Phase, "completed");
}

// A start that finds the outcomes an earlier serve kept unusable settles
// every row in flight without resuming it; the runs of those rows are still
// ended, or their processes would go on in a worktree the clean-up takes.
TEST_F(RecoveryProcessesTest, AHeldBackRowsEarlierRunIsEndedToo) {
  const auto a = storeRunning();
  {
    std::ofstream kept(store->keptOutcomesPath());
    kept << "not what this runner wrote";
  }
  const EndLeft endLeft{token()};
  testkit::BackgroundProcess left({"/bin/sh", "-c", "echo ready; exec sleep 600", token()}, marksOf(a));
  ASSERT_EQ(left.readLine(std::chrono::seconds(60)), "ready");

  auto b = pipelineBroker(runtimeOptions());
  auto init = b->Initialize(ctx());
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_TRUE(left.wait(std::chrono::seconds(30)).has_value()) << "the held back row's agent still runs";
  EXPECT_EQ(launcher->requests().size(), 0u);
  EXPECT_EQ(row().Phase, "abandoned");
}

// What cannot be ended (here, signals refused to the start's own thread)
// keeps its row from being resumed, and the log names the process.
TEST_F(RecoveryProcessesTest, ARunThatCannotBeEndedHoldsItsRowBack) {
  const auto a = storeRunning();
  const EndLeft endLeft{token()};
  testkit::BackgroundProcess left({"/bin/sh", "-c", "echo ready; exec sleep 600", token()}, marksOf(a));
  ASSERT_EQ(left.readLine(std::chrono::seconds(60)), "ready");

  auto b = pipelineBroker(runtimeOptions());
  bool confined = false;
  base::Result<> init;
  std::thread start([&] {
    confined = testkit::refuseSystemCall(SYS_kill, EPERM) && testkit::refuseSystemCall(SYS_pidfd_send_signal, EPERM);
    if (confined) init = b->Initialize(ctx());
  });
  start.join();
  ASSERT_TRUE(confined);
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_FALSE(left.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(launcher->requests().size(), 0u);
  EXPECT_NE(row().Phase, "completed");
  std::string lines;
  for (const auto& m : logged()) lines += m + "\n";
  const std::string named = "runner could not end every process left by an earlier run of execution execution-1: " +
                            std::to_string(left.pid()) + ";";
  EXPECT_NE(lines.find(named), std::string::npos) << lines;
}

}  // namespace
