#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/seccomp.h"
#include "base/subreaper.h"
#include "testkit/confine.h"
#include "testkit/fork_storm.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using base::ProcessOptions;
using base::ProcessResult;

ProcessResult run(ProcessOptions options, const base::Context& ctx = base::Context::background()) {
  auto got = base::runProcess(ctx, options);
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : ProcessResult{};
}

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", std::move(script)};
  return options;
}

// The state letter from /proc/<pid>/stat ('R', 'S', 'Z'...), or 0 when gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool processEnded(pid_t pid) {
  for (auto until = base::Clock::now() + 30s; base::Clock::now() < until;) {
    char state = processState(pid);
    if (state == 0 || state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t firstPid(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

// Sets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Process, ExitStatusAndSignalAreValues) {
  struct Case {
    const char* script;
    int exitCode;
    int signal;
    const char* status;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(shell(c.script));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.statusText(), c.status) << c.script;
    EXPECT_FALSE(r.timedOut || r.canceled) << c.script;

    auto checked = base::checkExit(r);
    EXPECT_EQ(checked.has_value(), c.exitCode == 0) << c.script;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), c.status);
      const auto* payload = base::find<base::ExitError>(checked.error());
      ASSERT_TRUE(payload) << c.script;
      EXPECT_EQ(payload->exitCode, c.exitCode);
      EXPECT_EQ(payload->signal, c.signal);
    }
  }
}

// The command runner tells a real CPU-limit kill from an exit status by
// this figure, so the work of a reaped grandchild must count.
TEST(Process, CpuTimeCountsReapedDescendants) {
  ProcessResult busy = run(shell("(i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done); exit 0"));
  EXPECT_EQ(busy.exitCode, 0);
  EXPECT_GT(busy.cpuTime.count(), 0);
}

TEST(Process, SignalTexts) {
  EXPECT_EQ(base::signalText(SIGKILL), "killed");
  EXPECT_EQ(base::signalText(SIGABRT), "aborted");
  EXPECT_EQ(base::signalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(base::signalText(SIGIO), "I/O possible");
  EXPECT_EQ(base::signalText(40), "signal 40");
  ProcessResult dumped;
  dumped.signal = SIGQUIT;
  dumped.coreDumped = true;
  EXPECT_EQ(dumped.statusText(), "signal: quit (core dumped)");
}

TEST(Process, ChildSeesExactlyTheGivenEnvironment) {
  ProcessOptions options;
  options.argv = {"env"};
  options.env = std::vector<std::string>{"A=1", "B=two words", "A=3"};
  // A repeated key keeps its last value, where that value stood.
  EXPECT_EQ(run(options).stdoutData, "B=two words\nA=3\n");

  options.env = std::vector<std::string>{};
  EXPECT_EQ(run(options).stdoutData, "");
}

// A key in this process's session keyring: the child finds it, unless it
// starts with a new session keyring.
TEST(Process, ANewSessionKeyringHoldsNoKeyOfOurs) {
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
  const std::string key = "qs-process-" + std::to_string(::getpid());
  ASSERT_GE(::syscall(SYS_add_key, "user", key.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING), 0);
  ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c",
                  "import ctypes, sys; libc = ctypes.CDLL(None); libc.syscall.restype = ctypes.c_long; "
                  "sys.exit(0 if libc.syscall(" +
                      std::to_string(SYS_keyctl) + ", 10, -3, b'user', b'" + key + "', 0) > 0 else 3)"};
  EXPECT_EQ(run(options).exitCode, 0);
  options.newSessionKeyring = true;
  EXPECT_EQ(run(options).exitCode, 3);
}

TEST(Process, InheritedEnvironmentGetsPwdOfDir) {
  testkit::TempDir tmp;
  ScopedEnv marker("QS_PROCESS_TEST", "inherited");
  ProcessOptions options;
  options.argv = {"env"};
  options.dir = tmp.str();
  std::string out = run(options).stdoutData;
  EXPECT_NE(out.find("\nQS_PROCESS_TEST=inherited\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nPWD=" + tmp.str() + "\n"), std::string::npos) << out;
}

TEST(Process, RunsInTheGivenDirectory) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp.join("hello"), "#!/bin/sh\npwd\necho \"$@\"\n", 0755);
  ProcessOptions options;
  options.argv = {"./hello", "a b", "$HOME"};
  options.dir = tmp.str();
  // A relative program is found from the child's directory.
  EXPECT_EQ(run(options).stdoutData, tmp.str() + "\na b $HOME\n");
}

