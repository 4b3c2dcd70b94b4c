// Real runs under bubblewrap and prlimit (the outer control group switch on,
// since no user bus exists here), and through recording stand-ins for
// bubblewrap and systemd-run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/detached_removal.h"
#include "logging/logger.h"
#include "sandbox_fixture.h"
#include "testkit/processes.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"

namespace runnertools {
namespace {

using testing::Sandbox;

// Gives the checks one string to compare: empty for success, the Code of a CommandRunnerError, or
// "uncoded: " with the text for another kind of error. That last form matches no expected value,
// so an error that lost its code fails the test and shows its message.
std::string codeOf(const CommandOutcome& outcome) {
  if (!outcome.error) return "";
  const auto* err = base::find<CommandRunnerError>(*outcome.error);
  return err != nullptr ? err->Code : "uncoded: " + outcome.error->text();
}

// Points TMPDIR at an empty directory inside the test's own sandbox, so that scratch a run leaves
// behind can be found by looking there. TearDown makes this check for each test of the fixture,
// including those that expect a refusal.
class CommandSandboxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) oldTmp_ = old;
    // The directory has to exist before a run: mkdtemp does not create missing parents.
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Every run removes its scratch directory, whatever its outcome.
    base::waitForDetachedRemovals();
    // The removals run detached from the run that started them, so this check is only meaningful
    // after the wait above; without it a directory still being deleted would count as left over.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "scratch left in " << tmp_;
  }

  // Builds a fresh bubblewrap runner for each call, so no state passes from one run to the next.
  // With outer true the configuration takes the outer control group as given; a test that wants
  // systemd-run in the chain passes false. Tests of the landlock backend create their own runner
  // instead.
  CommandOutcome run(const CommandSpec& spec, const base::Context& ctx = base::Context::background(),
                     CommandSandboxHelpers helpers = testing::realHelpers(), bool outer = true) {
    auto runner = SandboxCommandRunner::create(helpers, "bubblewrap", testing::smallConfig(outer));
    EXPECT_TRUE(runner) << runner.error().text();
    return runner->Run(ctx, spec);
  }
  // The script travels as a single argument to the sandbox's /bin/sh, so its quotes, variables and
  // redirections are interpreted inside the sandbox.
  CommandSpec shell(const std::string& script) const { return box_.spec({"/bin/sh", "-c", script}); }

  Sandbox box_;
  // Initialised from box_, so it must stay declared after it: members are initialised in the order
  // of declaration.
  std::string tmp_ = box_.dir.join("tmp");
  // Empty means TMPDIR was not set at all, which TearDown restores with unsetenv; a variable set
  // to an empty string is kept apart from that.
  std::optional<std::string> oldTmp_;
};

TEST_F(CommandSandboxRun, DeniedNetworkLeavesOnlyLoopback) {
  // The first two lines of /proc/net/dev are headings, hence tail from the third; cut and tr then
  // reduce a line such as "    lo: 0 0" to "lo". A second interface would add a line and break the
  // comparison.
  auto outcome =
      run(shell("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; echo $TALVENDO_SANDBOX_NETWORK; hostname"));
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.Stdout, "lo\nloopback\ntalvendo-sandbox\n");
}

TEST_F(CommandSandboxRun, PodPolicyKeepsTheNetworkAndAReadOnlyWorkspace) {
  // The shell prints read-only just when touch fails, so the second line of output proves that the
  // write was refused.
  CommandSpec spec = shell("echo $TALVENDO_SANDBOX_NETWORK; touch /workspace/new 2>/dev/null || echo read-only");
  spec.NetworkMode = "pod-policy";
  spec.WorkspaceReadOnly = true;
  auto outcome = run(spec);
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.Stdout, "pod-policy\nread-only\n");
  // Looks from the host as well, so a write that reached the real workspace would be noticed
  // whatever the script printed.
  EXPECT_FALSE(std::filesystem::exists(box_.workspace + "/new"));
}

