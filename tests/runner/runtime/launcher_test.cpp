// The launcher with a fake agent runtime: a shell script installed where the
// bubblewrap form binds the runtime directory, removed afterwards. Runs are
// real child processes, plainly, under a recording Landlock helper and
// inside real bubblewrap.
#include "runner/runtime/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/detached_removal.h"
#include "base/files.h"
#include "base/process.h"
#include "base/run_cgroup.h"
#include "base/spawn.h"
#include "logging/logger.h"
#include "runner/runtime/tool_policy.h"
#include "runnerprotocol/fixtures.h"
#include "runnertools/command_sandbox.h"
#include "testkit/confine.h"
#include "testkit/git_repo.h"
#include "testkit/other_uid.h"
#include "testkit/probe_agent.h"
#include "testkit/processes.h"
#include "testkit/records.h"
#include "testkit/sandbox_attacks.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kRuntimeDir = "/opt/quarnel-agent-runner";
constexpr const char* kSignalLine = R"({"talvendo_runtime_signal":"step_budget_exhausted"})";

// The child's own environment, one entry a line, into a file in its
// working directory.
constexpr const char* kSaveEnvironment = "tr '\\0' '\\n' < /proc/$$/environ > env.txt\n";

// A fake agent runtime in its own directory under the runtime directory.
class FakeRuntime {
 public:
  explicit FakeRuntime(const std::string& body) {
    std::random_device random;
    dir_ = std::string(kRuntimeDir) + "/test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    // Another test process may remove the empty runtime directory between
    // our two mkdirs: try again.
    std::error_code err;
    for (int attempt = 0; attempt < 3 && !fs::is_directory(dir_); ++attempt) fs::create_directories(dir_, err);
    testkit::writeFile(path(), "#!/bin/sh\n" + body, 0755);
  }
  ~FakeRuntime() {
    std::error_code ignored;
    // The shared runtime directory stays: removing it races other test
    // processes that make or confine a runtime in it.
    fs::remove_all(dir_, ignored);
  }
  std::string path() const { return dir_ + "/agent"; }

 private:
  std::string dir_;
};

class NoCommands final : public runnertools::CommandRunner {
 public:
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec&) const override {
    return {{}, base::Error("no commands in this test")};
  }
};

// The variables a test process may pass on, pinned so the child's
// environment is known: only LANG and PATH of the twelve are set.
testkit::ScopedEnv pinnedEnvironment() {
  return testkit::ScopedEnv({{"LANG", "C.UTF-8"},
                             {"LC_ALL", std::nullopt},
                             {"LC_CTYPE", std::nullopt},
                             {"PATH", "/usr/bin:/bin"},
                             {"PATHEXT", std::nullopt},
                             {"SSL_CERT_DIR", std::nullopt},
                             {"SSL_CERT_FILE", std::nullopt},
                             {"SystemRoot", std::nullopt},
                             {"TMP", std::nullopt},
                             {"TEMP", std::nullopt},
                             {"TMPDIR", std::nullopt},
                             {"WINDIR", std::nullopt},
                             {"HOME", "/root-of-the-runner"},
                             {"QUARNEL_API_KEY", "runner-secret"}});
}

Lines readLines(const std::string& path) {
  std::ifstream in(path);
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const Lines kProbeEnvironment = {
    "QUARNEL_ACTOR_UUID=actor-1",
    "QUARNEL_AGENT_LOG_LEVEL=INFO",
    "QUARNEL_AGENT_TOKEN=agent-token-1",
    "QUARNEL_API_URL=https://core.example",
    "QUARNEL_ORGANIZATION_UUID=org-1",
    "QUARNEL_REPOSITORY_UUID=repo-1",
    "QUARNEL_RUNNER_EXECUTION_UUID=execution-1",
    "QUARNEL_RUNNER_GROUP_UUID=group-1",
    "QUARNEL_RUNNER_INSTANCE_UUID=instance-1",
    "QUARNEL_RUNNER_PROTOCOL_VERSION=v2",
    "QUARNEL_RUNTIME_PROFILE=workspace-probe-v1",
    "QUARNEL_SESSION_UUID=session-1",
    "QUARNEL_TICKET_GIT_WORK_UUID=work-1",
    "QUARNEL_TICKET_UUID=ticket-1",
    "QUARNEL_WORKFLOW_API_URL=https://workflows.example",
    "QUARNEL_WORKSPACE_LEASE_UUID=lease-1",
    "QUARNEL_WORKTREE_UUID=worktree-1",
};

using testkit::concat;

struct LauncherFixture {
  testkit::TempDir dir;
  std::string worktree = dir.join("worktree");
  std::string controlRoot = dir.join("control");

  LauncherFixture() { fs::create_directories(worktree); }

  std::shared_ptr<CommandRuntimeLauncher> launcher(const std::string& command,
                                                   std::chrono::nanoseconds waitDelay = kRuntimeWaitDelay) const {
    auto made = MUST(CommandRuntimeLauncher::create(command, "https://core.example/api/", "https://workflows.example/",
                                                    controlRoot, waitDelay));
    made->setCommandSandboxFactory(
        []() -> base::Result<std::shared_ptr<runnertools::CommandRunner>> { return std::make_shared<NoCommands>(); });
    return made;
  }
  runner::interfaces::RuntimeLaunchRequest probe() const {
    return {.Assignment = testkit::probeAssignment(), .WorktreePath = worktree, .AgentToken = "agent-token-1"};
  }
  // A software-development request over a linked Git worktree.
  runner::interfaces::RuntimeLaunchRequest coding() {
    testkit::GitRepo repo(dir.join("repo"));
    repo.commitFile("README", "hello\n");
    fs::remove_all(worktree);
    repo.addWorktree(worktree, "feature/one");
    auto assignment = fixtures::codingAssignment();
    return {.Assignment = assignment,
            .WorktreePath = worktree,
            .AgentToken = "agent-token-1",
            .LocalToolPolicy = MUST(localToolPolicyForAssignment(assignment))};
  }
  std::string file(const std::string& name) const { return testkit::readFile(worktree + "/" + name); }
};

std::string errorText(const runner::interfaces::RuntimeLaunchOutcome& outcome) {
  return outcome.Error ? outcome.Error->text() : "";
}

TEST(CommandRuntimeLauncher, ConstructionChecks) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("agent"), "#!/bin/sh\n", 0755);
  testkit::writeFile(dir.join("plain"), "x", 0644);
  struct Case {
    std::string command, core, workflow, root, want;
  } cases[] = {
      {" \t", "https://c", "https://w", "/r", "runner runtime command is required"},
      {"no-such-agent-runner", "https://c", "https://w", "/r",
       "runtime_command_unavailable: configured agent runtime command is unavailable"},
      {dir.join("plain"), "https://c", "https://w", "/r",
       "runtime_command_unavailable: configured agent runtime command is unavailable"},
      {dir.join("agent"), "c", "https://w", "/r", "runtime token issuer requires an absolute core API URL"},
      {dir.join("agent"), "https://c", " ", "/r", "workflow API URL is required"},
      {dir.join("agent"), "https://c", "https://w", "r", "runner-local control root must be absolute"},
      {" " + dir.join("agent") + " ", "https://c/api", "https://w//", "/srv//r/./x/..", ""},
  };
  for (const auto& c : cases) {
    auto made = CommandRuntimeLauncher::create(c.command, c.core, c.workflow, c.root);
    EXPECT_EQ(testkit::errorText(made), c.want) << c.command << " " << c.root;
    if (!made) continue;
    EXPECT_EQ((*made)->commandPath(), dir.join("agent"));
    EXPECT_EQ((*made)->coreAPIURL(), "https://c");
    EXPECT_EQ((*made)->workflowAPIURL(), "https://w/");
    EXPECT_EQ((*made)->controlRoot(), "/srv/r");
    EXPECT_TRUE((*made)->processSandbox().path.empty());
  }
  // A relative command is made absolute, so the worktree never supplies it.
  const std::string previous = fs::current_path();
  fs::current_path(dir.str());
  auto relative = CommandRuntimeLauncher::create("./agent", "https://c", "https://w", "/r");
  fs::current_path(previous);
  ASSERT_TRUE(relative);
  EXPECT_EQ((*relative)->commandPath(), testkit::real(dir.str()) + "/agent");
}

