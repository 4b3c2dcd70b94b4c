#include "base/run_processes.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/proc_stat.h"
#include "testkit/background.h"
#include "testkit/other_uid.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

const std::string kPython = "/usr/bin/python3";

std::string tag() { return std::to_string(::getpid()); }

base::RunMarks marks(const std::string& run) {
  return {"execution-" + run + "-" + tag(), "worktree-" + run + "-" + tag()};
}

std::vector<std::string> markEnv(const base::RunMarks& m) {
  return {std::string(base::kExecutionMark) + "=" + m.execution, std::string(base::kWorktreeMark) + "=" + m.worktree};
}

std::vector<pid_t> pidsOf(const std::vector<base::RunProcess>& processes) {
  std::vector<pid_t> pids;
  for (const auto& p : processes) pids.push_back(p.pid);
  std::ranges::sort(pids);
  return pids;
}

std::vector<pid_t> foundFor(const base::RunProcesses& found, const base::RunMarks& m) {
  const auto hit = found.byExecution.find(m.execution);
  return hit == found.byExecution.end() ? std::vector<pid_t>{} : pidsOf(hit->second);
}

bool holdsPid(const std::vector<base::RunProcess>& processes, pid_t pid) {
  return std::ranges::any_of(processes, [&](const base::RunProcess& p) { return p.pid == pid; });
}

