/*
 * Drives the sandbox.run, sandbox.package and status surface of an executor with a scripted
 * command runner and a recording packager, so no command under test starts a process. ToolSandbox
 * wires these to a temporary workspace and a log directory beside it. A test sets an answer
 * function, makes a call, then compares the returned text or JSON with what the runner and
 * packager recorded and with the log files on disk. An answer must be set before the call that is
 * to use it, and it stays in force for later calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "runnertools/executor.h"
#include "testkit/testkit.h"

namespace runnertools {
namespace {

// Answers each command with the test's outcome and keeps every spec.
class ScriptedRunner final : public CommandRunner {
 public:
  // The outcome pairs a result with an optional error, and a test may fill both: a timeout carries
  // the output so far beside its error. By default a command exits 0 with no output.
  std::function<CommandOutcome(const CommandSpec&)> answer = [](const CommandSpec&) {
    return CommandOutcome{CommandResult{0, "", ""}, std::nullopt};
  };
  CommandOutcome Run(const base::Context&, const CommandSpec& spec) const override {
    std::lock_guard lock(mu_);
    // Recorded before answering, so a command whose answer is an error still counts in specs.
    specs.push_back(spec);
    return answer(spec);
  }
  // Mutable because Run is const yet has to record.
  mutable std::mutex mu_;
  mutable std::vector<CommandSpec> specs;
};

// The requests vector has no lock, so tests must not let two packagings overlap.
class RecordingPackager final : public SandboxPackager {
 public:
  std::function<base::Result<SandboxPackageResult>()> answer = [] {
    return SandboxPackageResult{.Status = "uploaded", .Format = "git_bundle_v3"};
  };
  std::vector<SandboxPackageRequest> requests;
  base::Result<SandboxPackageResult> Package(const base::Context&, const SandboxPackageRequest& request) override {
    requests.push_back(request);
    return answer();
  }
};

// Members initialise in this order: dir comes first because both paths derive from it, and it is
// destroyed last, after the executor. The runner and packager are shared with the executor, so a
// test can change their answers after construction.
struct ToolSandbox {
  testkit::TempDir dir;
  // RunPassesAnIsolatedSpecWithoutNetwork compares the spec's WorkspaceRoot with this string
  // exactly, so it has to be spelled as the executor passes it on.
  std::string workspace = testkit::real(dir.str()) + "/workspace";
  std::string logs = testkit::real(dir.str()) + "/logs";
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<RecordingPackager> packager = std::make_shared<RecordingPackager>();
  std::shared_ptr<Executor> executor;

  ToolSandbox() {
    std::filesystem::create_directory(workspace);
    // Must exist before configureSandbox, which refuses a missing log root.
    std::filesystem::create_directory(logs);
    executor = MUST(Executor::create(workspace, runner, sandboxPolicy(true, true)));
    MUST(executor->configureSandbox(logs, packager));
  }
  // "<code>: <message>" of a refusal, or the result as JSON.
  std::string call(std::string_view tool, std::string_view arguments) {
    auto result = executor->execute(testkit::ctx(), tool, arguments);
    if (!result) return result.error().Code + ": " + result.error().Message;
    return result->dump();
  }
  base::json::Value status() { return *executor->sandboxStatus(); }
  base::json::Value run(std::string_view arguments) {
    auto result = executor->execute(testkit::ctx(), "sandbox.run", arguments);
    // The message is streamed only when the check fails, so error() is not read on a success. A
    // failure yields an empty value and lets the test go on.
    EXPECT_TRUE(result) << result.error().Message;
    return result ? *result : base::json::Value();
  }
};

// Hashes with the system tool, as a check independent of the executor's own digest. Its output is
// the digest, then the file name; 256 bits at 4 per hex digit make the first 64 characters.
std::string sha256sum(const std::string& path) {
  base::ProcessOptions options;
  options.argv = {"sha256sum", path};
  return MUST(base::runProcess(testkit::ctx(), options)).stdoutData.substr(0, 64);
}

TEST(SandboxTools, ConfiguringNeedsAPackagerAndALogRootOutsideTheWorkspace) {
  ToolSandbox s;
  // A second executor, because the fixture's own is already configured.
  auto executor = MUST(Executor::create(s.workspace, s.runner, sandboxPolicy(true, true)));
  std::filesystem::create_directory(s.workspace + "/logs");
  testkit::writeFile(s.dir.join("file"), "");
  struct Case {
    std::string name, logRoot;
    bool packager;
    std::string want;
  };
  // Containment is checked both ways: "inside" puts the logs under the workspace, "around" picks
  // the directory that holds the workspace. The accepted case comes last, on the same executor, so
  // it also shows that earlier refusals do not block a later valid configuration.
  std::vector<Case> cases = {
      {"no packager", s.logs, false, "sandbox-v1 requires a packager"},
      {"missing root", s.dir.join("missing"), true,
       "sandbox log root is unavailable: lstat " + s.dir.join("missing") + ": no such file or directory"},
      {"a file", s.dir.join("file"), true, "sandbox log root must be a directory"},
      {"inside", s.workspace + "/logs", true, "sandbox log root must be outside the workspace"},
      {"around", s.dir.str(), true, "sandbox log root must be outside the workspace"},
      {"beside", s.logs, true, ""},
  };
  for (const auto& c : cases) {
    auto configured = executor->configureSandbox(c.logRoot, c.packager ? s.packager : nullptr);
    EXPECT_EQ(configured ? "" : configured.error().text(), c.want) << c.name;
  }
}

TEST(SandboxTools, RunRefusesBadArgumentsBeforeRunning) {
  ToolSandbox s;
  std::string sixtyFive = R"({"argv":[)";
  // The array is left open here; the cases add the closing "]}".
  for (int i = 0; i < 65; ++i) sixtyFive += std::string(i ? "," : "") + "\"a\"";
  std::string sixtyFour = R"({"argv":[)";
  for (int i = 0; i < 64; ++i) sixtyFour += std::string(i ? "," : "") + "\"a\"";
  struct Case {
    std::string arguments, want;  // "" runs
  };
  const std::string argvBound = "invalid_arguments: argv must have 1 to 64 items";
  const std::string timeoutBound = "invalid_arguments: timeout_s must be between 1 and 900";
  // The upper bounds are tested from both sides: 65 items against 64, 4097 bytes against 4096, 901
  // seconds against 900.
  std::vector<Case> cases = {
      {R"({"argv":[]})", argvBound},
      {sixtyFive + "]}", argvBound},
      {sixtyFour + "]}", ""},
      {R"({"argv":[")" + std::string(4097, 'x') + R"("]})", "invalid_arguments: an argv item exceeds its byte bound"},
      {R"({"argv":[")" + std::string(4096, 'x') + R"("]})", ""},
      {R"({"argv":["true"],"timeout_s":-1})", timeoutBound},
      {R"({"argv":["true"],"timeout_s":901})", timeoutBound},
      {R"({"argv":["true"],"timeout_s":900})", ""},
      {R"({"argv":["true"],"cwd":".git/hooks"})", "path_private: workspace private metadata is unavailable"},
      {R"({"argv":["true"],"cwd":"../x"})", "path_outside_workspace: workspace path escapes the leased root"},
  };
  for (const auto& c : cases) {
    std::string got = s.call("sandbox.run", c.arguments);
    if (c.want.empty()) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // command_index leads because the keys are sorted.
      EXPECT_EQ(got.rfind("{\"command_index\"", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.arguments.substr(0, 60);
    }
  }
  // The three are the cases that want "": 64 items, a 4096-byte item and a 900-second timeout.
  // Refused calls neither reach the runner nor count as commands run.
  EXPECT_EQ(s.runner->specs.size(), 3u);
  EXPECT_EQ(s.status()["commands_run"], 3);
}

TEST(SandboxTools, RunPassesAnIsolatedSpecWithoutNetwork) {
  ToolSandbox s;
  std::filesystem::create_directory(s.workspace + "/src");
  // Leaves out cwd and timeout_s, so the checks on the first spec below show the defaults: the
  // workspace root and 300 seconds.
  s.run(R"({"argv":["make","all"],"env":{"A":"1"}})");
  s.run(R"({"argv":["true"],"cwd":"./src/","timeout_s":7})");
  s.run(R"({"argv":["true"],"cwd":"."})");
  ASSERT_EQ(s.runner->specs.size(), 3u);
  const auto& first = s.runner->specs[0];
  EXPECT_EQ(first.Argv, (std::vector<std::string>{"make", "all"}));
  EXPECT_EQ(first.WorkspaceRoot, s.workspace);
  EXPECT_EQ(first.WorkingDirectory, ".");
  EXPECT_EQ(first.Timeout, std::chrono::seconds(300));
  // 8 * 1024 * 1024, the same number that status reports as log_cap_bytes.
  EXPECT_EQ(first.MaxOutputBytes, 8388608);
  EXPECT_EQ(first.NetworkMode, "deny");
  EXPECT_EQ(first.Environment, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_FALSE(first.Test);
  EXPECT_FALSE(first.WorkspaceReadOnly);
  EXPECT_TRUE(first.ReadOnlyRoots.empty());
  // "./src/" reaches the runner normalised, without the leading dot or the trailing slash.
  EXPECT_EQ(s.runner->specs[1].WorkingDirectory, "src");
  EXPECT_EQ(s.runner->specs[1].Timeout, std::chrono::seconds(7));
  EXPECT_EQ(s.runner->specs[2].WorkingDirectory, ".");
}

TEST(SandboxTools, RunRecordsLogsAndAnswersTails) {
  ToolSandbox s;
  s.runner->answer = [](const CommandSpec&) { return CommandOutcome{CommandResult{3, "hello", "oops"}, std::nullopt}; };
  auto first = s.run(R"({"argv":["sh","-c","x"]})");
  // Logs are named by command index. The header gives each stream's byte count, and a newline
  // follows the output even though "hello" has none of its own.
  EXPECT_EQ(testkit::readFile(s.logs + "/1.log"), "== stdout (5 bytes) ==\nhello\n== stderr (4 bytes) ==\noops\n");
  EXPECT_EQ(testkit::fileMode(s.logs + "/1.log"), 0600);
  EXPECT_EQ(first["command_index"], 1);
  EXPECT_EQ(first["exit_code"], 3);
  EXPECT_EQ(first["timed_out"], false);
  EXPECT_EQ(first["output_exceeded"], false);
  // The digest covers the whole log file, headers included, not just the output.
  EXPECT_EQ(first["log_sha256"], sha256sum(s.logs + "/1.log"));
  EXPECT_EQ(first["stdout_tail"], "hello");
  EXPECT_EQ(first["stderr_tail"], "oops");
  EXPECT_EQ(first["stdout_bytes"], 5);
  EXPECT_EQ(first["stderr_bytes"], 4);
  // A map on the wire: keys in byte order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command_index", "duration_ms", "exit_code", "log_sha256", "output_exceeded",
                                            "stderr_bytes", "stderr_tail", "stdout_bytes", "stdout_tail",
                                            "timed_out"}));

  // 32767 ASCII bytes then a two-byte character straddling the cut.
  std::string big = std::string(40000, 'a') + "\xc3\xa9" + std::string(32767, 'b');
  // The result says exit code 0 while the error says timeout, so the -1 expected below shows that
  // the error overrides the runner's code.
  s.runner->answer = [&](const CommandSpec&) {
    return CommandOutcome{CommandResult{0, big, "partial"}, commandRunnerError("command_timeout", "timed out")};
  };
  auto timedOut = s.run(R"({"argv":["sleep","1000"]})");
  EXPECT_EQ(timedOut["command_index"], 2);
  EXPECT_EQ(timedOut["exit_code"], -1);
  EXPECT_EQ(timedOut["timed_out"], true);
  // The count is of the full output, 40000 + 2 + 32767 = 72769 bytes, not of the tail.
  EXPECT_EQ(timedOut["stdout_bytes"], big.size());
  // A tail of 32768 bytes would start at the second byte of the two-byte character. The cut moves
  // forward past it, leaving 32767 bytes of valid UTF-8 instead of a broken character.
  EXPECT_EQ(timedOut["stdout_tail"], std::string(32767, 'b'));
  EXPECT_EQ(timedOut["stderr_tail"], "partial");

  s.runner->answer = [](const CommandSpec&) {
    return CommandOutcome{CommandResult{0, "x", ""}, commandRunnerError("command_output_exceeded", "too much")};
  };
  auto exceeded = s.run(R"({"argv":["yes"]})");
  EXPECT_EQ(exceeded["output_exceeded"], true);
  EXPECT_EQ(exceeded["exit_code"], -1);
  // An interrupted command still gets its number and its log, unlike the failures in
  // FailedRunsLeaveNoRecord.
  EXPECT_TRUE(std::filesystem::exists(s.logs + "/3.log"));
}

TEST(SandboxTools, FailedRunsLeaveNoRecord) {
  ToolSandbox s;
  struct Case {
    std::string name;
    CommandOutcome outcome;
    std::string want;
  };
  // An error without a code gets a general one and its text "boom" stays out of the answer; a
  // coded error is passed through as it is.
  std::vector<Case> cases = {
      {"uncoded", {{}, base::Error("boom")}, "command_failed: isolated sandbox command failed"},
      {"coded",
       {{}, commandRunnerError("sandbox_unavailable", "bubblewrap is missing")},
       "sandbox_unavailable: bubblewrap is missing"},
  };
  for (const auto& c : cases) {
    s.runner->answer = [&](const CommandSpec&) { return c.outcome; };
    EXPECT_EQ(s.call("sandbox.run", R"({"argv":["x"]})"), c.want) << c.name;
  }
  // Succeeds, so that the missing log directory is the only cause of the next refusal. It also
  // replaces the lambda holding a reference to the loop's case.
  s.runner->answer = [](const CommandSpec&) { return CommandOutcome{CommandResult{0, "", ""}, std::nullopt}; };
  std::filesystem::remove_all(s.logs);
  EXPECT_EQ(s.call("sandbox.run", R"({"argv":["x"]})"), "sandbox_log_unavailable: the command log could not be kept");
  std::filesystem::create_directory(s.logs);
  // Index 1 shows that none of the three failures used up a number, the one whose command
  // succeeded but could not be logged included.
  EXPECT_EQ(s.run(R"({"argv":["x"]})")["command_index"], 1);
  EXPECT_TRUE(std::filesystem::exists(s.logs + "/1.log"));
}

TEST(SandboxTools, OneCommandOrPackageAtATime) {
  ToolSandbox s;
  // A first command that runs until released; one let through beside it
  // would return at once and show in the specs.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  s.runner->answer = [&](const CommandSpec&) {
    // Only the first call signals and waits; a second set_value on the same promise would throw.
    if (calls++ == 0) {
      started.set_value();
      released.wait();
    }
    return CommandOutcome{CommandResult{0, "", ""}, std::nullopt};
  };
  std::thread first([&] { (void)s.executor->execute(testkit::ctx(), "sandbox.run", R"({"argv":["first"]})"); });
  // Waits until the first command is inside the runner, so the calls below are certain to find the
  // executor busy.
  started.get_future().wait();
  auto run = s.executor->execute(testkit::ctx(), "sandbox.run", R"({"argv":["x"]})");
  auto package = s.executor->execute(testkit::ctx(), "sandbox.package", "{}");
  const auto busy = s.status()["busy"];
  // Released before any check, so a failing one cannot leave the thread behind.
  release.set_value();
  first.join();
  EXPECT_EQ(busy, true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Code, "command_busy");
  EXPECT_EQ(run.error().Message, "another sandbox command is still running; wait for its result");
  EXPECT_TRUE(run.error().Retryable);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().Message, "a sandbox command is still running");
  EXPECT_TRUE(package.error().Retryable);
  EXPECT_EQ(s.status()["busy"], false);
  // Only the first command got as far as the runner; the refused one left no spec.
  EXPECT_EQ(s.runner->specs.size(), 1u);
}

TEST(SandboxTools, StopsAfterTwoHundredRecordedCommands) {
  ToolSandbox s;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.executor->execute(testkit::ctx(), "sandbox.run", R"({"argv":["x"]})"));
  // The 201st call is refused before the runner sees it, so specs stays at 200.
  EXPECT_EQ(s.call("sandbox.run", R"({"argv":["x"]})"), "sandbox_command_limit: this sandbox already ran 200 commands");
  EXPECT_EQ(s.runner->specs.size(), 200u);
}

TEST(SandboxTools, PackageChecksEachPathAndRelaysThePackager) {
  ToolSandbox s;
  std::filesystem::create_directories(s.workspace + "/src");
  testkit::writeFile(s.workspace + "/src/a.c", "a");
  std::filesystem::create_directory(s.dir.join("outside"));
  std::filesystem::create_directory_symlink(s.dir.join("outside"), s.workspace + "/out");
  // The link itself exists but its target does not, which sets it apart from a path that is simply
  // absent, such as src/deleted.c below.
  std::filesystem::create_symlink("missing-target", s.workspace + "/dangling");
  // Gives the package request a recorded command to carry, checked through Commands below.
  s.run(R"({"argv":["make"]})");

  std::string many = R"({"paths":[)";
  // The same name 129 times, one over the bound: repeats count towards it.
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"a\"";
  struct Case {
    std::string arguments, want;
  };
  // "out/new.txt" does not exist, yet it is refused for its parent, a link that leads out of the
  // workspace. A missing file is no shelter from the symlink check.
  std::vector<Case> cases = {
      {many + "]}", "invalid_arguments: paths must have at most 128 items"},
      {R"({"paths":["dangling"]})", "path_unavailable: workspace path does not exist"},
      {R"({"paths":["out/new.txt"]})", "path_outside_workspace: workspace symlink escapes the leased root"},
      {R"({"paths":["out"]})", "path_outside_workspace: workspace symlink escapes the leased root"},
      {R"({"paths":[".git/config"]})", "path_private: workspace private metadata is unavailable"},
      {R"({"paths":["/etc"]})", "path_outside_workspace: workspace path must be relative"},
      {R"({"paths":["."]})", "path_invalid: workspace file path is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.call("sandbox.package", c.arguments), c.want) << c.arguments.substr(0, 40);
  EXPECT_TRUE(s.packager->requests.empty());

  // A path with nothing behind it is accepted, so a deletion can be packaged. "./src/a.c" is
  // normalised to "src/a.c" and the duplicate is kept, in the order given.
  EXPECT_EQ(s.call("sandbox.package", R"({"paths":["src/a.c","src/deleted.c","./src/a.c"],"include_input":true})"),
            R"({"status":"uploaded","changed":false,"input_oid":"","result_oid":"","format":"git_bundle_v3"})");
  EXPECT_EQ(s.call("sandbox.package", "{}").rfind("{\"status\"", 0), 0u);
  ASSERT_EQ(s.packager->requests.size(), 2u);
  const auto& request = s.packager->requests[0];
  EXPECT_EQ(request.Paths, (std::vector<std::string>{"src/a.c", "src/deleted.c", "src/a.c"}));
  EXPECT_TRUE(request.IncludeInput);
  ASSERT_EQ(request.Commands.size(), 1u);
  EXPECT_EQ(request.Commands[0].Argv, (std::vector<std::string>{"make"}));
  // Without a paths argument the packager receives an empty list, not a refusal.
  EXPECT_TRUE(s.packager->requests[1].Paths.empty());
}

TEST(SandboxTools, PackageFailuresKeepTheirCodeOrBecomeOne) {
  ToolSandbox s;
  s.packager->answer = [] {
    // The tool error travels as the payload of an outer error. The answer takes its code and
    // message from the payload, and "wrapped" does not show.
    return base::Result<SandboxPackageResult>(base::fail(base::Error::withPayload(
        "wrapped", {}, toolError("sandbox_package_awaiting_approval", "waiting for approval"))));
  };
  EXPECT_EQ(s.call("sandbox.package", "{}"), "sandbox_package_awaiting_approval: waiting for approval");
  // With no tool error inside, the caller gets a general code and message, and "disk full" is not
  // relayed.
  s.packager->answer = [] { return base::Result<SandboxPackageResult>(base::fail("disk full")); };
  EXPECT_EQ(s.call("sandbox.package", "{}"), "sandbox_package_failed: the sandbox result could not be packaged");
  EXPECT_EQ(s.status()["package_format"], "git_bundle_v3");
  s.packager->answer = [] { return SandboxPackageResult{.Status = "uploaded", .Format = "git_bundle_v4"}; };
  (void)s.call("sandbox.package", "{}");
  // This result sets no Format, and status must go on reporting the last one named, git_bundle_v4,
  // rather than lose it.
  s.packager->answer = [] { return SandboxPackageResult{.Status = "unchanged"}; };
  (void)s.call("sandbox.package", "{}");
  EXPECT_EQ(s.status()["package_format"], "git_bundle_v4");
}

TEST(SandboxTools, StatusCountsTheWholeTreeWithoutFollowingLinks) {
  ToolSandbox s;
  std::filesystem::create_directories(s.workspace + "/.git/objects");
  testkit::writeFile(s.workspace + "/.git/HEAD", "ref\n");  // 4 bytes
  testkit::writeFile(s.workspace + "/a.txt", "hello");      // 5 bytes
  std::filesystem::create_directory(s.dir.join("big"));
  testkit::writeFile(s.dir.join("big/f"), std::string(1000, 'x'));
  std::filesystem::create_directory_symlink(s.dir.join("big"), s.workspace + "/link");
  s.runner->answer = [](const CommandSpec&) { return CommandOutcome{CommandResult{0, "", ""}, std::nullopt}; };
  s.run(R"({"argv":["x"]})");
  auto status = s.status();
  // The three files are .git/HEAD, a.txt and the link itself; directories do not count. The bytes
  // are 4 + 5 = 9, so the 1000 behind the link are left out. The whole text is compared, so a new
  // status field has to be added here too.
  EXPECT_EQ(status.dump(),
            R"({"busy":false,"command_seconds":0,"command_timeout_max":900,"commands_max":200,"commands_run":1,)"
            R"("log_cap_bytes":8388608,"network":"deny","package_format":"git_bundle_v3",)"
            R"("package_requires_tap":false,"secrets":"none","workspace_bytes":9,"workspace_files":3,)"
            R"("workspace_truncated":false})");
}

TEST(SandboxTools, StatusStopsCountingAtTwoHundredThousandFiles) {
  ToolSandbox s;
  // 201 directories of 1000 names each; hard links to one 2-byte file per
  // directory keep the tree cheap to make (no data, few inodes) yet each
  // name counts as a file of its own.
  for (int d = 0; d < 201; ++d) {
    const std::string dir = s.workspace + "/d" + std::to_string(1000 + d);
    std::filesystem::create_directory(dir);
    testkit::writeFile(dir + "/f1000", "ab");
    // One source file per directory keeps each inode at 1000 links, as file systems limit the
    // links to a single inode.
    for (int f = 1001; f < 2000; ++f) std::filesystem::create_hard_link(dir + "/f1000", dir + "/f" + std::to_string(f));
  }
  auto status = s.status();
  // The tree holds 201 * 1000 = 201000 names, 1000 over the limit. Each is 2 bytes, so stopping at
  // 200000 gives exactly 400000 bytes in whatever order the directories are read.
  EXPECT_EQ(status["workspace_files"], 200000);
  EXPECT_EQ(status["workspace_bytes"], 400000);
  EXPECT_EQ(status["workspace_truncated"], true);
}

}  // namespace
}  // namespace runnertools
