// The real quarnel-reaper over real shells: a daemon that leaves the
// command's session, ignores the polite signals and keeps appending to a
// file ends with the run on every way out (the command's end, a stop, the
// death of the reaper's parent), also where the reaper's list of children
// in /proc cannot be read; and the reaper says how the run ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/subreaper.h"
#include "testkit/confine.h"
#include "testkit/fork_storm.h"
#include "testkit/other_uid.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

constexpr const char* kReaper = QS_REAPER_PATH;

// Starts argv in the directory of out with its output appended to out, and
// free to dump a core there; with killedWithParent, the process gets
// SIGKILL when this one dies; with childSignalIgnored, it starts with
// SIGCHLD ignored.
pid_t start(const std::vector<std::string>& argv, const std::string& out, bool killedWithParent = false,
            bool childSignalIgnored = false) {
  const std::string dir = std::filesystem::path(out).parent_path().string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (childSignalIgnored) ::signal(SIGCHLD, SIG_IGN);
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(94);
  core.rlim_cur = core.rlim_max;
  ::setrlimit(RLIMIT_CORE, &core);
  if (killedWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(95);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(96);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(98);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "status " + std::to_string(status);
}

class Reaper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writable by the unprivileged cases' user too.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0777), 0);
  }

  // A command that starts the daemon (token in its command line, appending
  // to log), waits until it wrote, then does end.
  std::vector<std::string> command(const std::string& token, const std::string& end) const {
    const std::string log = dir_.join(token + ".log");
    return {"/bin/sh", "-c",
            "(setsid /bin/sh -c 'trap \"\" TERM HUP INT; while :; do echo x >> " + log + "; sleep 0.02; done' " +
                token + " &); until [ -s " + log + " ]; do sleep 0.01; done; " + end};
  }
  std::string ready(const std::string& token) const { return dir_.join(token + ".ready"); }
  std::string token(const std::string& name) { return "qs-reaped-" + std::to_string(::getpid()) + "-" + name; }

  // After the run: no process of it is left, and its file no longer grows.
  void expectNothingLeft(const std::string& token, const std::string& name) {
    EXPECT_TRUE(testkit::eventually([&] { return testkit::processesWithCommandLine(token).empty(); }))
        << name << ": " << testkit::processesWithCommandLine(token).size() << " processes left";
    const auto size = std::filesystem::file_size(dir_.join(token + ".log"));
    ::usleep(100000);
    EXPECT_EQ(std::filesystem::file_size(dir_.join(token + ".log")), size) << name << ": the log still grows";
  }

  testkit::TempDir dir_;
};

// Each way a run ends, as root and as another user: the status the reaper
// ends with, and nothing of the run left.
TEST_F(Reaper, NothingOutlivesTheRunOnAnyWayOut) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string end;     // what the command does once the daemon runs
    int stop;            // the signal sent to the reaper once ready exists, or 0
    std::string status;  // how the reaper ended
  };
  const std::string touchReady = "touch \"$READY\"; ";
  const std::vector<Case> cases = {
      {"exit", {}, "exit 3", 0, "exit 3"},
      {"signal", {}, "kill -USR1 $$", 0, "signal " + std::to_string(SIGUSR1)},
      // The reaper's descriptor limit lowered to nothing (which only a run
      // without a sandbox can do): what it reads was opened beforehand.
      {"descriptor limit lowered", {}, "prlimit --pid $PPID --nofile=0:0 && exit 5", 0, "exit 5"},
      // A stop ends everything at once; the reaper ends as the stop signal would have.
      {"stop", {}, touchReady + "exec sleep 600", SIGTERM, "signal " + std::to_string(SIGTERM)},
      {"interrupt", {}, touchReady + "exec sleep 600", SIGINT, "signal " + std::to_string(SIGINT)},
      {"hangup", {}, touchReady + "exec sleep 600", SIGHUP, "signal " + std::to_string(SIGHUP)},
      // A stop by a signal that dumps a core: the reaper ends by it, but
      // leaves no core of its own (the run may write one; the test lets it).
      {"quit", {}, touchReady + "exec sleep 600", SIGQUIT, "signal " + std::to_string(SIGQUIT)},
      // With a grace the command's group gets SIGTERM first: a command that
      // ends within it gives its own status, one that ignores it the stop's.
      {"stop within grace",
       {"--grace", "30000"},
       "trap 'exit 7' TERM; " + touchReady + "while :; do sleep 0.05; done",
       SIGTERM,
       "exit 7"},
      // The largest grace is saturated, not wrapped into none.
      {"stop within the largest grace",
       {"--grace", "9223372036854775807"},
       "trap 'exit 7' TERM; " + touchReady + "while :; do sleep 0.05; done",
       SIGTERM,
       "exit 7"},
      {"stop past grace",
       {"--grace", "200"},
       "trap '' TERM; " + touchReady + "exec sleep 600",
       SIGTERM,
       "signal " + std::to_string(SIGTERM)},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::getuid() != 0) continue;
    for (const Case& c : cases) {
      const std::string name = c.name + (nobody ? " (nobody)" : "");
      const std::string tok = token(std::to_string(&c - cases.data()) + (nobody ? "-nobody" : ""));
      std::vector<std::string> argv;
      if (nobody)
        argv = {"/usr/bin/setpriv", "--reuid=" + testkit::otherUidText(), "--regid=" + testkit::otherUidText(),
                "--clear-groups"};
      argv.push_back(kReaper);
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back("--");
      const auto cmd = command(tok, "READY=" + ready(tok) + "; " + c.end);
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      const pid_t pid = start(argv, dir_.join(tok + ".out"));
      if (c.stop != 0) {
        ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(ready(tok)); })) << name;
        ::kill(pid, c.stop);
      }
      EXPECT_EQ(describe(waitFor(pid)), c.status) << name << ": " << testkit::readFile(dir_.join(tok + ".out"));
      // The reaper returns only once every process of the run is gone.
      EXPECT_EQ(testkit::processesWithCommandLine(tok), std::vector<pid_t>{}) << name;
      expectNothingLeft(tok, name);
    }
  }
}