TEST_F(CommandSandboxRun, PrivateMetadataIsMasked) {
  // The two private names take different shapes here, .git a directory and .talvendo a plain file,
  // so both kinds of masking are exercised.
  std::filesystem::create_directories(box_.workspace + "/.git/refs");
  testkit::writeFile(box_.workspace + "/.git/config", "[core]\n");
  testkit::writeFile(box_.workspace + "/.talvendo", "secret\n");
  testkit::writeFile(box_.workspace + "/main.c", "int main;\n");
  auto outcome =
      run(shell("ls -A /workspace/.git; cat /workspace/.talvendo; cat /workspace/main.c; "
                "echo overwritten > /workspace/.git/config; pwd"));
  EXPECT_EQ(codeOf(outcome), "");
  // Listing .git and reading .talvendo add nothing to the output, so the first line is already
  // main.c, which is not masked. The last line is the default working directory.
  EXPECT_EQ(outcome.result.Stdout, "int main;\n/workspace\n");
  // Whether the script's write failed or landed in the mask does not matter; the file on the host
  // must be unchanged.
  EXPECT_EQ(testkit::readFile(box_.workspace + "/.git/config"), "[core]\n");
}

TEST_F(CommandSandboxRun, PrivateMetadataLinkRefusesTheRun) {
  // The link leads to a directory that exists, so the refusal is due to its being a link and not
  // to a missing target.
  std::filesystem::create_directory_symlink(box_.dir.str(), box_.workspace + "/.git");
  auto outcome = run(shell("true"));
  EXPECT_EQ(codeOf(outcome), "sandbox_invalid");
  EXPECT_EQ(outcome.error->text(), "private workspace metadata cannot be a symlink");
}

TEST_F(CommandSandboxRun, ExitStatusIsAResultNotAnError) {
  // Writes to both streams and ends with a nonzero status, to show that the streams are kept apart
  // and that the status arrives in ExitCode with no error set.
  CommandSpec spec = shell("echo out; echo err >&2; exit 3");
  // Relative to the workspace root.
  spec.WorkingDirectory = "sub";
  auto outcome = run(spec);
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.ExitCode, 3);
  EXPECT_EQ(outcome.result.Stdout, "out\n");
  EXPECT_EQ(outcome.result.Stderr, "err\n");
}

TEST_F(CommandSandboxRun, TheEnvironmentIsCurated) {
  // Runs env directly, because a shell in between could add variables of its own to the list.
  CommandSpec spec = box_.spec({"env"});
  // The space in the value shows that it passes through as one piece, without being split into
  // words.
  spec.Environment = {{"FOO", "bar baz"}};
  auto outcome = run(spec);
  EXPECT_EQ(codeOf(outcome), "");
  // Compares the whole environment, order included, so a variable leaking in from the host fails
  // the test. PWD is last because bubblewrap sets it itself when it changes directory.
  EXPECT_EQ(outcome.result.Stdout,
            "PATH=/usr/local/bin:/usr/bin:/bin\nHOME=/tmp/home\nLANG=C.UTF-8\nLC_ALL=C.UTF-8\n"
            "GIT_CONFIG_GLOBAL=/dev/null\nGIT_CONFIG_NOSYSTEM=1\nGIT_TERMINAL_PROMPT=0\nGIT_ASKPASS=/bin/false\n"
            "SSH_ASKPASS=/bin/false\nFOO=bar baz\nTALVENDO_SANDBOX_NETWORK=loopback\nPWD=/workspace\n");
}

TEST_F(CommandSandboxRun, OutputBudgetIsSharedByBothStreams) {
  struct Case {
    std::string name;
    std::string script;
    std::string code;
    // Bytes expected in Stdout and Stderr together.
    size_t kept;
  };
  // The budget is 10 bytes in each case. Five on each stream make exactly 10 and pass; an eleventh
  // byte on either stream is an error, and 10 bytes are still kept. The sleep and the endless yes
  // leave a command running when the limit is passed, so these runs cannot count on the command
  // ending by itself.
  const Case cases[] = {
      {"exactly the budget", "printf 01234; printf 56789 >&2", "", 10},
      {"one byte over on stdout", "printf 0123456789x", "command_output_exceeded", 10},
      {"one byte over across streams", "printf 01234; printf 56789x >&2; sleep 30", "command_output_exceeded", 10},
      {"a flood is cut", "yes", "command_output_exceeded", 10},
  };
  for (const Case& c : cases) {
    CommandSpec spec = shell(c.script);
    spec.MaxOutputBytes = 10;
    auto outcome = run(spec);
    EXPECT_EQ(codeOf(outcome), c.code) << c.name;
    EXPECT_EQ(outcome.result.Stdout.size() + outcome.result.Stderr.size(), c.kept) << c.name;
    // The status stays 0 even for a run that was cut, so ExitCode tells nothing about success
    // unless error is empty.
    EXPECT_EQ(outcome.result.ExitCode, 0) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(outcome.error->text(), "isolated command output exceeded its bound") << c.name;
    }
  }
}