std::string comm(pid_t pid) {
  std::string name = testkit::readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

char leaderState(pid_t pid) {
  const auto stat = base::readProcStat(pid);
  return stat ? stat->state : '?';
}

// Python that names itself "qsready" once it has done what precedes.
std::string ready() { return "import ctypes\nctypes.CDLL(None).prctl(15, b'qsready', 0, 0, 0)\n"; }

// The environment of the test run: a 3 MiB one with the marks at its very
// end, past any bound a reader of the whole file might set.
std::string largeEnvironment() {
  return "import os, resource\n"
         "resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, 64 << 20))\n"
         "env = {}\n"
         "for i in range(24): env['FILLER%d' % i] = 'x' * (128 * 1024 - 16)\n"
         "env.update(dict(e.split('=', 1) for e in os.environ['QS_MARKS'].split(';')))\n"
         "os.execve('/bin/sleep', ['sleep', '600'], env)\n";
}

// Rewrites the marks of its own environment in place (the memory /proc
// reads), then sleeps.
std::string overwriteMarks() {
  return "import os\n"
         "f = open('/proc/self/stat').read()\n"
         "fields = f[f.rindex(')') + 2:].split()\n"
         "start, end = int(fields[47]), int(fields[48])\n"
         "mem = open('/proc/self/mem', 'r+b', buffering=0)\n"
         "mem.seek(start)\n"
         "env = mem.read(end - start)\n"
         "mem.seek(start)\n"
         "mem.write(env.replace(b'QUARNEL_', b'XUARNEL_'))\n" +
         ready() + "import time\ntime.sleep(600)\n";
}

std::string leaderExits() {
  return "import ctypes, threading, time\n"
         "threading.Thread(target=lambda: time.sleep(600)).start()\n"
         "ctypes.CDLL(None).pthread_exit(None)\n";
}

std::string nonDumpable() {
  return "import ctypes, time\nctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n" + ready() + "time.sleep(600)\n";
}

// Python that takes on uid (and its group), then runs body.
std::string asUser(uid_t uid, const std::string& body) {
  const std::string id = std::to_string(uid);
  return "import os\nos.setgroups([])\nos.setgid(" + id + ")\nos.setuid(" + id + ")\n" + body;
}

enum class Want { Found, Absent };

// What the finder sees of a real process of each shape, started with the
// marks of run "a" (or as said) beside a plain marked process of run "b"
// that must be found every time.
TEST(RunProcesses, FindsEachShapeOfARunsProcessByBothMarks) {
  const auto a = marks("a");
  const auto b = marks("b");
  const auto onlyExecution = std::vector<std::string>{markEnv(a)[0]};
  const auto otherWorktree = std::vector<std::string>{markEnv(a)[0], std::string(base::kWorktreeMark) + "=elsewhere"};
  const std::string joined = markEnv(a)[0] + ";" + markEnv(a)[1];
  const auto byComm = [](const std::string& name) { return [name](pid_t pid) { return comm(pid) == name; }; };
  // An exec names the program before it lays out the new environment: the
  // shape is settled once that environment reads too.
  const auto execDone = [](const std::string& name) {
    return [name](pid_t pid) {
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
      char first = 0;
      return comm(pid) == name && environ.get(first) && first != '\0';
    };
  };
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::function<bool(pid_t)> settled;
    Want want;
  };
  const Case cases[] = {
      {"plain", {"/bin/sleep", "600"}, markEnv(a), byComm("sleep"), Want::Found},
      {"3 MiB environment, marks last",
       {kPython, "-c", largeEnvironment()},
       {"QS_MARKS=" + joined},
       execDone("sleep"),
       Want::Found},
      // Readable by root whatever it says of itself.
      {"not dumpable",
       {kPython, "-c", nonDumpable()},
       markEnv(a),
       byComm("qsready"),
       ::geteuid() == 0 ? Want::Found : Want::Absent},
      {"leading thread ended",
       {kPython, "-c", leaderExits()},
       markEnv(a),
       [](pid_t pid) { return leaderState(pid) == 'Z'; },
       Want::Found},
      {"the execution's mark alone", {"/bin/sleep", "600"}, onlyExecution, byComm("sleep"), Want::Absent},
      {"another worktree", {"/bin/sleep", "600"}, otherWorktree, byComm("sleep"), Want::Absent},
      // What rewrote its marks carries none: the finder cannot tell it.
      {"marks overwritten in place", {kPython, "-c", overwriteMarks()}, markEnv(a), byComm("qsready"), Want::Absent},
      // The same for what dropped its environment on the way: nothing marks it.
      {"env -i", {"/usr/bin/env", "-i", "/bin/sleep", "600"}, markEnv(a), byComm("sleep"), Want::Absent},
      {"another user's",
       {kPython, "-c", asUser(testkit::otherUid(), "os.execv('/bin/sleep', ['sleep', '600'])\n")},
       markEnv(a),
       byComm("sleep"),
       Want::Absent},
  };
  testkit::BackgroundProcess other({"/bin/sleep", "600"}, markEnv(b));
  for (const auto& c : cases) {
    std::optional<testkit::BackgroundProcess> process;
    process.emplace(c.argv, c.env);
    const pid_t pid = process->pid();
    ASSERT_TRUE(testkit::eventually([&] { return c.settled(pid); })) << c.name;
    const base::RunMarks runs[] = {a, b};
    const auto found = base::findRunProcesses(runs);
    EXPECT_EQ(foundFor(found, a), c.want == Want::Found ? std::vector<pid_t>{pid} : std::vector<pid_t>{}) << c.name;
    EXPECT_EQ(foundFor(found, b), std::vector<pid_t>{other.pid()}) << c.name;
    EXPECT_FALSE(holdsPid(found.unreadable, pid)) << c.name;
    // Once ended (killed and reaped), it is not found.
    process.reset();
    EXPECT_EQ(foundFor(base::findRunProcesses(runs), a), std::vector<pid_t>{}) << c.name;
  }
}