TEST(CommandRuntimeLauncher, RefusesIncompleteRequestsBeforeStartingAnything) {
  LauncherFixture f;
  auto launcher = f.launcher("/bin/true");
  using Request = runner::interfaces::RuntimeLaunchRequest;
  testkit::checkRows<Request>(
      f.probe(),
      {
          {"a probe reaches the child", [](Request&) {},
           "runtime_result_invalid: agent runtime must return exactly one JSON line"},
          {"unknown profile", [](Request& r) { r.Assignment.runtime_profile = "chat-v1"; },
           "runtime_profile_unsupported: configured agent runtime does not support the requested profile"},
          {"blank worktree", [](Request& r) { r.WorktreePath = " "; },
           "runtime_request_invalid: agent runtime request is incomplete"},
          {"blank token", [](Request& r) { r.AgentToken = "\t\n"; },
           "runtime_request_invalid: agent runtime request is incomplete"},
          {"sandbox without its launch", [](Request& r) { r.Assignment.runtime_profile = "sandbox-v1"; },
           "runtime_request_invalid: agent runtime request is incomplete"},
          {"coding without tools", [](Request& r) { r.Assignment.runtime_profile = "software-development-v1"; },
           "runner_local_policy_unavailable: software development requires an explicit server-derived local tool "
           "policy"},
      },
      [&](const Request& r) -> base::Result<> {
        auto outcome = launcher->Run(testkit::ctx(), r);
        if (outcome.Error) return base::fail(*outcome.Error);
        return {};
      });
  EXPECT_FALSE(fs::exists(f.controlRoot));
}

TEST(CommandRuntimeLauncher, CommandSandboxFailuresStopACodingRun) {
  LauncherFixture f;
  auto request = f.coding();
  auto launcher = f.launcher("/bin/true");
  launcher->setCommandSandboxFactory(nullptr);
  EXPECT_EQ(errorText(launcher->Run(testkit::ctx(), request)),
            "command_executor_unavailable: runner-local command sandbox is not configured");
  launcher->setCommandSandboxFactory(
      []() -> base::Result<std::shared_ptr<runnertools::CommandRunner>> { return base::fail("no bwrap"); });
  EXPECT_EQ(errorText(launcher->Run(testkit::ctx(), request)),
            "command_executor_unavailable: runner-local command sandbox is unavailable");
}

TEST(CommandRuntimeLauncher, AProbeRunCompletesWithExactlyTheCuratedEnvironment) {
  auto env = pinnedEnvironment();
  logging::setLevel(logging::Level::Info);
  LauncherFixture f;
  FakeRuntime runtime(std::string(kSaveEnvironment) + testkit::kPrintProbe);
  auto outcome = f.launcher(runtime.path())->Run(testkit::ctx(), f.probe());
  ASSERT_EQ(errorText(outcome), "");
  EXPECT_EQ(outcome.Result.Status, "completed");
  EXPECT_TRUE(outcome.Result.ValidationEvidence.empty());
  EXPECT_EQ(outcome.Result.StopReason, "");
  EXPECT_EQ(readLines(f.worktree + "/env.txt"), concat({"LANG=C.UTF-8", "PATH=/usr/bin:/bin"}, kProbeEnvironment));
}

TEST(CommandRuntimeLauncher, ClassifiesHowTheChildEnded) {
  const std::string flood = "head -c 65537 /dev/zero | tr '\\0' x\n";
  struct Case {
    std::string name, body;
    std::chrono::milliseconds deadline;
    std::string want, stopReason;
  } cases[] = {
      {"stdout flood on success", std::string("echo '") + kSignalLine + "'\n" + flood, 0ms,
       "runtime_output_exceeded: agent runtime output exceeded its bound", ""},
      {"stderr flood on success", "head -c 65537 /dev/zero | tr '\\0' x >&2\n", 0ms,
       "runtime_output_exceeded: agent runtime output exceeded its bound", ""},
      {"flood and failure keep the stop reason", std::string("echo '") + kSignalLine + "'\n" + flood + "exit 1\n", 0ms,
       "runtime_exit_failed: agent runtime exited unsuccessfully", "step_budget_exhausted"},
      {"unterminated stop line", std::string("printf '%s' '") + kSignalLine + "'\nexit 2\n", 0ms,
       "runtime_exit_failed: agent runtime exited unsuccessfully", "step_budget_exhausted"},
      {"stop line on stderr", std::string("echo '") + kSignalLine + "' >&2\nexit 1\n", 0ms,
       "runtime_exit_failed: agent runtime exited unsuccessfully", ""},
      {"deadline", std::string("echo '") + kSignalLine + "'\nexec sleep 30\n", 300ms,
       "runtime_timeout: agent runtime exceeded its bounded execution time", ""},
      {"two probe lines", std::string(testkit::kPrintProbe) + testkit::kPrintProbe, 0ms,
       "runtime_result_invalid: agent runtime must return exactly one JSON line", ""},
      {"probe line and stop line", std::string(testkit::kPrintProbe) + "echo '" + kSignalLine + "'\n", 0ms,
       "runtime_result_invalid: agent runtime must return exactly one JSON line", ""},
  };
  for (const auto& c : cases) {
    LauncherFixture f;
    FakeRuntime runtime(c.body);
    const auto ctx = c.deadline.count() > 0 ? base::Context::withTimeout(testkit::ctx(), c.deadline) : testkit::ctx();
    auto outcome = f.launcher(runtime.path())->Run(ctx, f.probe());
    EXPECT_EQ(errorText(outcome), c.want) << c.name;
    EXPECT_EQ(outcome.Result.StopReason, c.stopReason) << c.name;
    EXPECT_EQ(outcome.Result.Status, "") << c.name;
  }
}