TEST_F(CommandSandboxRun, TimeoutKeepsThePartialOutput) {
  // The limit covers the sandbox's start too: on a loaded machine a short
  // one may end before the command wrote anything, so it grows until the
  // output came first.
  const std::pair<std::chrono::milliseconds, std::string> limits[] = {
      {std::chrono::milliseconds(700), "700ms"}, {std::chrono::seconds(5), "5s"}, {std::chrono::seconds(30), "30s"}};
  // The error is checked in each round, the output only in the round that ends the loop.
  for (const auto& [limit, text] : limits) {
    // With exec the sleep replaces the shell, and partial has been written by then.
    CommandSpec spec = shell("echo partial; exec sleep 3600");
    spec.Timeout = limit;
    auto outcome = run(spec);
    EXPECT_EQ(codeOf(outcome), "command_timeout");
    // The message names the limit that was applied, in the short form paired with it above: 700ms,
    // 5s or 30s.
    EXPECT_EQ(outcome.error->text(), "isolated command exceeded its wall-clock limit (" + text + " applied)");
    // The error also matches the general deadline error, so a caller can recognise a timeout
    // without knowing the runner's codes.
    EXPECT_TRUE(base::is(*outcome.error, base::deadlineExceeded()));
    // Tries the next limit only when nothing was written and a longer one remains. After 30
    // seconds there is no further try, and empty output fails the comparison below.
    if (outcome.result.Stdout.empty() && limit != limits[2].first) continue;
    EXPECT_EQ(outcome.result.Stdout, "partial\n");
    break;
  }
}

// Status 128+SIGXCPU is bubblewrap's report of that signal, but a command
// that spent no CPU time did not reach the CPU limit: its status and output
// are its result.
TEST_F(CommandSandboxRun, ExitStatusOfTheCpuSignalWithoutCpuTimeIsAResult) {
  // SIGXCPU is 24 on Linux, so its status is 128 + 24 = 152. The first script merely exits with
  // that number, the second really dies of the signal; both must come back as plain results.
  const std::pair<std::string, std::string> cases[] = {
      {"exit status 152", "echo before; exit 152"},
      {"the signal raised by the command itself", "echo before; kill -XCPU $$"},
  };
  for (const auto& [name, script] : cases) {
    CommandSpec spec = shell(script);
    spec.Timeout = std::chrono::seconds(90);
    auto outcome = run(spec);
    EXPECT_EQ(codeOf(outcome), "") << name;
    EXPECT_EQ(outcome.result.ExitCode, 152) << name;
    EXPECT_EQ(outcome.result.Stdout, "before\n") << name;
  }
}