TEST(Process, StdinDataOrNothing) {
  std::string data(1 << 20, 'a');
  data.back() = '\n';
  ProcessOptions options;
  options.argv = {"cat"};
  options.stdinData = data;
  options.stdoutLimit = 2 << 20;
  EXPECT_EQ(run(options).stdoutData, data);

  options.stdinData.reset();
  EXPECT_EQ(run(options).stdoutData, "");
  options.stdinData = "";
  EXPECT_EQ(run(options).stdoutData, "");

  // A child that never reads its stdin neither blocks us nor kills us.
  options.argv = {"true"};
  options.stdinData = std::string(10 << 20, 'x');
  ProcessResult r = run(options);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, CaptureIsBoundedPerStreamWithoutBlockingTheChild) {
  ProcessOptions options =
      shell("head -c 10000000 /dev/zero; head -c 5000 /dev/zero >&2; echo done >&2");
  options.stdoutLimit = 1024;
  options.stderrLimit = 100;
  ProcessResult r = run(options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutData, std::string(1024, '\0'));
  EXPECT_TRUE(r.stdoutTruncated);
  EXPECT_EQ(r.stderrData, std::string(100, '\0'));
  EXPECT_TRUE(r.stderrTruncated);

  options = shell("printf 0123456789; printf abc >&2");
  options.stdoutLimit = 10;
  r = run(options);
  EXPECT_EQ(r.stdoutData, "0123456789");
  EXPECT_FALSE(r.stdoutTruncated);
  EXPECT_EQ(r.stderrData, "abc");
  EXPECT_FALSE(r.stderrTruncated);
}

TEST(Process, MergesStderrIntoStdout) {
  ProcessOptions options = shell("echo out; echo err >&2; echo out2");
  options.stderrMode = base::StderrMode::MergeIntoStdout;
  ProcessResult r = run(options);
  EXPECT_EQ(r.stdoutData, "out\nerr\nout2\n");
  EXPECT_EQ(r.stderrData, "");
}

TEST(Process, ChildGetsNoStrayDescriptorsNorIgnoredSigpipe) {
  int stray = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 3);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  ProcessResult r = run(shell("ls /proc/$$/fd; yes | head -c 3"));
  signal(SIGPIPE, oldPipe);
  close(stray);
  EXPECT_EQ(r.stdoutData, "0\n1\n2\ny\ny");
  // An inherited SIG_IGN would make yes complain about EPIPE instead of dying.
  EXPECT_EQ(r.stderrData, "");
}

// Run in a death-test child: makes close_range fail with ENOSYS, as on
// Linux before 5.9 (and, with procUnreadable, every directory open fail, as
// without /proc), then exits 0 when a child started so does not see the
// descriptors left open without close-on-exec: one just above those it
// keeps, one far above.
[[noreturn]] void spawnAsOnAnOldKernel(bool procUnreadable, bool underReaper) {
  const auto quit = [](int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(code);
  };
  // A low soft limit keeps the one-by-one closing short.
  struct rlimit limit {};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
  setrlimit(RLIMIT_NOFILE, &limit);
  const int stray = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 200);
  if (stray != 200) quit(2, "no stray descriptor at 200");
  // A second one at the lowest free number, the first the child does not
  // keep once extra files fill the numbers between it and standard error.
  const int low = open("/dev/null", O_RDONLY);
  std::vector<int> extras;
  for (int fd = 3; fd < low; ++fd) extras.push_back(fcntl(low, F_DUPFD_CLOEXEC, 300));
  const auto closeRange = base::seccompErrno(ENOSYS);
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const base::SeccompProgram program =
      procUnreadable ? base::seccompProgram({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
                                             BPF_STMT(BPF_RET | BPF_K, closeRange),
                                             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
                                             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, base::seccompArgumentLow(2)),
                                             BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
                                             BPF_STMT(BPF_RET | BPF_K, base::seccompErrno(ENOENT)), allow})
                     : base::seccompProgram({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
                                             BPF_STMT(BPF_RET | BPF_K, closeRange), allow});
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) quit(2, "no_new_privs refused");
  if (auto installed = base::installSeccomp(program); !installed) quit(2, installed.error().text());
  if (syscall(SYS_close_range, 1000, 1000, 0) == 0 || errno != ENOSYS) quit(2, "close_range still works");
  if (procUnreadable && open("/proc/self/fd", O_RDONLY | O_DIRECTORY) >= 0) quit(2, "/proc/self/fd still opens");
  const std::string low_fd = "/proc/$$/fd/" + std::to_string(low);
  ProcessOptions options = shell("[ -e /proc/$$/fd/200 ] || [ -e " + low_fd + " ] && echo open || echo closed");
  options.extraFiles = extras;
  if (underReaper) options.reaper = QS_REAPER_PATH;
  auto ran = base::runProcess(base::Context::background(), options);
  if (!ran) quit(3, ran.error().text());
  if (ran->stdoutData != "closed\n") quit(4, "the child got " + ran->stdoutData);
  std::_Exit(0);
}