// The reaper's parent (the runner) killed outright: its parent-death
// signal is a stop, and the run ends with it.
TEST_F(Reaper, TheParentsDeathEndsTheRun) {
  const std::string tok = token("orphaned");
  std::vector<std::string> argv = {kReaper, "--"};
  const auto cmd = command(tok, "touch " + ready(tok) + "; exec sleep 600");
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  const std::string out = dir_.join(tok + ".out");
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    start(argv, out, true);
    for (;;) ::pause();
  }
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(ready(tok)); }));
  ASSERT_FALSE(testkit::processesWithCommandLine(tok).empty());
  ::kill(runner, SIGKILL);
  waitFor(runner);
  // The reaper itself among them: its command line holds the token too.
  expectNothingLeft(tok, "parent killed");
}

// The reaper itself killed outright: the command it started dies with it
// (its parent-death signal), in a session of its own though it is.
TEST_F(Reaper, TheReapersOwnDeathEndsItsCommand) {
  const std::string tok = token("reaper-killed");
  const std::vector<std::string> argv = {
      kReaper, "--", "/bin/sh", "-c", "touch " + ready(tok) + "; while :; do sleep 0.05; done", tok};
  const pid_t reaper = start(argv, dir_.join(tok + ".out"));
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(ready(tok)); }));
  ::kill(reaper, SIGKILL);
  waitFor(reaper);
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processesWithCommandLine(tok).empty(); }))
      << "the command outlived its reaper";
  for (pid_t left : testkit::processesWithCommandLine(tok)) ::kill(left, SIGKILL);
}

// The reaper's list of children masked in a mount namespace of its own:
// unreadable (an empty file system over its task directory) or reading
// empty (the null device over the list). It finds its children by their
// parent field instead.
TEST_F(Reaper, AMaskedListOfChildrenStillEndsEveryone) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    std::string name;
    std::string mask;  // run by the shell that then becomes the reaper
  };
  const std::vector<Case> cases = {
      {"unreadable", "mount -t tmpfs none /proc/$$/task"},
      {"reads empty", "mount --bind /dev/null /proc/$$/task/$$/children"},
  };
  for (const Case& c : cases) {
    const std::string tok = token("masked-" + std::to_string(&c - cases.data()));
    std::string line = "exec " + std::string(kReaper) + " --";
    for (const std::string& arg : command(tok, "test ! -s /proc/$PPID/task/$PPID/children && exit 4")) {
      line += " '";
      for (char ch : arg) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      line += "'";
    }
    const pid_t pid =
        start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", c.mask + " && " + line},
              dir_.join(tok + ".out"));
    // Exit 4: the command saw its reaper's list masked.
    EXPECT_EQ(describe(waitFor(pid)), "exit 4") << c.name << ": " << testkit::readFile(dir_.join(tok + ".out"));
    EXPECT_EQ(testkit::processesWithCommandLine(tok), std::vector<pid_t>{}) << c.name;
    expectNothingLeft(tok, c.name);
  }
}

// Started with SIGCHLD ignored (a disposition exec keeps), the reaper still
// waits for its children itself: it ends as the command did, and the
// daemon with it.
TEST_F(Reaper, AnIgnoredChildSignalIsNotInherited) {
  const std::string tok = token("sigchld-ignored");
  std::vector<std::string> argv = {kReaper, "--"};
  const auto cmd = command(tok, "exit 3");
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  const std::string out = dir_.join(tok + ".out");
  const pid_t pid = start(argv, out, false, true);
  ASSERT_GE(pid, 0);
  int status = 0;
  const bool ended = testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitFor(pid);
  }
  ASSERT_TRUE(ended) << "the reaper never saw its command end: " << testkit::readFile(out);
  EXPECT_EQ(describe(status), "exit 3") << testkit::readFile(out);
  expectNothingLeft(tok, "SIGCHLD ignored");
}