// A process found is held by a pidfd and named by its start time, so a
// signal reaches it and nothing that takes its number later.
TEST(RunProcesses, AFoundProcessIsSignalledUntilItEnds) {
  const auto a = marks("signal");
  std::optional<testkit::BackgroundProcess> process;
  process.emplace(std::vector<std::string>{"/bin/sleep", "600"}, markEnv(a));
  const pid_t pid = process->pid();
  ASSERT_TRUE(testkit::eventually([&] { return comm(pid) == "sleep"; }));
  const base::RunMarks runs[] = {a};
  auto found = base::findRunProcesses(runs);
  ASSERT_EQ(foundFor(found, a), std::vector<pid_t>{pid});
  const base::RunProcess& p = found.byExecution.at(a.execution).front();
  EXPECT_EQ(p.started, base::readProcStat(pid)->started);
  EXPECT_FALSE(base::runProcessEnded(p));
  EXPECT_TRUE(base::signalRunProcess(p, SIGKILL));
  EXPECT_TRUE(testkit::eventually([&] { return base::runProcessEnded(p); }));
  process.reset();
  EXPECT_FALSE(base::signalRunProcess(p, 0));
  // Without its pidfd, the start time stands in for it.
  const base::RunProcess numbered{::getpid(), p.started + 1, {}};
  EXPECT_FALSE(base::signalRunProcess(numbered, 0));
  EXPECT_TRUE(base::runProcessEnded(numbered));
}