TEST(Process, ChildGetsNoStrayDescriptorsWithoutCloseRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool procUnreadable : {false, true}) {
    for (bool underReaper : {false, true}) {
      // The reaper refuses to start without /proc: it could not find what
      // it must end.
      if (procUnreadable && underReaper) continue;
      EXPECT_EXIT(spawnAsOnAnOldKernel(procUnreadable, underReaper), testing::ExitedWithCode(0), "")
          << "procUnreadable " << procUnreadable << ", underReaper " << underReaper;
    }
  }
}

// A child is found by its parent field though its name holds what looks
// like the fields that follow it: the name ends at the last ')'.
TEST(Process, ChildScanReadsTheParentPastAParenthesisInTheName) {
  testkit::TempDir tmp;
  const std::string named = tmp.join("x) R 1");
  std::filesystem::create_symlink("/bin/sleep", named);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(named.c_str(), named.c_str(), "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string comm = "/proc/" + std::to_string(child) + "/comm";
  EXPECT_TRUE(testkit::eventually([&] { return testkit::readFile(comm) == "x) R 1\n"; }));
  const std::vector<pid_t> found = base::ChildScan().childrenByParent();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(found, std::vector<pid_t>{child});
}

// Under the reaper the program gets its extra file and nothing of the
// reaper's own: not its report descriptor (the one after the extra files),
// nor what it opened of /proc before starting the program.
TEST(Process, AProgramUnderTheReaperGetsOnlyItsOwnDescriptors) {
  int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 3);
  ProcessOptions options = shell("ls /proc/$$/fd; readlink /proc/$$/fd/3");
  options.extraFiles = {extra};
  options.reaper = QS_REAPER_PATH;
  ProcessResult r = run(options);
  close(extra);
  EXPECT_EQ(r.stdoutData, "0\n1\n2\n3\n/dev/null\n") << r.stderrData;
}

// Under the reaper a descendant left holding the output is ended at once,
// so capture is never cut: the reaper says it was held.
TEST(Process, TheReaperSaysWhenADescendantHeldTheOutput) {
  struct Case {
    const char* name;
    std::string script;
    bool held;
  };
  const Case cases[] = {
      {"holding stdout", "sleep 30 & echo $!", true},
      {"holding stderr", "sleep 30 >/dev/null & echo $!", true},
      {"output let go", "sleep 30 >/dev/null 2>&1 & echo $!", false},
      {"no descendant", "echo $$", false},
  };
  for (const auto& c : cases) {
    ProcessOptions options = shell(c.script);
    options.reaper = QS_REAPER_PATH;
    options.waitDelay = 10s;
    ProcessResult r = run(options);
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.stderrData;
    EXPECT_EQ(r.outputHeld, c.held) << c.name;
    EXPECT_FALSE(r.outputCut) << c.name;
    ASSERT_FALSE(r.stdoutData.empty()) << c.name;
    EXPECT_TRUE(processEnded(firstPid(r.stdoutData))) << c.name;
  }
}

TEST(Process, CancellationKillsTheWholeGroup) {
  testkit::TempDir tmp;
  const std::string pidFile = tmp.join("pid");
  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancels once the group has its second member; only the cancel can end
  // the hour's sleep.
  std::thread canceller([&] {
    while (!base::fileExists(pidFile) || testkit::readFile(pidFile).empty()) std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  ProcessResult r = run(shell("sleep 3600 & echo $! > " + pidFile + "; wait"), ctx);
  canceller.join();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(processEnded(firstPid(testkit::readFile(pidFile))));

  auto checked = base::checkExit(r);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "signal: killed");
  EXPECT_TRUE(base::is(checked.error(), base::canceled()));
}

// A parent killed outright (kill -9 leaves it no chance to clean up) takes
// its child along.
TEST(Process, ChildDiesWithItsParent) {
  testkit::TempDir tmp;
  const std::string pidFile = tmp.join("pid");
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    (void)base::runProcess(base::Context::background(), shell("echo $$ > " + pidFile + ".tmp; mv " + pidFile +
                                                              ".tmp " + pidFile + "; exec sleep 600"));
    ::_exit(0);
  }
  // Until the child is up, or the parent ended without starting it.
  while (!base::fileExists(pidFile) && processState(parent) != 'Z') std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(base::fileExists(pidFile));
  const pid_t child = firstPid(testkit::readFile(pidFile));
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(processEnded(child)) << "the child outlived its parent";
}