TEST_F(CommandSandboxRun, CancellationEndsTheCommand) {
  const base::Context ctx = base::Context::withCancel(base::Context::background());
  // The script creates this file as /workspace/started; the host sees it here because the
  // workspace is shared with the sandbox.
  const auto fifo = box_.workspace + "/started";
  std::thread canceller([&] {
    // Cancels once the command shows it runs.
    for (int i = 0; i < 2000 && !std::filesystem::exists(fifo); ++i) {
      // Polls for at least 2000 x 5 ms = 10 seconds at most in count, then cancels even if the
      // file never appeared, so the join below cannot wait forever.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.cancel();
  });
  // The output is written before the file is touched, so it already exists when the cancellation
  // comes. The sleep keeps the command alive until then.
  auto outcome = run(shell("echo some output; touch /workspace/started; exec sleep 30"), ctx);
  // Must come before the function can end: the thread uses ctx and fifo by reference, and
  // destroying a std::thread that was not joined terminates the program.
  canceller.join();
  EXPECT_EQ(codeOf(outcome), "command_cancelled");
  EXPECT_EQ(outcome.error->text(), "isolated command was cancelled with its assignment");
  EXPECT_TRUE(base::is(*outcome.error, base::canceled()));
  // Unlike a timeout, which keeps partial output, a cancelled run hands back none, although the
  // script had written a line.
  EXPECT_EQ(outcome.result.Stdout, "");
  EXPECT_EQ(outcome.result.ExitCode, 0);
}

TEST_F(CommandSandboxRun, RefusalsAfterTheScratchLeaveNothing) {
  // Another private name and another target than in the earlier link test. What matters most here
  // is the fixture's TearDown, which fails if the refused run left its scratch directory.
  std::filesystem::create_directory_symlink("/", box_.workspace + "/.talvendo");
  auto outcome = run(shell("true"));
  EXPECT_EQ(codeOf(outcome), "sandbox_invalid");
}

TEST_F(CommandSandboxRun, StandInsSeeTheOptionsOnlyThroughTheDescriptor) {
  // bubblewrap's stand-in records its arguments and descriptor 3; the
  // systemd-run stand-in records its own and runs the rest.
  const std::string log = box_.dir.join("log");
  std::filesystem::create_directories(log);
  testkit::writeFile(box_.dir.join("bwrap"),
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + "/bwrap-argv\ncat <&3 > " + log +
                         "/bwrap-options\n"
                         "echo from-stand-in\n",
                     0755);
  // Records all its arguments before shifting. The shift drops the 22 words that precede the
  // bubblewrap command line, so the number has to change with the options the runner gives to
  // systemd-run; otherwise exec would start at the wrong word.
  testkit::writeFile(box_.dir.join("systemd-run"),
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + "/scope-argv\nshift 22\nexec \"$@\"\n", 0755);
  CommandSandboxHelpers helpers = testing::realHelpers();
  helpers.Bubblewrap = box_.dir.join("bwrap");
  helpers.SystemdRun = box_.dir.join("systemd-run");
  CommandSpec spec = box_.spec({"printenv", "TOKEN"});
  spec.Environment = {{"TOKEN", "do-not-show"}};
  // The outer control group is off here, which brings systemd-run into the chain.
  auto outcome = run(spec, base::Context::background(), helpers, false);
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.Stdout, "from-stand-in\n");
  // The arguments hold only the descriptor's number and the command itself. The value of TOKEN is
  // absent, and so does not show in a process listing.
  EXPECT_EQ(testkit::readFile(log + "/bwrap-argv"), "--args\n3\n--\nprintenv\nTOKEN\n");
  const auto options = testing::splitOptions(testkit::readFile(log + "/bwrap-options"));
  // An ASSERT, since stepping back eight places from the end of a shorter list would be undefined.
  ASSERT_GE(options.size(), 8u);
  // The order matters: the command's own variables come first, then the network variable, then the
  // change of directory.
  EXPECT_EQ(std::vector<std::string>(options.end() - 8, options.end()),
            (std::vector<std::string>{"--setenv", "TOKEN", "do-not-show", "--setenv", "TALVENDO_SANDBOX_NETWORK",
                                      "loopback", "--chdir", "/workspace"}));
  const std::string scope = testkit::readFile(log + "/scope-argv");
  // This record also contains the bubblewrap arguments that follow the scope's own, so the one
  // search covers the complete command line.
  EXPECT_EQ(scope.find("do-not-show"), std::string::npos);
  EXPECT_TRUE(scope.starts_with("--user\n--scope\n--collect\n--quiet\n-p\nMemoryAccounting=yes\n")) << scope;
}