// A reaper that cannot run the command says so on its report descriptor
// and with its exit status, and starts nothing.
TEST_F(Reaper, ReportsWhatItStartedOrWhyNot) {
  struct Case {
    std::vector<std::string> args;
    std::string report;  // the report line's start
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"--", "/bin/true"}, "started ", "exit 0"},
      {{"--", dir_.join("missing")}, "exec " + std::to_string(ENOENT), "exit 127"},
      {{"--program", "/bin/sh", "--", "sh", "-c", "exit 9"}, "started ", "exit 9"},
      {{"--"}, "failed no command after --", "exit 125"},
      {{"--grace", "soon", "--", "/bin/true"}, "failed --grace must be a number of milliseconds", "exit 125"},
      {{"--later", "--", "/bin/true"}, "failed unknown option \"--later\"", "exit 125"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The report descriptor is the child's 3.
    std::vector<std::string> argv = {kReaper, "--report-fd", "3"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(98);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(describe(waitFor(pid)), c.status) << c.report;
    EXPECT_TRUE(report.starts_with(c.report) && report.ends_with("\n")) << report;
    // A command that ran is followed by the word that its tree is gone.
    if (c.report == "started ") {
      EXPECT_TRUE(report.ends_with("\nended\n")) << report;
    }
  }
}

// A descendant the reaper may not signal (here: kill refused to the reaper
// by a filter) is named once its bound ran out, on standard error and in
// its last report line, which a caller takes as "not ended".
TEST_F(Reaper, WhatItCannotEndIsNamedInItsLastLine) {
  const std::string tok = token("unsignalled");
  int fds[2];
  // Close-on-exec: only the reaper's descriptor 3 may hold the write end.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string out = dir_.join(tok + ".out");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 3);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (!testkit::refuseSystemCall(SYS_kill, EPERM)) ::_exit(99);
    const std::string script = "(setsid /bin/sh -c 'touch \"$1\"; while :; do sleep 1; done' " + tok + " " +
                               ready(tok) + " >/dev/null 2>&1 &); until [ -e " + ready(tok) + " ]; do sleep 0.01; done";
    ::execl(kReaper, kReaper, "--report-fd", "3", "--", "/bin/sh", "-c", script.c_str(), nullptr);
    ::_exit(98);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(describe(waitFor(pid)), "exit 0") << testkit::readFile(out);
  const std::vector<pid_t> left = testkit::processesWithCommandLine(tok);
  ASSERT_EQ(left.size(), 1u);
  const std::string pids = std::to_string(left.front());
  EXPECT_TRUE(report.ends_with("\nleft " + pids + "\n")) << report;
  EXPECT_EQ(testkit::readFile(out), "quarnel-reaper: processes still there after " +
                                        std::to_string(base::kEndDescendantsBound.count()) +
                                        " ms, left to the caller: " + pids + "\n");
  ::kill(left.front(), SIGKILL);
}

// A fork storm (chains that grow back at the bottom as their tops die, in
// groups of their own, deaf to SIGTERM) ends before the reaper does,
// whether its command exits or the reaper is told to stop.
TEST_F(Reaper, AForkStormEndsBeforeTheReaperExits) {
  for (const std::string end : {"exit", "stop"}) {
    const std::string tok = token("storm-" + end);
    std::vector<std::string> argv = {kReaper, "--"};
    const auto storm =
        testkit::forkStormCommand(QS_FORK_STORM_PATH, tok, 8, 32, 60, ready(tok), end == "exit" ? "exit" : "stay");
    argv.insert(argv.end(), storm.begin(), storm.end());
    const pid_t pid = start(argv, dir_.join(tok + ".out"));
    if (end == "stop") {
      ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(ready(tok)); }, std::chrono::seconds(60)));
      ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(describe(waitFor(pid)), end == "exit" ? "exit 0" : "signal " + std::to_string(SIGTERM))
        << testkit::readFile(dir_.join(tok + ".out"));
    EXPECT_TRUE(std::filesystem::exists(ready(tok))) << end << ": the storm never filled";
    EXPECT_EQ(testkit::processesWithCommandLine(tok), std::vector<pid_t>{}) << end;
    for (pid_t left : testkit::processesWithCommandLine(tok)) ::kill(left, SIGKILL);
  }
}

}  // namespace

// What started the reaper may have left signals ignored (a launcher deaf
// to SIGTERM, say): the command starts with every disposition at its
// default, so a stop reaches it.
TEST(ReaperCommand, StartsWithDefaultDispositions) {
  base::ProcessOptions options;
  options.argv = {"/bin/sh", "-c",
                  std::string("trap '' TERM HUP INT; exec ") + kReaper +
                      " -- /bin/sh -c 'grep SigIgn /proc/self/status'"};
  const auto ran = base::runProcess(base::Context::background(), options);
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  const std::string& out = ran->stdoutData;
  ASSERT_NE(out.find("SigIgn:"), std::string::npos) << out;
  const auto mask = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) EXPECT_EQ(mask & (1ull << (sig - 1)), 0u) << out;
}