// A daemon in a session of its own that ignores the polite signals leaves
// the child's process group; under a reaper it ends with the child all the
// same: when the child exits, when the context ends, or when the parent is
// killed outright. The child's status comes through the reaper unchanged;
// a run the context ended ends as the reaper's stop signal would.
TEST(Process, AReaperReachesADaemonInANewSession) {
  struct Case {
    std::string name;
    std::string end;  // what the script does once the daemon runs
    std::string how;  // "returns", "cancel" or "parent-killed"
  };
  const std::vector<Case> cases = {
      {"exit", "exit 3", "returns"},
      {"signal", "kill -USR1 $$", "returns"},
      {"cancel", "exec sleep 600", "cancel"},
      {"parent killed", "exec sleep 600", "parent-killed"},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    const std::string pidFile = tmp.join("daemon");
    ProcessOptions options = shell("(setsid /bin/sh -c 'trap \"\" TERM HUP INT; echo $$ > " + pidFile + ".tmp; mv " +
                                   pidFile + ".tmp " + pidFile + "; exec sleep 600' >/dev/null 2>&1 &); until [ -s " +
                                   pidFile + " ]; do sleep 0.01; done; " + c.end);
    options.reaper = QS_REAPER_PATH;
    const auto daemon = [&] { return firstPid(testkit::readFile(pidFile)); };
    if (c.how == "returns") {
      ProcessResult r = run(options);
      EXPECT_EQ(r.statusText(), c.name == "exit" ? "exit status 3" : "signal: user defined signal 1") << c.name;
      EXPECT_EQ(processState(daemon()), 0) << c.name << ": the daemon outlived the call";
      EXPECT_EQ(r.descendantsLeft, std::nullopt) << c.name;
    } else if (c.how == "cancel") {
      auto ctx = base::Context::withCancel(base::Context::background());
      std::thread canceller([&] {
        while (!base::fileExists(pidFile)) std::this_thread::sleep_for(10ms);
        ctx.cancel();
      });
      ProcessResult r = run(options, ctx);
      canceller.join();
      EXPECT_TRUE(r.canceled) << c.name;
      EXPECT_EQ(r.statusText(), "signal: terminated") << c.name;
      EXPECT_EQ(processState(daemon()), 0) << c.name << ": the daemon outlived the call";
      EXPECT_EQ(r.descendantsLeft, std::nullopt) << c.name;
    } else {
      const pid_t parent = ::fork();
      ASSERT_GE(parent, 0);
      if (parent == 0) {
        (void)base::runProcess(base::Context::background(), options);
        ::_exit(0);
      }
      while (!base::fileExists(pidFile) && processState(parent) != 'Z') std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(base::fileExists(pidFile)) << c.name;
      ASSERT_EQ(::kill(parent, SIGKILL), 0);
      int status;
      ASSERT_EQ(::waitpid(parent, &status, 0), parent);
      EXPECT_TRUE(processEnded(daemon())) << c.name << ": the daemon outlived the parent";
    }
  }
}

TEST(Process, DeadlineEndsTheChild) {
  auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
  ProcessOptions options;
  options.argv = {"sleep", "3600"};
  ProcessResult r = run(options, ctx);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(base::is(base::checkExit(r).error(), base::deadlineExceeded()));
}

TEST(Process, TermGraceBeforeKill) {
  struct Case {
    const char* name;
    const char* script;  // touches $1 once its trap is set
    std::chrono::milliseconds grace;
    int exitCode;
    int signal;  // under a reaper, which ends as its stop signal would
    int reaperSignal;
    const char* out;
  } cases[] = {
      // Output written while shutting down is still captured. The grace
      // outlasts a slow trap; only the one that ignores the signal meets it.
      {"obeys", "trap 'echo bye; exit 7' TERM; echo up; : > \"$1\"; while :; do sleep 0.05; done", 30s, 7, 0, 0,
       "up\nbye\n"},
      {"ignores", "trap '' TERM; echo up; : > \"$1\"; sleep 3600", 500ms, -1, SIGKILL, SIGTERM, "up\n"},
  };
  for (const bool reaper : {false, true})
    for (const auto& c : cases) {
      testkit::TempDir tmp;
      const std::string ready = tmp.join("ready");
      // Cancels once the trap is set: a signal before it would end the shell
      // at once, whatever the grace.
      auto ctx = base::Context::withCancel(base::Context::background());
      std::thread canceller([&] {
        // Bounded, so a script that never gets there fails the test instead
        // of holding it.
        for (auto until = base::Clock::now() + 60s; !base::fileExists(ready) && base::Clock::now() < until;) {
          std::this_thread::sleep_for(10ms);
        }
        ctx.cancel();
      });
      ProcessOptions options = shell(c.script);
      options.argv.insert(options.argv.end(), {"sh", ready});
      options.termGrace = c.grace;
      if (reaper) options.reaper = QS_REAPER_PATH;
      ProcessResult r = run(options, ctx);
      canceller.join();
      EXPECT_TRUE(r.canceled) << c.name << reaper;
      EXPECT_EQ(r.exitCode, c.exitCode) << c.name << reaper;
      EXPECT_EQ(r.signal, reaper ? c.reaperSignal : c.signal) << c.name << reaper;
      EXPECT_EQ(r.stdoutData, c.out) << c.name << reaper;
    }
}