TEST_F(CommandSandboxRun, LandlockFormKeepsPrivateMetadataOutOfReach) {
  std::filesystem::create_directories(box_.workspace + "/.talvendo");
  testkit::writeFile(box_.workspace + "/.talvendo/state", "secret\n");
  testkit::writeFile(box_.workspace + "/.git", "gitdir: /elsewhere\n");
  testkit::writeFile(box_.workspace + "/sub/main.c", "int main;\n");
  CommandSandboxHelpers helpers = testing::realHelpers();
  helpers.Landlock = QS_LANDLOCK_EXEC_PATH;
  auto runner = SandboxCommandRunner::create(helpers, "landlock", testing::smallConfig(true));
  ASSERT_TRUE(runner) << runner.error().text();
  // Starts in sub, so ../ is the workspace root. Each forbidden access prints its no- line when it
  // fails; reading main.c, writing out.o and creating a new directory at the root must succeed.
  // The final exit 3 shows that the helper passes the status on.
  CommandSpec spec = shell(
      "grep -q gitdir ../.git || echo no-git; cat ../.talvendo/state || echo no-state; "
      "echo new > ../.talvendo/new || echo no-write; cat main.c; echo built > out.o; "
      "mkdir ../build && echo top > ../build/made; exit 3");
  spec.WorkingDirectory = "sub";
  auto outcome = runner->Run(base::Context::background(), spec);
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.ExitCode, 3);
  EXPECT_EQ(outcome.result.Stdout, "no-git\nno-state\nno-write\nint main;\n") << outcome.result.Stderr;
  // These checks read the host's files: the permitted writes really arrived in the workspace, and
  // the private entries are as they were.
  EXPECT_EQ(testkit::readFile(box_.workspace + "/sub/out.o"), "built\n");
  EXPECT_EQ(testkit::readFile(box_.workspace + "/build/made"), "top\n");
  EXPECT_EQ(testkit::readFile(box_.workspace + "/.git"), "gitdir: /elsewhere\n");
  EXPECT_FALSE(std::filesystem::exists(box_.workspace + "/.talvendo/new"));
}

// The user bus and runtime directory are for systemd-run alone: a command
// under the Landlock helper never sees them (under bubblewrap it never did).
TEST_F(CommandSandboxRun, LandlockCommandGetsNoLauncherVariables) {
  // Set in the test process itself, which is where a careless copy of the environment would take
  // them from. Nothing connects to the bus, so the path need not exist.
  testkit::ScopedEnv env(
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"}, {"XDG_RUNTIME_DIR", "/run/user/0"}});
  CommandSandboxHelpers helpers = testing::realHelpers();
  helpers.Landlock = QS_LANDLOCK_EXEC_PATH;
  auto runner = SandboxCommandRunner::create(helpers, "landlock", testing::smallConfig(true));
  ASSERT_TRUE(runner) << runner.error().text();
  auto outcome = runner->Run(base::Context::background(), box_.spec({"env"}));
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.Stdout.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos) << outcome.result.Stdout;
  EXPECT_EQ(outcome.result.Stdout.find("XDG_RUNTIME_DIR"), std::string::npos) << outcome.result.Stdout;
  // Git reads no system or global configuration, as under bubblewrap: the
  // helper without namespaces cannot open /etc/gitconfig, which Git takes
  // for a fatal error.
  EXPECT_NE(outcome.result.Stdout.find("\nGIT_CONFIG_NOSYSTEM=1\n"), std::string::npos) << outcome.result.Stdout;
  // The newlines on both sides make this match a complete line, so a longer value or a name that
  // merely ends the same way does not count.
  EXPECT_NE(outcome.result.Stdout.find("\nGIT_CONFIG_GLOBAL=/dev/null\n"), std::string::npos) << outcome.result.Stdout;
}