// The result of findRunProcesses run as uid: the pids found for run and the
// pids unreadable, said over a pipe by a child that took on uid.
struct SeenAs {
  std::vector<pid_t> found;
  std::vector<pid_t> unreadable;
  // The unreadable ones setAsideKnownUnreadable keeps: they hold a row back.
  std::vector<pid_t> holding;
};
SeenAs findAs(uid_t uid, const base::RunMarks& run) {
  int pipe[2];
  EXPECT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const base::RunMarks runs[] = {run};
    auto found = base::findRunProcesses(runs);
    std::string said;
    for (pid_t pid : foundFor(found, run)) said += "f" + std::to_string(pid) + " ";
    for (pid_t pid : pidsOf(found.unreadable)) said += "u" + std::to_string(pid) + " ";
    auto holding = std::move(found.unreadable);
    base::setAsideKnownUnreadable(holding, runs);
    for (pid_t pid : pidsOf(holding)) said += "h" + std::to_string(pid) + " ";
    (void)!::write(pipe[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  SeenAs seen;
  for (size_t at = 0; at < said.size();) {
    const size_t end = said.find(' ', at);
    const pid_t pid = std::stoi(said.substr(at + 1, end - at - 1));
    (said[at] == 'f' ? seen.found : said[at] == 'u' ? seen.unreadable : seen.holding).push_back(pid);
    at = end + 1;
  }
  return seen;
}

// For a runner that is not root, a process of its own user that made itself
// not dumpable cannot be read: it is listed as such, never passed by, while
// its readable neighbour is found and other users' are not looked at.
TEST(RunProcesses, AnUnreadableProcessOfTheSameUserIsListedApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "takes on another uid";
  const uid_t uid = testkit::otherUid();
  const auto a = marks("unreadable");
  testkit::BackgroundProcess readable({kPython, "-c", asUser(uid, "os.execv('/bin/sleep', ['sleep', '600'])\n")},
                                      markEnv(a));
  testkit::BackgroundProcess hidden({kPython, "-c", asUser(uid, nonDumpable())}, markEnv(a));
  testkit::BackgroundProcess rootsHidden({kPython, "-c", nonDumpable()}, markEnv(a));
  ASSERT_TRUE(testkit::eventually([&] {
    return comm(readable.pid()) == "sleep" && comm(hidden.pid()) == "qsready" && comm(rootsHidden.pid()) == "qsready";
  }));
  const SeenAs seen = findAs(uid, a);
  EXPECT_EQ(seen.found, std::vector<pid_t>{readable.pid()});
  EXPECT_TRUE(std::ranges::find(seen.unreadable, hidden.pid()) != seen.unreadable.end());
  EXPECT_TRUE(std::ranges::find(seen.unreadable, rootsHidden.pid()) == seen.unreadable.end());
}

// Only the program a process runs tells a serve from a lookalike, and an
// operator's byte-identical second install runs this program too.
TEST(RunProcesses, AByteIdenticalCopyOfThisProgramRunsThisProgram) {
  testkit::TempDir dir;
  const std::string same = dir.join("same");
  const std::string changed = dir.join("changed");
  std::filesystem::copy_file("/proc/self/exe", same);
  std::filesystem::copy_file("/proc/self/exe", changed);
  {
    std::fstream last(changed, std::ios::in | std::ios::out | std::ios::binary);
    last.seekg(-1, std::ios::end);
    const char byte = static_cast<char>(last.get() ^ 1);
    last.seekp(-1, std::ios::end);
    last.put(byte);
  }
  for (const std::string& copy : {same, changed}) std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    bool thisProgram;
  };
  const Case cases[] = {{same, true}, {changed, false}, {"/usr/bin/sleep", false}};
  for (const auto& c : cases) {
    // A test program that runs no test over and over, held once its output
    // pipe is full; sleep just sleeps.
    const std::vector<std::string> argv =
        c.program == "/usr/bin/sleep" ? std::vector<std::string>{c.program, "600"}
                                  : std::vector<std::string>{c.program, "--gtest_filter=None.None", "--gtest_repeat=-1"};
    testkit::BackgroundProcess running(argv, {});
    ASSERT_TRUE(testkit::eventually([&] {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe", ec) == c.program;
    })) << c.program;
    EXPECT_EQ(base::runsThisProgram(running.pid()), c.thisProgram) << c.program;
    // Asked again, the kept answer.
    EXPECT_EQ(base::runsThisProgram(running.pid()), c.thisProgram) << c.program;
  }
  EXPECT_TRUE(base::runsThisProgram(::getpid()));
}

// An unreadable process under another live serve of this program (its
// reaper) holds nothing back; under a serve the run itself started, with
// the run's environment, it is the run's and holds the row back.
TEST(RunProcesses, AnUnreadableProcessUnderAServeTheRunStartedHoldsTheRowBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "takes on another uid";
  const uid_t uid = testkit::otherUid();
  const auto a = marks("serve");
  std::error_code ec;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  for (const bool runsEnvironment : {true, false}) {
    SCOPED_TRACE(runsEnvironment ? "the serve carries the run's marks" : "the serve carries none");
    // This test program as a serve (it runs no test over and over, held once
    // its output pipe is full), with a non-dumpable child.
    const std::string body = "import ctypes, os, time\n"
                             "if os.fork() == 0:\n"
                             "    ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"
                             "    ctypes.CDLL(None).prctl(15, b'qsready', 0, 0, 0)\n"
                             "    time.sleep(600)\n"
                             "os.execve('" + program + "', ['" + program +
                             "', '--gtest_filter=None.None', '--gtest_repeat=-1', 'runner', 'serve'], " +
                             (runsEnvironment ? "dict(os.environ)" : "{}") + ")\n";
    testkit::BackgroundProcess serve({kPython, "-c", asUser(uid, body)}, markEnv(a));
    pid_t child = 0;
    ASSERT_TRUE(testkit::eventually([&] {
      const std::string children = testkit::readFile("/proc/" + std::to_string(serve.pid()) + "/task/" +
                                                     std::to_string(serve.pid()) + "/children");
      child = children.empty() ? 0 : std::stoi(children);
      return child > 0 && comm(child) == "qsready" &&
             std::filesystem::read_symlink("/proc/" + std::to_string(serve.pid()) + "/exe", ec).string() == program;
    }));
    const SeenAs seen = findAs(uid, a);
    EXPECT_TRUE(std::ranges::find(seen.unreadable, child) != seen.unreadable.end());
    EXPECT_EQ(std::ranges::find(seen.holding, child) != seen.holding.end(), runsEnvironment);
    ::kill(child, SIGKILL);
  }
}

}  // namespace