TEST(Process, WaitDelayBoundsADescendantHoldingStdout) {
  ProcessOptions options = shell("sleep 3600 & echo $!");
  options.waitDelay = 200ms;
  ProcessResult r = run(options);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.stdoutData.empty());
  pid_t grandchild = firstPid(r.stdoutData);
  // The delay only stops waiting for the pipe; it ends nobody.
  char state = processState(grandchild);
  EXPECT_TRUE(state != 0 && state != 'Z') << state;
  kill(grandchild, SIGKILL);
}

TEST(Process, ACutCaptureIsReportedAndCanEndTheGroup) {
  for (bool killGroup : {false, true}) {
    ProcessOptions options = shell("sleep 30 & echo $!");
    options.waitDelay = 200ms;
    options.killGroupWhenCut = killGroup;
    ProcessResult r = run(options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.outputCut);
    ASSERT_FALSE(r.stdoutData.empty());
    const pid_t grandchild = firstPid(r.stdoutData);
    if (killGroup) {
      EXPECT_TRUE(processEnded(grandchild));
    } else {
      kill(grandchild, SIGKILL);
    }
  }
  ProcessOptions quiet = shell("echo done");
  quiet.waitDelay = 200ms;
  EXPECT_FALSE(run(quiet).outputCut);
}

TEST(Process, ContextEndStopsCaptureAfterTheChildExited) {
  // No wait delay: the exited child is a success, its group is ended.
  // The descendant holds stdout for an hour: returning at all shows the
  // context's end stopped the capture.
  testkit::TempDir tmp;
  const std::string pidFile = tmp.join("pid");
  // Cancels once the shell has exited, which a loaded machine may take a
  // while to get to.
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    const auto until = base::Clock::now() + 60s;
    while (!base::fileExists(pidFile) && base::Clock::now() < until) std::this_thread::sleep_for(10ms);
    const pid_t shellPid = base::fileExists(pidFile) ? firstPid(testkit::readFile(pidFile)) : 0;
    while (shellPid > 0 && processState(shellPid) != 0 && processState(shellPid) != 'Z' && base::Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ctx.cancel();
  });
  ProcessResult r =
      run(shell("echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; sleep 3600 & echo $!"), ctx);
  canceller.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.canceled);
  ASSERT_FALSE(r.stdoutData.empty());
  EXPECT_TRUE(processEnded(firstPid(r.stdoutData)));
}

// The reaper is its own program, started with exec (a fork of this process
// would keep a copy of every page it rewrites), in a process group of its
// own; the program leads a new session, so that a signal to the run's group
// never reaches the reaper.
TEST(Process, TheReaperIsAProgramOutsideTheRunsGroupAndSession) {
  ProcessOptions options = shell(
      "readlink /proc/$PPID/exe; echo $PPID $(cut -d' ' -f5,6 /proc/$PPID/stat); echo $$ $(cut -d' ' -f5,6 "
      "/proc/$$/stat)");
  options.reaper = QS_REAPER_PATH;
  ProcessResult r = run(options);
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  std::istringstream lines(r.stdoutData);
  std::string exe;
  pid_t reaper = 0, reaperGroup = 0, reaperSession = 0, command = 0, commandGroup = 0, commandSession = 0;
  lines >> exe >> reaper >> reaperGroup >> reaperSession >> command >> commandGroup >> commandSession;
  EXPECT_EQ(exe, std::filesystem::canonical(QS_REAPER_PATH).string());
  EXPECT_EQ(reaperGroup, reaper);
  EXPECT_EQ(commandGroup, command);
  EXPECT_EQ(commandSession, command);
  EXPECT_NE(reaperSession, commandSession);

  // A reaper that is not there: nothing starts, and the error names it.
  options.reaper = "/nonexistent/quarnel-reaper";
  auto missing = base::runProcess(base::Context::background(), options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/quarnel-reaper: no such file or directory");
}

// A reaper that does not end when told to stop (a stand-in that ignores
// SIGTERM and says it started a program in a session of its own): after
// the grace and the reaper's bound, the program's group and then the
// reaper get SIGKILL, and the call returns. The program ignores SIGTERM
// too and keeps the token in its command line, so only that SIGKILL to its
// group, which the stand-in does not pass on, ends it.
TEST(Process, AReaperThatDoesNotStopIsKilledAfterItsBound) {
  testkit::TempDir tmp;
  const std::string token = "qs-stuck-command-" + std::to_string(::getpid());
  // "--report-fd N ...": the report goes to descriptor N.
  // It ends by SIGKILL alone: the end of its program does not end it (as
  // a shell's wait would), and SIGTERM stays ignored across the exec.
  testkit::writeFile(tmp.join("stuck-reaper"),
                     "#!/bin/sh\ntrap '' TERM\nsetsid /bin/sh -c 'while :; do sleep 0.05; done' " + token +
                         " &\neval \"echo started $! >&$2\"\nexec sleep 600\n",
                     0755);
  ProcessOptions options;
  options.argv = {"true"};
  options.reaper = tmp.join("stuck-reaper");
  options.termGrace = 100ms;
  auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  ProcessResult r = run(options, ctx);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processesWithCommandLine(token).empty(); }));
}