// A launcher that exits 0 while a background child still holds the output
// is not a success: the output is cut after the grace and the run fails.
// A background child that would hold the output open past the command's
// end is ended with it by the reaper: the run is the command's own.
TEST_F(CommandSandboxRun, ABackgroundChildHoldingTheOutputEndsWithTheCommand) {
  testkit::TempDir bin;
  // The process id keeps the token apart from that of another test process running at the same
  // time.
  const std::string token = "qs-background-" + std::to_string(::getpid());
  // Answers the namespace probe with none; on any other call it ignores its arguments, starts a
  // child that inherits the output for up to 600 seconds, and exits 0 at once. The token is the
  // child shell's $0, unused by its script and there only for the process search below.
  testkit::writeFile(bin.join("landlock-stand-in"),
                     "#!/bin/sh\n[ \"$*\" = --probe-namespaces ] && echo none && exit 0\necho started\n"
                     "/bin/sh -c 'sleep 600' " +
                         token + " &\nexit 0\n",
                     0755);
  CommandSandboxHelpers helpers = testing::realHelpers();
  helpers.Landlock = bin.join("landlock-stand-in");
  // The stand-in says nothing of namespaces: the form without them, allowed.
  SandboxConfig config = testing::smallConfig(true);
  config.WithoutNamespaces = true;
  auto runner = SandboxCommandRunner::create(helpers, "landlock", config);
  ASSERT_TRUE(runner) << runner.error().text();
  auto outcome = runner->Run(base::Context::background(), box_.spec({"true"}));
  EXPECT_EQ(codeOf(outcome), "");
  EXPECT_EQ(outcome.result.ExitCode, 0);
  EXPECT_EQ(outcome.result.Stdout, "started\n");
  // Asked right after Run returns, so the child has to be gone by then, not merely some time
  // later.
  EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{});
  EXPECT_EQ(runner->processesLeft(), std::nullopt);
}

// The reaper's last word decides: a command whose processes it could not
// confirm ended (pids named, or no word at all, as from a reaper killed
// first) fails whatever its own status, and the runner says so from then on.
TEST_F(CommandSandboxRun, ACommandWhoseProcessesWereNotConfirmedEndedFails) {
  struct Case {
    std::string name;
    std::string last;  // the stand-in reaper's last report line
    std::string code;
    // Expected text of the first cause in processesLeft, empty when nothing is reported.
    std::string left;
  };
  // The last case writes no final line; since ":" succeeds, the reaper itself exits 0, and that
  // status appears in the message.
  const Case cases[] = {
      {"ended", "echo ended >&3", "", ""},
      {"pids left", "echo left 4242 4343 >&3", "sandbox_unavailable", "still there: 4242 4343"},
      {"no last word", ":", "sandbox_unavailable", "still there: the reaper ended without saying (exit status 0)"},
  };
  testkit::TempDir bin;
  // The command always succeeds, so a failure can only come from what the reaper reports.
  testkit::writeFile(bin.join("landlock-stand-in"), "#!/bin/sh\nexit 0\n", 0755);
  for (const Case& c : cases) {
    // The position in the table, 0 to 2, gives each case a script file of its own.
    const std::string reaper = bin.join("reaper-" + std::to_string(&c - cases));
    // Skips its own options up to "--", starts the rest in the background and reports "started"
    // with the pid on descriptor 3. It waits for the command before giving the case's last line,
    // so the report keeps its order.
    testkit::writeFile(reaper,
                       "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\n\"$@\" & echo started $! >&3\n"
                       "wait $!\n" +
                           c.last + "\n",
                       0755);
    CommandSandboxHelpers helpers = testing::realHelpers();
    helpers.Landlock = bin.join("landlock-stand-in");
    helpers.Reaper = reaper;
    SandboxConfig config = testing::smallConfig(true);
    config.WithoutNamespaces = true;
    auto runner = SandboxCommandRunner::create(helpers, "landlock", config);
    ASSERT_TRUE(runner) << runner.error().text();
    const auto outcome = runner->Run(base::Context::background(), box_.spec({"true"}));
    EXPECT_EQ(codeOf(outcome), c.code) << c.name;
    // Read after the run, from the same runner, because the runner keeps what the reaper could not
    // confirm.
    const auto left = runner->processesLeft();
    EXPECT_EQ(left ? left->firstCause().value_or(base::Error("")).text() : "", c.left) << c.name;
  }
}