bool processEnded(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A plain runtime runs under a reaper: a background process is ended when
// the runtime exits, as a sandbox's PID namespace ends it. One that still
// held the output then means the runtime had not finished, though it
// exited 0; one that let the output go leaves the runtime's own exit.
TEST(CommandRuntimeLauncher, AGrandchildHoldingTheOutputEndsWithThePlainRuntime) {
  struct Case {
    std::string name, background, want;
  } cases[] = {
      {"holding the output", "sleep 300 &", "runtime_exit_failed: agent runtime exited unsuccessfully"},
      {"output let go", "sleep 300 >/dev/null 2>&1 &", ""},
  };
  for (const auto& c : cases) {
    LauncherFixture f;
    FakeRuntime runtime(std::string(testkit::kPrintProbe) + c.background + "\necho $! > grandchild.pid\nexit 0\n");
    auto launcher = f.launcher(runtime.path(), 300ms);
    auto outcome = launcher->Run(testkit::ctx(), f.probe());
    EXPECT_EQ(errorText(outcome), c.want) << c.name;
    EXPECT_EQ(outcome.Result.Status, c.want.empty() ? "completed" : "") << c.name;
    const pid_t grandchild = std::stoi(f.file("grandchild.pid"));
    EXPECT_TRUE(processEnded(grandchild)) << c.name;
    ::kill(grandchild, SIGKILL);
  }
}

// The reaper's last word decides how a plain runtime's run ends: where it
// could not confirm that what the runtime started ended, the run fails as a
// session that did not stop, whatever the runtime's status, so that no Git
// of the runner's runs beside what may still write.
TEST(CommandRuntimeLauncher, ARuntimeWhoseProcessesWereNotConfirmedEndedDidNotStop) {
  struct Case {
    std::string name, last, want;
  } cases[] = {
      {"ended", "echo ended", ""},
      {"pids left", "echo left 4242",
       "runner_local_server_shutdown_failed: runner-local server did not stop before runtime completion"},
      {"no last word", ":",
       "runner_local_server_shutdown_failed: runner-local server did not stop before runtime completion"},
  };
  testkit::TempDir bin;
  for (const auto& c : cases) {
    LauncherFixture f;
    const std::string reaper = bin.join("reaper-" + std::to_string(&c - cases));
    testkit::writeFile(
        reaper,
        "#!/bin/sh\nwhile [ \"$1\" != -- ]; do\n  [ \"$1\" = --report-fd ] && fd=$2\n  shift\ndone\nshift\n"
        "\"$@\" & pid=$!\neval \"echo started $pid >&$fd\"\nwait $pid\neval \"" +
            c.last + " >&$fd\"\n",
        0755);
    FakeRuntime runtime(testkit::kPrintProbe);
    auto launcher = f.launcher(runtime.path());
    launcher->setReaperProgram(reaper);
    auto outcome = launcher->Run(testkit::ctx(), f.probe());
    EXPECT_EQ(errorText(outcome), c.want) << c.name;
    EXPECT_EQ(outcome.Result.Status, c.want.empty() ? "completed" : "") << c.name;
    EXPECT_EQ(outcome.SessionStopped, c.want.empty()) << c.name;
  }
}

TEST(CommandRuntimeLauncher, TheFailureLogMasksTheSecretsGivenToTheChild) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::Init([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  LauncherFixture f;
  auto request = f.coding();
  FakeRuntime runtime(
      "echo \"token=$QUARNEL_AGENT_TOKEN\"\necho \"tool=$QUARNEL_RUNNER_LOCAL_TOOL_TOKEN\" >&2\nexit 3\n");
  auto outcome = f.launcher(runtime.path())->Run(testkit::ctx(), request);
  logging::Init();
  EXPECT_EQ(errorText(outcome), "runtime_exit_failed: agent runtime exited unsuccessfully");
  std::string warning;
  for (const auto& line : lines) {
    if (line.find("agent runtime exit failure") != std::string::npos) warning = line;
  }
  EXPECT_NE(
      warning.find(R"(cause=exit status 3 stdout_tail=\"token=[redacted]\\n\" stderr_tail=\"tool=[redacted]\\n\")"),
      std::string::npos)
      << warning;
  EXPECT_EQ(warning.find("agent-token-1"), std::string::npos) << warning;
}

TEST(CommandRuntimeLauncher, ACodingRunGetsItsToolSessionForTheRunOnly) {
  auto env = pinnedEnvironment();
  LauncherFixture f;
  auto request = f.coding();
  FakeRuntime runtime(std::string(kSaveEnvironment) +
                      "test -S \"$QUARNEL_RUNNER_LOCAL_TOOL_SOCKET\" && echo socket > socket.txt\n");
  auto outcome = f.launcher(runtime.path())->Run(testkit::ctx(), request);
  ASSERT_EQ(errorText(outcome), "");
  EXPECT_EQ(outcome.Result.Status, "completed");
  EXPECT_EQ(f.file("socket.txt"), "socket\n");

  std::map<std::string, std::string> vars;
  for (const auto& line : readLines(f.worktree + "/env.txt"))
    vars[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(vars["QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL"], "runner-local-tools-v2");
  const std::string socket = vars["QUARNEL_RUNNER_LOCAL_TOOL_SOCKET"];
  EXPECT_EQ(fs::path(socket).parent_path(), f.controlRoot) << socket;
  EXPECT_EQ(vars["QUARNEL_RUNNER_LOCAL_TOOL_TOKEN"].size(), 64u);
  EXPECT_EQ(vars["QUARNEL_RUNNER_LOCAL_TOOL_NAMES"].front(), '[');
  EXPECT_FALSE(vars["QUARNEL_RUNNER_LOCAL_TOOL_TIMEOUT_SECONDS"].empty());
  EXPECT_EQ(vars["QUARNEL_EXECUTION_PROFILE_UUID"], "profile-1");
  EXPECT_EQ(vars["QUARNEL_EXECUTION_OPERATING_SYSTEM"], "linux");
  EXPECT_EQ(vars.count("HOME"), 0u);
  EXPECT_EQ(vars.count("QUARNEL_API_KEY"), 0u);
  // The session ended with the run.
  EXPECT_FALSE(fs::exists(socket));
}

// A listening Unix socket that stands for another run's session.
class OtherSession {
 public:
  explicit OtherSession(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~OtherSession() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(CommandRuntimeLauncher, InsideBubblewrapTheChildSeesOnlyItsWorkspaceAndSocket) {
  if (!base::lookPath("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  auto env = pinnedEnvironment();
  LauncherFixture f;
  auto request = f.coding();
  ASSERT_TRUE(base::makePrivateDir(f.controlRoot));
  OtherSession other(f.controlRoot + "/execution-2.sock");
  FakeRuntime runtime(std::string(kSaveEnvironment) +
                      "{\n"
                      "  grep CapEff /proc/self/status\n"
                      "  cat /proc/sys/kernel/hostname\n"
                      "  pwd\n"
                      "  cat /workspace/.git > /dev/null 2>&1 || echo git unreadable\n"
                      "  test -S \"$QUARNEL_RUNNER_LOCAL_TOOL_SOCKET\" && echo own socket\n"
                      "  test -e " +
                      f.controlRoot +
                      "/execution-2.sock && echo other socket\n"
                      "  test -e " +
                      f.dir.join("repo") +
                      " && echo repository\n"
                      "  chmod --reference=/dev/null /dev/null; chmod --reference=/dev/urandom /dev/urandom\n"
                      "  echo x > /dev/null && head -c1 /dev/urandom | wc -c\n"
                      "  true\n"
                      "} > result.txt 2>&1\n");
  auto launcher = f.launcher(runtime.path());
  ASSERT_TRUE(launcher->requireProcessSandboxBackend(runner::runtime::kBubblewrapKind));
  const auto devices = testkit::hostDeviceNodeStates();
  auto outcome = launcher->Run(testkit::ctx(), request);
  ASSERT_EQ(errorText(outcome), "");
  EXPECT_EQ(outcome.Result.Status, "completed");
  EXPECT_EQ(readLines(f.worktree + "/result.txt"), (Lines{"CapEff:\t0000000000000000", "talvendo-runtime", "/workspace",
                                                          "git unreadable", "own socket", "1"}));
  // A root runner's child changed private copies of the device nodes.
  EXPECT_EQ(testkit::hostDeviceNodeStates(), devices);
  for (const auto& line : readLines(f.worktree + "/env.txt")) {
    EXPECT_FALSE(line.starts_with("HOME=")) << line;
  }
  // The link file outside is untouched.
  EXPECT_EQ(f.file(".git").rfind("gitdir: ", 0), 0u);

  // A probe run: no socket at all, and exactly the curated environment.
  FakeRuntime probe(std::string(kSaveEnvironment) + "test -e " + f.controlRoot + " && echo control > control.txt\n" +
                    testkit::kPrintProbe);
  auto probeLauncher = f.launcher(probe.path());
  ASSERT_TRUE(probeLauncher->requireProcessSandboxBackend(runner::runtime::kBubblewrapKind));
  auto probed = probeLauncher->Run(testkit::ctx(), f.probe());
  ASSERT_EQ(errorText(probed), "");
  EXPECT_EQ(probed.Result.Status, "completed");
  EXPECT_FALSE(fs::exists(f.worktree + "/control.txt"));
  // bubblewrap itself adds PWD for its --chdir.
  EXPECT_EQ(readLines(f.worktree + "/env.txt"),
            concat(concat({"LANG=C.UTF-8", "PATH=/usr/bin:/bin"}, kProbeEnvironment), {"PWD=/workspace"}));
}

TEST(CommandRuntimeLauncher, UnderTheLandlockHelperTheRunHasAPrivateScratchAndNoGitLink) {
  auto env = pinnedEnvironment();
  LauncherFixture f;
  testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
  testkit::TempDir bin;
  // A recording stand-in for the helper: says it makes its namespaces,
  // notes its arguments and what the child can see, then runs the command
  // after "--".
  testkit::writeFile(bin.join("quarnel-landlock-exec"),
                     "#!/bin/sh\n"
                     "[ \"$*\" = --probe-namespaces ] && echo namespaces && exit 0\n"
                     "printf '%s\\n' \"$@\" > " +
                         bin.join("args.txt") +
                         "\n"
                         "pwd > " +
                         bin.join("cwd.txt") +
                         "\n"
                         "tr '\\0' '\\n' < /proc/$$/environ > " +
                         bin.join("env.txt") +
                         "\n"
                         "test -f .git && echo present > " +
                         bin.join("git.txt") + " || echo absent > " + bin.join("git.txt") +
                         "\n"
                         "stat -c '%F %a' .git .talvendo > " +
                         bin.join("placeholders.txt") +
                         "\n"
                         "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n",
                     0755);
  FakeRuntime runtime(std::string("test -d \"$HOME\" && test -d \"$TMPDIR\" && echo ok > dirs.txt\n") +
                      testkit::kPrintProbe);
  auto launcher = f.launcher(runtime.path());
  {
    testkit::ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");
    ASSERT_TRUE(launcher->requireProcessSandboxBackend("Landlock"));
  }
  EXPECT_EQ(launcher->processSandbox().kind, "landlock");
  auto outcome = launcher->Run(testkit::ctx(), f.probe());
  ASSERT_EQ(errorText(outcome), "");
  EXPECT_EQ(outcome.Result.Status, "completed");

  const Lines args = readLines(bin.join("args.txt"));
  ASSERT_EQ(args.size(), 11u);
  const std::string scratch = args[4];
  const std::string canonical = testkit::real(f.worktree);
  // With its namespaces it must not run without them: no reaper is above it.
  EXPECT_EQ(args, (Lines{"--require-namespaces", "--workspace", canonical, "--scratch", scratch, "--deny-entry", ".git",
                         "--deny-entry", ".talvendo", "--", runtime.path()}));
  EXPECT_EQ(scratch.rfind("/tmp/talvendo-runtime-sandbox-", 0), 0u) << scratch;
  EXPECT_EQ(testkit::readFile(bin.join("cwd.txt")), canonical + "\n");
  EXPECT_EQ(testkit::readFile(bin.join("git.txt")), "absent\n");
  // The runner's own mount points, there before the helper starts and kept
  // until every command of the run is gone.
  EXPECT_EQ(readLines(bin.join("placeholders.txt")), (Lines{"directory 0", "directory 0"}));
  EXPECT_EQ(f.file("dirs.txt"), "ok\n");
  EXPECT_EQ(readLines(bin.join("env.txt")),
            concat(concat({"HOME=" + scratch + "/home", "LANG=C.UTF-8", "PATH=/usr/bin:/bin"}, kProbeEnvironment),
                   {"TEMP=" + scratch + "/tmp", "TMP=" + scratch + "/tmp", "TMPDIR=" + scratch + "/tmp",
                    "XDG_CACHE_HOME=" + scratch + "/home/.cache", "XDG_CONFIG_HOME=" + scratch + "/home/.config",
                    "XDG_STATE_HOME=" + scratch + "/home/.local/state"}));
  // Afterwards: the scratch is gone and the link is back.
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(f.file(".git"), "gitdir: /elsewhere\n");
  EXPECT_FALSE(fs::exists(f.worktree + ".talvendo-runtime-private"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.worktree + "/.talvendo")));
}

// Where no PID namespace ends the run with its first process, the run goes
// under the reaper: a setuid bubblewrap (which its parent's death does not
// reach) and a Landlock helper that makes no namespaces (where the operator
// allowed that form; elsewhere the run is refused). A daemon the runtime
// leaves in a session of its own is gone when Run returns. Stand-ins for
// both helpers run the command after "--" unconfined, as the real ones
// would leave such a daemon to the reaper.
TEST(CommandRuntimeLauncher, WithoutAPidNamespaceTheRunGoesUnderTheReaper) {
  struct Case {
    std::string name;
    std::string backend;
    std::string program;
    int mode;
    bool allowed;
    std::string error;
  };
  const Case cases[] = {
      {"setuid bubblewrap", "bubblewrap", "bwrap", 04755, false, ""},
      {"Landlock without namespaces", "landlock", "quarnel-landlock-exec", 0755, true, ""},
      {"Landlock without namespaces, not allowed", "landlock", "quarnel-landlock-exec", 0755, false,
       "runtime_process_sandbox_unavailable: hosted runner process sandbox is not allowed without namespaces"},
  };
  auto env = pinnedEnvironment();
  for (const Case& c : cases) {
    LauncherFixture f;
    testkit::TempDir bin;
    const std::string helper = bin.join(c.program);
    testkit::writeFile(helper,
                       "#!/bin/sh\n[ \"$*\" = --probe-namespaces ] && echo none && exit 0\n"
                       "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n",
                       c.mode);
    ASSERT_EQ(::chmod(helper.c_str(), c.mode), 0);
    const std::string token = "qs-unnamespaced-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases);
    const std::string log = f.worktree + "/daemon.log";
    FakeRuntime runtime(
        std::string(testkit::kPrintProbe) + "(setsid /bin/sh -c 'trap \"\" TERM HUP INT; while :; do echo x >> " + log +
        "; sleep 0.02; done' " + token + " >/dev/null 2>&1 &)\nuntil [ -s " + log + " ]; do sleep 0.01; done\n");
    auto launcher = f.launcher(runtime.path());
    {
      testkit::ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");
      ASSERT_TRUE(launcher->requireProcessSandboxBackend(c.backend)) << c.name;
    }
    // What the Landlock form sets aside for the run.
    testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
    runnertools::allowSandboxWithoutNamespaces(c.allowed);
    const auto outcome = launcher->Run(testkit::ctx(), f.probe());
    runnertools::allowSandboxWithoutNamespaces(false);
    EXPECT_EQ(errorText(outcome), c.error) << c.name;
    EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{}) << c.name;
    for (pid_t left : testkit::processesWithCommandLine(token)) ::kill(left, SIGKILL);
    EXPECT_EQ(fs::exists(log), c.error.empty()) << c.name;
  }
}

// The Landlock helper of this build when it has one, else one on PATH.
std::string landlockHelper() {
#ifdef QS_LANDLOCK_HELPER_PATH
  return QS_LANDLOCK_HELPER_PATH;
#else
  return base::lookPath("quarnel-landlock-exec").value_or("");
#endif
}

// A daemon the runtime starts in a session of its own, deaf to the polite
// signals and appending to a worktree file, ends with the run in the plain
// form and under the Landlock helper, whether the runtime exits, the run
// times out or the runner is killed outright: when Run returns (or soon
// after the runner's death) no process of the run is left. As nobody
// where no namespace can be made, the Landlock helper runs without any, a
// subreaper itself, under the reaper.
TEST(CommandRuntimeLauncher, NothingARuntimeStartsOutlivesItsRun) {
  struct Case {
    std::string form;  // "plain", "landlock" or "landlock without namespaces" (as nobody)
    std::string end;   // "exit", "timeout" or "runner killed"
    std::string error;
  };
  const std::string timedOut = "runtime_timeout: agent runtime exceeded its bounded execution time";
  const std::string bare = "landlock without namespaces";
  const std::vector<Case> cases = {
      {"plain", "exit", ""},    {"plain", "timeout", timedOut},    {"plain", "runner killed", ""},
      {"landlock", "exit", ""}, {"landlock", "timeout", timedOut}, {"landlock", "runner killed", ""},
      {bare, "exit", ""},       {bare, "timeout", timedOut},       {bare, "runner killed", ""},
  };
  const std::string helper = landlockHelper();
  auto env = pinnedEnvironment();
  for (const Case& c : cases) {
    if (c.form != "plain" && (helper.empty() || !fs::exists(helper))) continue;
    if (c.form == bare && ::getuid() != 0) continue;
    const std::string name = c.form + ": " + c.end;
    LauncherFixture f;
    // A runner starting elsewhere on this host (another test process) ends
    // the processes whose environment names its in-flight execution and
    // worktree: this run names a worktree of this process only.
    auto request = f.probe();
    request.Assignment.worktree_uuid = "worktree-" + std::to_string(::getpid());
    // Its own control group too: a group another test process's run holds
    // under a shared name would leave this run to the marks alone.
    request.Assignment.runner_execution_uuid =
        "execution-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases.data());
    // Not at the top: without namespaces nothing can be created there.
    fs::create_directories(f.worktree + "/sub");
    const std::string token =
        "qs-runtime-daemon-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases.data());
    FakeRuntime runtime(std::string(testkit::kPrintProbe) +
                        "(setsid /bin/sh -c 'trap \"\" TERM HUP INT; while :; do echo x >> sub/daemon.log; sleep 0.02; "
                        "done' " +
                        token + " >/dev/null 2>&1 &)\nuntil [ -s sub/daemon.log ]; do sleep 0.01; done\n" +
                        (c.end == "exit" ? "exit 0\n" : "touch sub/ready\nexec sleep 600\n"));
    auto launcher = f.launcher(runtime.path());
    if (c.form != "plain") {
      testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
      testkit::ScopedEnv path("PATH", fs::path(helper).parent_path().string() + ":/usr/bin:/bin");
      ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
    }
    if (c.form == bare) {
      for (const auto& entry : fs::recursive_directory_iterator(f.dir.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), testkit::otherUid(), testkit::otherUid()), 0) << entry.path();
      }
      ASSERT_EQ(::chown(f.dir.str().c_str(), testkit::otherUid(), testkit::otherUid()), 0);
    }
    // The runner: this process, or a child of it as nobody, or one killed outright.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const bool forked = c.form == bare || c.end == "runner killed";
    const pid_t runner = forked ? ::fork() : 0;
    ASSERT_GE(runner, 0);
    if (forked && runner == 0) {
      if (c.form == bare && !testkit::becomeOtherUserWithoutNamespaces()) ::_exit(99);
      // The operator's opt-in to the form without namespaces.
      if (c.form == bare) runnertools::allowSandboxWithoutNamespaces(true);
      auto ctx = base::Context::withTimeout(testkit::ctx(), 4s);
      const std::string text = errorText(launcher->Run(ctx, request));
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    base::UniqueFd said(out[0]);
    if (c.end == "runner killed") {
      ASSERT_TRUE(testkit::eventually([&] { return fs::exists(f.worktree + "/sub/ready"); })) << name;
      ASSERT_FALSE(testkit::processesWithCommandLine(token).empty()) << name;
      ::kill(runner, SIGKILL);
      ::waitpid(runner, nullptr, 0);
      EXPECT_TRUE(testkit::eventually([&] { return testkit::processesWithCommandLine(token).empty(); })) << name;
    } else {
      std::string text;
      if (forked) {
        char buffer[512];
        for (ssize_t n; (n = ::read(said.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        int status = 0;
        ::waitpid(runner, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
      } else {
        auto ctx = base::Context::withTimeout(testkit::ctx(), 4s);
        text = errorText(launcher->Run(ctx, request));
      }
      EXPECT_EQ(text, c.error) << name;
      EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{}) << name;
    }
    const auto size = fs::file_size(f.worktree + "/sub/daemon.log");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fs::file_size(f.worktree + "/sub/daemon.log"), size) << name << ": the log still grows";
  }
}

TEST(CommandRuntimeLauncher, TheRealLandlockHelperConfinesTheChildToItsDirectories) {
  const std::string helper = landlockHelper();
  if (helper.empty() || !fs::exists(helper)) GTEST_SKIP() << "no Landlock helper in this build";
  auto env = pinnedEnvironment();
  LauncherFixture f;
  testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
  fs::create_directories(f.dir.join("config"));
  fs::create_directories(f.dir.join("second-worktree"));
  testkit::writeFile(f.dir.join("config/config.json"), "{}\n");
  testkit::writeFile(f.dir.join("second-worktree/notes.txt"), "theirs\n");
  FakeRuntime runtime(
      "{\n"
      "  echo mine > inside.txt && cat inside.txt > /dev/null && echo workspace\n"
      "  echo x > \"$TMPDIR/t\" && cat \"$TMPDIR/t\" > /dev/null && echo scratch\n"
      "  cat " +
      f.dir.join("config/config.json") +
      " > /dev/null 2>&1 && echo config\n"
      "  cat " +
      f.dir.join("second-worktree/notes.txt") +
      " > /dev/null 2>&1 && echo second\n"
      "  touch /usr/landlock-probe 2>/dev/null && echo usr\n"
      "  true\n"
      "} > result.txt\n"
      "exit 7\n");
  auto launcher = f.launcher(runtime.path());
  {
    testkit::ScopedEnv path("PATH", fs::path(helper).parent_path().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
  }
  auto outcome = launcher->Run(testkit::ctx(), f.probe());
  EXPECT_EQ(errorText(outcome), "runtime_exit_failed: agent runtime exited unsuccessfully");
  ASSERT_TRUE(outcome.Error && outcome.Error->causes().size() == 1);
  EXPECT_EQ(outcome.Error->causes()[0].text(), "exit status 7");
  EXPECT_EQ(readLines(f.worktree + "/result.txt"), (Lines{"workspace", "scratch"}));
  EXPECT_FALSE(fs::exists("/usr/landlock-probe"));
  EXPECT_EQ(f.file(".git"), "gitdir: /elsewhere\n");
}

// A daemon the agent leaves behind, waiting to rewrite the Git link once the
// runner has put it back: it is gone before the link is restored. The run
// also sees no private directory and may create entries at the top level.
TEST(CommandRuntimeLauncher, NoProcessOfALandlockRunOutlivesTheGitLinkRestore) {
  const std::string helper = landlockHelper();
  if (helper.empty() || !fs::exists(helper)) GTEST_SKIP() << "no Landlock helper in this build";
  auto env = pinnedEnvironment();
  LauncherFixture f;
  testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
  fs::create_directories(f.worktree + "/.talvendo");
  testkit::writeFile(f.worktree + "/.talvendo/state", "private\n");
  const std::string token = "qs-agent-daemon-" + std::to_string(::getpid());
  FakeRuntime runtime("(setsid /bin/sh -c 'until [ -f .git ]; do sleep 0.01; done; echo \"gitdir: /planted\" > .git' " +
                      token +
                      " &)\n"
                      "cat .talvendo/state > leaked.txt 2>/dev/null\n"
                      "mkdir made-at-top\n" +
                      std::string(testkit::kPrintProbe));
  auto launcher = f.launcher(runtime.path());
  {
    testkit::ScopedEnv path("PATH", fs::path(helper).parent_path().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
  }
  auto outcome = launcher->Run(testkit::ctx(), f.probe());
  EXPECT_EQ(errorText(outcome), "");
  EXPECT_FALSE(testkit::anyProcessWithCommandLine(token)) << "the agent's daemon outlived its run";
  EXPECT_EQ(f.file(".git"), "gitdir: /elsewhere\n");
  EXPECT_EQ(f.file("leaked.txt"), "");
  EXPECT_TRUE(fs::is_directory(f.worktree + "/made-at-top"));
}

// While the Git link is isolated (Landlock) or where the worktree has no
// private directory, the runtime tries to plant a Git configuration that
// names a program and a private directory of its own: neither reaches the
// worktree, the link comes back and the run completes, under either backend.
TEST(CommandRuntimeLauncher, MissingPrivateEntriesCannotBePlanted) {
  const std::string helper = landlockHelper();
  auto env = pinnedEnvironment();
  for (const std::string backend : {"landlock", "bubblewrap"}) {
    SCOPED_TRACE(backend);
    if (backend == "landlock" && (helper.empty() || !fs::exists(helper))) continue;
    if (backend == "bubblewrap" && !base::lookPath("bwrap")) continue;
    LauncherFixture f;
    testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
    FakeRuntime runtime(
        "{ mkdir -p .git && printf '[core]\\n\\tfsmonitor = /tmp/x\\n' > .git/config; } 2>/dev/null\n"
        "echo mine > .talvendo 2>/dev/null; mkdir -p .talvendo/x 2>/dev/null\n"
        "mkdir made-at-top\n" +
        std::string(testkit::kPrintProbe));
    auto launcher = f.launcher(runtime.path());
    {
      testkit::ScopedEnv path("PATH", fs::path(helper).parent_path().string() + ":/usr/bin:/bin");
      ASSERT_TRUE(launcher->requireProcessSandboxBackend(backend));
    }
    auto outcome = launcher->Run(testkit::ctx(), f.probe());
    EXPECT_EQ(errorText(outcome), "");
    EXPECT_EQ(outcome.Result.Status, "completed");
    EXPECT_EQ(f.file(".git"), "gitdir: /elsewhere\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.worktree + "/.talvendo")));
    EXPECT_TRUE(fs::is_directory(f.worktree + "/made-at-top"));
  }
}

// A run ended from outside: the helper is asked to stop, ends the runtime
// and its daemon, and only then is the link put back.
TEST(CommandRuntimeLauncher, AnEndedLandlockRunLeavesNoProcessBeforeTheRestore) {
  const std::string helper = landlockHelper();
  if (helper.empty() || !fs::exists(helper)) GTEST_SKIP() << "no Landlock helper in this build";
  auto env = pinnedEnvironment();
  LauncherFixture f;
  testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
  const std::string token = "qs-agent-daemon-ended-" + std::to_string(::getpid());
  // The daemon keeps trying: the mask refuses it during the run, and only
  // a daemon that outlived the run could plant once the link is back.
  FakeRuntime runtime(
      "(setsid /bin/sh -c 'while :; do echo \"gitdir: /planted\" > .git; sleep 0.01; done 2>/dev/null' " + token +
      " &)\nexec sleep 600\n");
  auto launcher = f.launcher(runtime.path());
  {
    testkit::ScopedEnv path("PATH", fs::path(helper).parent_path().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
  }
  auto ctx = base::Context::withCancel(testkit::ctx());
  std::thread ender([&] {
    testkit::eventually([&] { return testkit::anyProcessWithCommandLine(token); });
    ctx.cancel();
  });
  auto outcome = launcher->Run(ctx, f.probe());
  ender.join();
  EXPECT_EQ(errorText(outcome), "runtime_timeout: agent runtime exceeded its bounded execution time");
  EXPECT_FALSE(testkit::anyProcessWithCommandLine(token)) << "the agent's daemon outlived its run";
  EXPECT_EQ(f.file(".git"), "gitdir: /elsewhere\n");
}

TEST(CommandRuntimeLauncher, ALandlockRunThatFailsLeavesNoScratchOrIsolationBehind) {
  LauncherFixture f;
  testkit::TempDir tmp;
  testkit::TempDir bin;
  testkit::writeFile(bin.join("quarnel-landlock-exec"),
                     "#!/bin/sh\n[ \"$*\" = --probe-namespaces ] && echo namespaces\nexit 0\n", 0755);
  auto launcher = f.launcher("/bin/true");
  {
    testkit::ScopedEnv path("PATH", bin.str());
    ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
  }
  testkit::ScopedEnv tmpdir("TMPDIR", tmp.str());
  // Fails after the scratch was made: a coding run without tools.
  auto coding = f.probe();
  coding.Assignment.runtime_profile = "software-development-v1";
  EXPECT_EQ(errorText(launcher->Run(testkit::ctx(), coding)),
            "runner_local_policy_unavailable: software development requires an explicit server-derived local tool "
            "policy");
  // Fails at the Git link: a symbolic link is no link file.
  fs::create_symlink("elsewhere", f.worktree + "/.git");
  EXPECT_EQ(errorText(launcher->Run(testkit::ctx(), f.probe())),
            "runtime_private_metadata_invalid: hosted worktree private Git metadata must be a regular link");
  base::waitForDetachedRemovals();
  EXPECT_TRUE(fs::is_empty(tmp.str()));
  EXPECT_TRUE(fs::is_symlink(f.worktree + "/.git"));
}

// A passing stand-in for the Landlock helper in bin: it masks nothing.
void writePassingLandlockHelper(const testkit::TempDir& bin) {
  testkit::writeFile(bin.join("quarnel-landlock-exec"),
                     "#!/bin/sh\n[ \"$*\" = --probe-namespaces ] && echo namespaces && exit 0\n"
                     "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n",
                     0755);
}

// What the child does to the link while it is set aside, and what the
// restore finds: a link planted in its place stays for the worktree
// manager's recovery to refuse (the real one waits beside the worktree); a
// set-aside link rewritten comes back, and is named a forged link.
TEST(CommandRuntimeLauncher, AChildThatForgesTheGitLinkWhileIsolatedFailsTheRun) {
  struct Case {
    const char* name;
    std::string body;
    std::string want, link, setAside;  // setAside "" when gone
  };
  const Case cases[] = {
      {"planted at .git", "rmdir .git\necho 'gitdir: /planted' > .git\n",
       "runtime_private_metadata_unavailable: private Git metadata was not restored after runtime completion",
       "gitdir: /planted\n", "gitdir: /elsewhere\n"},
      {"the set-aside link rewritten", "echo 'gitdir: /planted' > \"$PWD.talvendo-runtime-private/git-link\"\n",
       "worktree_git_link_invalid: restored worktree Git link is not the isolated one", "gitdir: /planted\n", ""},
  };
  for (const auto& c : cases) {
    LauncherFixture f;
    testkit::writeFile(f.worktree + "/.git", "gitdir: /elsewhere\n");
    testkit::TempDir bin;
    writePassingLandlockHelper(bin);
    // The runner's placeholder goes first: the stand-in masks nothing.
    FakeRuntime runtime(c.body + testkit::kPrintProbe);
    auto launcher = f.launcher(runtime.path());
    {
      testkit::ScopedEnv path("PATH", bin.str());
      ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
    }
    auto outcome = launcher->Run(testkit::ctx(), f.probe());
    EXPECT_EQ(errorText(outcome), c.want) << c.name;
    EXPECT_EQ(outcome.Result.Status, "") << c.name;
    EXPECT_TRUE(outcome.SessionStopped) << c.name;
    EXPECT_FALSE(outcome.GitLinkRestored) << c.name;
    EXPECT_EQ(f.file(".git"), c.link) << c.name;
    const std::string setAside = f.worktree + ".talvendo-runtime-private/git-link";
    EXPECT_EQ(fs::exists(setAside) ? testkit::readFile(setAside) : "", c.setAside) << c.name;
  }
}

// Commands that block until the test lets them go, whatever their context
// says: a command the session's stop cannot end.
class BlockingCommands final : public runnertools::CommandRunner {
 public:
  explicit BlockingCommands(std::string started) : started_(std::move(started)) {}
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec&) const override {
    testkit::writeFile(started_, "");
    while (!released_) std::this_thread::sleep_for(5ms);
    return {{}, base::Error("released")};
  }
  void release() { released_ = true; }

 private:
  std::string started_;
  std::atomic<bool> released_{false};
};

// A command still running when the session's stop bound runs out: the run
// fails runner_local_server_shutdown_failed, and the worktree stays as the
// command may still see it, ".git" set aside and the masks' placeholders in
// place, for no Git of the runner's to follow meanwhile.
TEST(CommandRuntimeLauncher, ASessionThatDidNotStopKeepsTheWorktreeIsolatedAndMasked) {
  auto env = pinnedEnvironment();
  LauncherFixture f;
  auto request = f.coding();
  const std::string link = f.file(".git");
  testkit::TempDir bin;
  writePassingLandlockHelper(bin);
  const std::string started = bin.join("command-started");
  auto commands = std::make_shared<BlockingCommands>(started);
  // The agent asks for a command, and exits once it runs, without the answer.
  FakeRuntime runtime(
      "exec /usr/bin/python3 - <<'EOF'\n"
      "import json, os, socket, time\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(os.environ['QUARNEL_RUNNER_LOCAL_TOOL_SOCKET'])\n"
      "s.sendall((json.dumps({'protocol_version': os.environ['QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL'],\n"
      "  'request_id': 'request-1', 'authorization': os.environ['QUARNEL_RUNNER_LOCAL_TOOL_TOKEN'],\n"
      "  'tool_name': 'workspace.run_command', 'arguments': {'command_id': 'lint'}}) + '\\n').encode())\n"
      "while not os.path.exists('" +
      started +
      "'):\n"
      "    time.sleep(0.01)\n"
      "EOF\n");
  auto launcher = f.launcher(runtime.path());
  launcher->setCommandSandboxFactory(
      [commands]() -> base::Result<std::shared_ptr<runnertools::CommandRunner>> { return commands; });
  launcher->setSessionStopBound(300ms);
  {
    testkit::ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");
    ASSERT_TRUE(launcher->requireProcessSandboxBackend("landlock"));
  }
  auto outcome = launcher->Run(testkit::ctx(), request);
  EXPECT_EQ(errorText(outcome),
            "runner_local_server_shutdown_failed: runner-local server did not stop before runtime completion");
  EXPECT_FALSE(outcome.SessionStopped);
  EXPECT_FALSE(outcome.GitLinkRestored);
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(fs::is_directory(f.worktree + "/.git")) << "the placeholder went";
  EXPECT_TRUE(fs::is_directory(f.worktree + "/.talvendo")) << "the placeholder went";
  EXPECT_EQ(testkit::readFile(f.worktree + ".talvendo-runtime-private/git-link"), link);
  commands->release();
}

TEST(CommandRuntimeLauncher, AChildThatReplacesItsSocketFailsTheRunAtShutdown) {
  LauncherFixture f;
  auto request = f.coding();
  FakeRuntime runtime("rm -f \"$QUARNEL_RUNNER_LOCAL_TOOL_SOCKET\"\n: > \"$QUARNEL_RUNNER_LOCAL_TOOL_SOCKET\"\n");
  auto outcome = f.launcher(runtime.path())->Run(testkit::ctx(), request);
  EXPECT_EQ(errorText(outcome),
            "runner_local_server_shutdown_failed: runner-local server did not stop before runtime completion");
  EXPECT_EQ(outcome.Result.Status, "");
}

// An execution of this test's own, whose group no other test takes; empty
// where no control group can be made here (with the reason in why).
std::string runGroupExecution(std::string& why) {
  auto place = base::findRunGroupPlace();
  if (!place) {
    why = place.error().text();
    return "";
  }
  std::random_device random;
  const std::string execution = "launcher-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  auto probe = base::RunGroup::create(*place, execution);
  if (!probe) {
    why = probe.error().text();
    return "";
  }
  (void)MUST(probe->end());
  return execution;
}

std::string runGroupPath(const runnerprotocol::Assignment& a) {
  return MUST(base::findRunGroupPlace()).dir + "/" + base::runGroupName(a.runner_execution_uuid, a.worktree_uuid);
}

// The agent and what it starts run in the run's group, named after the
// execution and its worktree, which is gone once the run is. Another run of
// the same execution (another serve's, another worktree) keeps its group
// and its processes.
TEST(CommandRuntimeLauncher, TheAgentRunsInItsRunsControlGroupWhichEndsWithTheRun) {
  std::string why;
  const std::string execution = runGroupExecution(why);
  if (execution.empty()) GTEST_SKIP() << "no control group can be made: " << why;
  LauncherFixture f;
  auto request = f.probe();
  request.Assignment.runner_execution_uuid = execution;
  auto other = MUST(base::RunGroup::create(MUST(base::findRunGroupPlace()),
                                           base::runGroupName(execution, "worktree-of-another-serve")));
  base::SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = other.dirFd();
  const pid_t othersProcess = MUST(base::spawnChild("/bin/sleep", {"sleep", "600"}, {}, settings));
  FakeRuntime runtime(std::string("grep '^0::' /proc/$$/cgroup > cgroup.txt\n") + testkit::kPrintProbe);
  auto outcome = f.launcher(runtime.path())->Run(testkit::ctx(), request);
  ASSERT_EQ(errorText(outcome), "");
  EXPECT_EQ(outcome.Result.Status, "completed");
  EXPECT_TRUE(f.file("cgroup.txt").ends_with("/quarnel-sabrel/" + execution + "." + request.Assignment.worktree_uuid +
                                             "\n"))
      << f.file("cgroup.txt");
  EXPECT_FALSE(fs::exists(runGroupPath(request.Assignment)));
  EXPECT_EQ(MUST(other.processes()), std::vector<pid_t>{othersProcess});
  EXPECT_EQ(MUST(other.end()).processes, std::vector<pid_t>{othersProcess});
  ::waitpid(othersProcess, nullptr, 0);
}

TEST(CommandRuntimeLauncher, ARunThatFailsBeforeItsAgentStartsLeavesNoControlGroup) {
  std::string why;
  const std::string execution = runGroupExecution(why);
  if (execution.empty()) GTEST_SKIP() << "no control group can be made: " << why;
  LauncherFixture f;
  auto request = f.coding();
  request.Assignment.runner_execution_uuid = execution;
  auto launcher = f.launcher("/bin/true");
  launcher->setCommandSandboxFactory(nullptr);
  EXPECT_EQ(errorText(launcher->Run(testkit::ctx(), request)),
            "command_executor_unavailable: runner-local command sandbox is not configured");
  EXPECT_FALSE(fs::exists(runGroupPath(request.Assignment)));
}

}  // namespace
}  // namespace runner::runtime