// Leaving the call before the child is reaped (here a sink that throws)
// still ends the run: destroying the child asks its reaper to stop, and the
// reaper ends every process of the run, a daemon in a session of its own
// that ignores the polite signals included, before the call is left.
TEST(Process, LeavingEarlyAsksTheReaperToEndTheRun) {
  testkit::TempDir tmp;
  const std::string pidFile = tmp.join("daemon");
  ProcessOptions options = shell("(setsid /bin/sh -c 'trap \"\" TERM HUP INT; echo $$ > " + pidFile + ".tmp; mv " +
                                 pidFile + ".tmp " + pidFile + "; exec sleep 600' >/dev/null 2>&1 &); until [ -s " +
                                 pidFile + " ]; do sleep 0.01; done; echo up; exec sleep 600");
  options.reaper = QS_REAPER_PATH;
  options.outputSink = [](int, std::string_view) { throw std::runtime_error("the sink gave up"); };
  EXPECT_THROW((void)base::runProcess(base::Context::background(), options), std::runtime_error);
  const pid_t daemon = firstPid(testkit::readFile(pidFile));
  EXPECT_EQ(processState(daemon), 0) << "the daemon outlived the call";
  if (processState(daemon) != 0) ::kill(daemon, SIGKILL);
}

// What a caller takes as the reaper's last word, from stand-in reapers
// that say "started" and then each tail: only a line the reaper itself
// sent counts (another process's is counted and ignored), and a reaper
// killed by a signal it did not announce confirms nothing, whatever it
// said before.
TEST(Process, OnlyTheReapersOwnLastWordConfirmsTheRun) {
  const struct {
    const char* name;
    const char* tail;
    bool confirmed;
    int strangers;
  } cases[] = {
      {"its own ended", "eval \"echo ended >&$fd\"", true, 0},
      {"ended from another process", "eval \"/bin/sh -c 'echo ended' >&$fd\"", false, 1},
      {"ended, then killed", "eval \"echo ended >&$fd\"; kill -9 $$", false, 0},
      {"ended as it announced", "eval \"echo signal 9 >&$fd\"; eval \"echo ended >&$fd\"; kill -9 $$", true, 0},
      {"announced, killed by another", "eval \"echo signal 15 >&$fd\"; eval \"echo ended >&$fd\"; kill -9 $$", false,
       0},
  };
  testkit::TempDir bin;
  for (const auto& c : cases) {
    const std::string reaper = bin.join("reaper-" + std::to_string(&c - cases));
    testkit::writeFile(
        reaper,
        "#!/bin/sh\nwhile [ \"$1\" != -- ]; do\n  [ \"$1\" = --report-fd ] && fd=$2\n  shift\ndone\nshift\n"
        "\"$@\" & pid=$!\neval \"echo started $pid >&$fd\"\nwait $pid\n" +
            std::string(c.tail) + "\nexit 0\n",
        0755);
    ProcessOptions options;
    options.argv = {"true"};
    options.reaper = reaper;
    const ProcessResult r = run(options);
    EXPECT_EQ(r.descendantsLeft.has_value(), !c.confirmed) << c.name << ": " << r.descendantsLeft.value_or("");
    EXPECT_EQ(r.reportStrangers, c.strangers) << c.name;
  }
}

// A run under the real reaper on a thread of its own, whose program says
// the reaper's pid (its parent) and then waits for release().
class ReaperRun {
 public:
  ReaperRun() {
    const std::string said = dir_.join("reaper");
    ProcessOptions options = shell("echo $PPID > " + said + ".tmp; mv " + said + ".tmp " + said + "; until [ -e " +
                                   dir_.join("release") + " ]; do sleep 0.01; done");
    options.reaper = QS_REAPER_PATH;
    thread_ = std::thread([this, options] { result_ = base::runProcess(base::Context::background(), options); });
  }
  ~ReaperRun() {
    release();
    if (thread_.joinable()) thread_.join();
  }