// What the next start looks for to end what a run left: every command
// carries it, in both backends, past the checks on the command's own
// variables (which refuse these names); marks the command already has stay.
TEST_F(CommandSandboxRun, CommandsCarryTheMarksOfTheirRun) {
  for (const std::string backend : {"bubblewrap", "landlock"}) {
    CommandSandboxHelpers helpers = testing::realHelpers();
    helpers.Landlock = QS_LANDLOCK_EXEC_PATH;
    auto runner = SandboxCommandRunner::create(helpers, backend, testing::smallConfig(true));
    ASSERT_TRUE(runner) << runner.error().text();
    const auto marked =
        markCommands(std::make_shared<SandboxCommandRunner>(std::move(*runner)),
                     {{"QUARNEL_RUNNER_EXECUTION_UUID", "exec-1"}, {"QUARNEL_WORKTREE_UUID", "tree-1"}});
    // printenv prints the values in the order of its arguments: the first line must be the mark
    // added by the wrapper, the second the one the command brought along.
    CommandSpec spec = box_.spec({"/bin/sh", "-c", "printenv QUARNEL_RUNNER_EXECUTION_UUID QUARNEL_WORKTREE_UUID"});
    // Clashes with the wrapper's tree-1 on purpose. The command's own value wins, while the
    // execution mark it lacks is still added.
    spec.Marks = {{"QUARNEL_WORKTREE_UUID", "the command's own"}};
    auto outcome = marked->Run(base::Context::background(), spec);
    EXPECT_EQ(codeOf(outcome), "") << backend;
    EXPECT_EQ(outcome.result.Stdout, "exec-1\nthe command's own\n") << backend << ": " << outcome.result.Stderr;
  }
}

TEST_F(CommandSandboxRun, ProbeRunsAConfinedTrue) {
  auto runner = SandboxCommandRunner::create(testing::realHelpers(), "bubblewrap", testing::smallConfig(true));
  ASSERT_TRUE(runner);
  auto probed = probeCommandSandbox(base::Context::background(), *runner);
  EXPECT_TRUE(probed) << probed.error().text();
  CommandSandboxHelpers broken = testing::realHelpers();
  // Exists and can be executed, so the runner is still created; the fault shows only when the
  // probe runs it. It exits 1 without printing, which is why the expected message ends after the
  // colon.
  broken.Bubblewrap = "/bin/false";
  auto failing = SandboxCommandRunner::create(broken, "bubblewrap", testing::smallConfig(true));
  ASSERT_TRUE(failing);
  EXPECT_EQ(testkit::errorText(probeCommandSandbox(base::Context::background(), *failing)),
            "command sandbox probe: exit status 1: ");
}

// Stands outside the fixture, so it sets TMPDIR itself, once to a usable directory and once to a
// missing one.
TEST(RunnerLocalTools, AvailableOnlyWhenTheProbePasses) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it must be replaced before lines goes out of scope.
  logging::Init([&](std::string_view line) { lines.emplace_back(line); });
  // Holds for both blocks below, so TMPDIR is the only thing that differs between them.
  testkit::ScopedEnv outer("QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true");
  {
    testkit::TempDir tmp;
    testkit::ScopedEnv env("TMPDIR", tmp.str());
    EXPECT_TRUE(RunnerLocalToolsAvailable());
    // A probe that passes logs nothing, so the single line counted at the end belongs to the
    // failing one.
    EXPECT_EQ(lines, std::vector<std::string>{});
    base::waitForDetachedRemovals();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the probe left its workspace";
  }
  {
    // The probe's mkdtemp fails here, before there is a workspace to run anything in.
    testkit::ScopedEnv env("TMPDIR", "/nonexistent");
    EXPECT_FALSE(RunnerLocalToolsAvailable());
  }
  // Restores the default logging before the ASSERT, which may return early and destroy lines.
  logging::Init();
  ASSERT_EQ(lines.size(), 1u);
  // Searches within the line instead of comparing all of it, so other fields around the level and
  // message do not matter.
  EXPECT_NE(lines[0].find("level=WARN msg=\"runner-local-tools-v2 withheld: sandbox unavailable: command sandbox "
                          "probe: mkdtemp /nonexistent/talvendo-sandbox-probe-XXXXXX: no such file or directory\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace runnertools