  pid_t reaper() {
    const std::string said = dir_.join("reaper");
    if (!testkit::eventually([&] { return std::filesystem::exists(said); })) return 0;
    return firstPid(testkit::readFile(said));
  }
  // The descriptor its command line names for the report.
  int reportFd() {
    std::ifstream in("/proc/" + std::to_string(reaper()) + "/cmdline");
    for (std::string arg; std::getline(in, arg, '\0');) {
      if (arg == "--report-fd" && std::getline(in, arg, '\0')) return std::stoi(arg);
    }
    return -1;
  }
  void release() { testkit::writeFile(dir_.join("release"), ""); }
  ProcessResult finish() {
    thread_.join();
    EXPECT_TRUE(result_.has_value() && *result_) << (result_ && !*result_ ? result_->error().text() : "");
    return result_ && *result_ ? **result_ : ProcessResult{};
  }

 private:
  testkit::TempDir dir_;
  std::thread thread_;
  std::optional<base::Result<ProcessResult>> result_;
};

// A copy of descriptor fd of process pid, as a tracer may take it; -1 with
// errno set when refused.
int takeDescriptor(pid_t pid, int fd) {
  const base::UniqueFd process(base::openPidfd(pid));
  if (!process) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0));
}

// An agent that got hold of the reaper's report channel (here root, which
// may take any descriptor) writes "ended" and kills the reaper, as if the
// run's tree had been emptied: the run stays unconfirmed, and the stranger
// is counted.
TEST(Process, AForgedEndOnTheReapersChannelConfirmsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "taking another process's descriptor needs root";
  ReaperRun run;
  const pid_t reaper = run.reaper();
  ASSERT_GT(reaper, 0);
  const base::UniqueFd channel(takeDescriptor(reaper, run.reportFd()));
  ASSERT_TRUE(channel) << base::errnoText(errno);
  ASSERT_EQ(::send(channel.get(), "ended\n", 6, MSG_NOSIGNAL), 6) << base::errnoText(errno);
  ASSERT_EQ(::kill(reaper, SIGKILL), 0);
  const ProcessResult r = run.finish();
  EXPECT_TRUE(r.descendantsLeft.has_value());
  EXPECT_EQ(r.reportStrangers, 1);
}

// The reaper runs as the runner's user, as the agent does: a process of
// that user may not take its descriptors (it made itself non-dumpable).
TEST(Process, TheReapersDescriptorsAreOutOfItsUsersReach) {
  if (::getuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!testkit::becomeOtherUserWithoutNamespaces()) ::_exit(90);
    int code;
    {
      ReaperRun run;
      const pid_t reaper = run.reaper();
      const int taken = reaper > 0 ? takeDescriptor(reaper, run.reportFd()) : -2;
      code = taken >= 0 ? 91 : taken == -2 ? 92 : errno == EPERM ? 0 : 93;
      run.release();
      if (run.finish().descendantsLeft) code = 94;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // 91: taken; 92: no reaper seen; 93: refused otherwise; 94: unconfirmed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A wide tree (a fork storm of QS_WIDE_TREE processes, which storms the
// machine: it runs only when asked) ends within the reaper's bound once
// the run is stopped: the reaper ends as the stop's signal would, never by
// its caller's SIGKILL, and what it names as left is still running, not
// left stopped.
TEST(Process, AWideTreeEndsWithinTheReapersBound) {
  const char* wanted = std::getenv("QS_WIDE_TREE");
  if (wanted == nullptr) GTEST_SKIP() << "QS_WIDE_TREE=<processes> runs it";
  constexpr int kDepth = 50;
  const int chains = std::max(std::atoi(wanted) / kDepth, 1);
  testkit::TempDir tmp;
  const std::string token = "qs-wide-tree-" + std::to_string(::getpid());
  const std::string ready = tmp.join("ready");
  ProcessOptions options;
  options.argv = testkit::forkStormCommand(QS_FORK_STORM_PATH, token, chains, kDepth, 300, ready, "stay");
  options.reaper = QS_REAPER_PATH;
  options.termGrace = 100ms;
  std::atomic<pid_t> reaper{0};
  options.onStarted = [&](pid_t pid, const base::Context&) { reaper = pid; };
  auto ctx = base::Context::withCancel(base::Context::background());
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::time_point> stopped{};
  Clock::time_point reaperEnded{};
  std::thread stop([&] {
    testkit::eventually([&] { return std::filesystem::exists(ready); }, 300s);
    stopped = Clock::now();
    ctx.cancel();
    // When the reaper itself is done (a zombie until its caller reaps it).
    while (reaper > 0 && processState(reaper) != 'Z' && processState(reaper) != 0) std::this_thread::sleep_for(1ms);
    reaperEnded = Clock::now();
  });
  const ProcessResult r = run(options, ctx);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped.load());
  stop.join();
  const auto reaperTook = std::chrono::duration_cast<std::chrono::milliseconds>(reaperEnded - stopped.load());
  EXPECT_TRUE(std::filesystem::exists(ready)) << "the tree never filled";
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.signal, SIGTERM) << r.stderrData;
  // The reaper ended by the stop's signal, within the bound its caller
  // keeps (grace plus kReaperStopBound by the caller's clock); the wall time
  // also holds what a machine the tree saturates takes to run each step.
  std::cout << "wide tree of " << chains * kDepth << " processes: the reaper done " << reaperTook.count()
            << " ms and its caller " << took.count() << " ms after the stop, "
            << (r.descendantsLeft ? "named left: " + r.descendantsLeft->substr(0, 200) : "every one confirmed") << "\n";
  for (pid_t left : testkit::processesWithCommandLine(token)) {
    EXPECT_NE(processState(left), 'T') << left << " left stopped";
    ::kill(left, SIGKILL);
  }
}

TEST(Process, StartFailuresAreErrors) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp.join("plain"), "not a program", 0644);
  auto canceled = base::Context::withCancel(base::Context::background());
  canceled.cancel();
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string err;
    bool notExist;
    const base::Context* ctx;
  } cases[] = {
      {{}, "", "exec: no command", false, nullptr},
      {{"qs-no-such-program"},
       "",
       "exec: \"qs-no-such-program\": executable file not found in $PATH",
       false,
       nullptr},
      {{tmp.join("nope")},
       "",
       "fork/exec " + tmp.join("nope") + ": no such file or directory",
       true,
       nullptr},
      {{tmp.join("plain")},
       "",
       "fork/exec " + tmp.join("plain") + ": permission denied",
       false,
       nullptr},
      {{"true"},
       tmp.join("gone"),
       "chdir " + tmp.join("gone") + ": no such file or directory",
       true,
       nullptr},
      {{"true"}, "", "context canceled", false, &canceled},
  };
  // The same errors when the program would run under a reaper.
  for (bool reaper : {false, true}) {
    for (const auto& c : cases) {
      ProcessOptions options;
      options.argv = c.argv;
      options.dir = c.dir;
      if (reaper) options.reaper = QS_REAPER_PATH;
      auto got = base::runProcess(c.ctx ? *c.ctx : base::Context::background(), options);
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_EQ(base::isNotExist(got.error()), c.notExist) << c.err;
    }
  }
}

TEST(LookPath, SearchesPathInOrder) {
  testkit::TempDir tmp;
  ASSERT_TRUE(base::makePrivateDir(tmp.join("first")));
  ASSERT_TRUE(base::makePrivateDir(tmp.join("second")));
  testkit::writeFile(tmp.join("first/tool"), "", 0644);  // not executable: skipped
  testkit::writeFile(tmp.join("second/tool"), "", 0755);
  ScopedEnv path("PATH", tmp.join("missing") + "::" + tmp.join("first") + ":" + tmp.join("second"));

  EXPECT_EQ(*base::lookPath("tool"), tmp.join("second/tool"));
  auto missing = base::lookPath("other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::executableNotFound()));
  // With a '/' the name is checked, not searched.
  EXPECT_EQ(base::lookPath(tmp.join("first/tool")).error().text(),
            "exec: \"" + tmp.join("first/tool") + "\": permission denied");

  // From inside "first", where a planted tool is executable, the empty and
  // relative entries find it: passed over for an absolute entry's, refused
  // when no absolute entry has one.
  testkit::writeFile(tmp.join("first/tool"), "", 0755);
  struct Case {
    std::string path;
    std::string want;  // the path found, or the error
  };
  const std::vector<Case> cases = {
      {":" + tmp.join("second"), tmp.join("second/tool")},
      {".:" + tmp.join("missing") + ":" + tmp.join("second"), tmp.join("second/tool")},
      {"::.:" + tmp.join("missing"), "exec: \"tool\": cannot run executable found relative to current directory"},
  };
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(tmp.join("first").c_str()), 0);
  for (const auto& c : cases) {
    ScopedEnv entries("PATH", c.path);
    auto found = base::lookPath("tool");
    EXPECT_EQ(found ? *found : found.error().text(), c.want) << c.path;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(SelfExecutable, IsThisProgram) {
  auto self = base::selfExecutable();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(base::filepath::isAbs(*self));
  ProcessOptions options;
  options.argv = {*self, "--gtest_list_tests", "--gtest_filter=SelfExecutable.*"};
  EXPECT_NE(run(options).stdoutData.find("IsThisProgram"), std::string::npos);
}

}  // namespace
