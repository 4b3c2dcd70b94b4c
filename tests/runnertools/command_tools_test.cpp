#include "runnertools/command_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "logging/logger.h"
#include "runnertools/executor.h"
#include "sandbox_fixture.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace runnertools {
namespace {

using runnerprotocol::ProfileCommand;

// Runs each command through a test-given action and keeps every spec.
class RecordingRunner final : public CommandRunner {
 public:
  using Action = std::function<CommandOutcome(const CommandSpec&)>;
  explicit RecordingRunner(Action action) : action_(std::move(action)) {}

  CommandOutcome Run(const base::Context&, const CommandSpec& spec) const override {
    {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
    }
    return action_(spec);
  }

  std::vector<CommandSpec> specs() const {
    std::lock_guard lock(mu_);
    return specs_;
  }

 private:
  Action action_;
  mutable std::mutex mu_;
  mutable std::vector<CommandSpec> specs_;
};

CommandOutcome exited(int64_t code, std::string out = "", std::string err = "") {
  return CommandOutcome{CommandResult{code, std::move(out), std::move(err)}, std::nullopt};
}

ProfileCommand command(std::string id, std::string commandClass, bool required, int64_t timeout = 60) {
  return ProfileCommand{.command_id = id,
                        .argv = {"make", id},
                        .command_class = std::move(commandClass),
                        .environment = {},
                        .working_directory = "",
                        .timeout_seconds = timeout,
                        .max_output_bytes = 1048576,
                        .required = required};
}

Policy commandPolicy(std::vector<ProfileCommand> commands) {
  Policy policy;
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  for (const char* tool : {"profile.commands", "workspace.run_command", "test.run", "git.status"}) {
    policy.AllowedTools[tool] = true;
  }
  policy.ProfileDigest = "profile-digest";
  policy.CommandCatalogDigest = "catalog-digest";
  for (auto& c : commands) policy.ProfileCommands[c.command_id] = c;
  return policy;
}

std::string encoded(const base::json::Value& value) { return MUST(base::json::canonical(value)); }

// A committed worktree, an executor over it and the recording runner.
struct Workspace {
  testkit::TempDir dir;
  testkit::GitRepo repo{dir.join("ws")};
  std::string initial = repo.commitFile("tracked.txt", "one\n", "initial");
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<Executor> executor;

  Workspace(Policy policy, RecordingRunner::Action action)
      : runner(std::make_shared<RecordingRunner>(std::move(action))) {
    auto created = Executor::create(repo.dir(), runner, policy);
    EXPECT_TRUE(created) << created.error().text();
    if (created) executor = *created;
  }

  ToolResult call(std::string_view tool, std::string_view arguments) {
    return executor->execute(base::Context::background(), tool, arguments);
  }
};

std::string failure(const ToolResult& result) {
  if (result) return "success: " + encoded(*result);
  return result.error().Code + ": " + result.error().Message + (result.error().Retryable ? " (retryable)" : "");
}

// ---- profile.commands ----

TEST(ProfileCommands, ListsTheCatalogueWithEffectiveRequiredFlags) {
  ProfileCommand test = command("unit", "test", false);
  test.environment = {{"CI", "1"}};
  Policy policy = commandPolicy({command("lint", "lint", true), test, command("build", "build", false)});
  {
    Workspace ws(policy, [](const CommandSpec&) { return exited(0); });
    EXPECT_EQ(
        encoded(*ws.call("profile.commands", "{}")),
        R"({"command_catalog_digest":"catalog-digest","commands":[)"
        R"({"command_id":"build","argv":["make","build"],"command_class":"build","working_directory":"","timeout_seconds":60,"max_output_bytes":1048576,"required":false},)"
        R"({"command_id":"lint","argv":["make","lint"],"command_class":"lint","working_directory":"","timeout_seconds":60,"max_output_bytes":1048576,"required":true},)"
        R"({"command_id":"unit","argv":["make","unit"],"command_class":"test","environment":{"CI":"1"},"working_directory":"","timeout_seconds":60,"max_output_bytes":1048576,"required":false}],)"
        R"("profile_digest":"profile-digest","required_commands":["lint"],"required_source":"execution_profile"})");
  }
  // The assignment's own list decides alone once present.
  policy.RequiredCommands = std::map<std::string, bool>{{"build", true}, {"unit", true}};
  policy.RequiredCommandSource = "delivery_policy";
  {
    Workspace ws(policy, [](const CommandSpec&) { return exited(0); });
    const auto listed = *ws.call("profile.commands", "null");
    EXPECT_EQ(encoded(listed["required_commands"]), R"(["build","unit"])");
    EXPECT_EQ(listed["required_source"], "delivery_policy");
    EXPECT_EQ(listed["commands"][1]["required"], false);
  }
  Workspace empty(commandPolicy({}), [](const CommandSpec&) { return exited(0); });
  EXPECT_EQ(encoded(*empty.call("profile.commands", "{}")),
            R"({"command_catalog_digest":"catalog-digest","commands":[],"profile_digest":"profile-digest",)"
            R"("required_commands":[],"required_source":"execution_profile"})");
}

// ---- the command specification ----

TEST(RunCommand, SpecificationClampsTheTimeoutAndBoundsAndLayersTheEnvironment) {
  ProfileCommand build = command("build", "build", false, 3600);
  build.environment = {{"MODE", "profile"}, {"GIT_AUTHOR_NAME", "profile"}};
  build.max_output_bytes = 99999999;
  build.working_directory = "sub";
  ProfileCommand unit = command("unit", "test", false, -5);
  unit.max_output_bytes = 100;
  Policy policy = commandPolicy({build, unit, command("quick", "build", false, 30)});
  policy.MaxCommandOutputBytes = 5000;
  policy.CommandEnvironment = {{"MODE", "policy"}, {"HOME", "/home/runner"}, {"GIT_COMMITTER_NAME", "policy"}};
  policy.CommandReadOnlyRoots = {"/opt/toolchain"};
  auto asked = std::make_shared<int>(0);
  policy.CommandGit = [asked](const base::Context&) -> base::Result<CommandGitGrant> {
    ++*asked;
    return CommandGitGrant{
        .ReadOnlyRoots = {"/git/view"},
        .Environment = {
            {"GIT_AUTHOR_NAME", "bot"}, {"GIT_COMMITTER_NAME", "bot"}, {"GIT_CONFIG_GLOBAL", "/git/config"}}};
  };
  Workspace ws(policy, [](const CommandSpec&) { return exited(0); });

  struct Row {
    const char* tool;
    const char* id;
    int64_t timeoutSeconds;
    int64_t maxOutput;
    bool test;
    std::map<std::string, std::string> environment;
  };
  const std::map<std::string, std::string> buildWithGit = {{"GIT_AUTHOR_NAME", "profile"},
                                                           {"GIT_COMMITTER_NAME", "policy"},
                                                           {"GIT_CONFIG_GLOBAL", "/git/config"},
                                                           {"HOME", "/home/runner"},
                                                           {"MODE", "profile"}};
  const std::map<std::string, std::string> buildWithoutGit = {
      {"GIT_AUTHOR_NAME", "profile"}, {"GIT_COMMITTER_NAME", "policy"}, {"HOME", "/home/runner"}, {"MODE", "profile"}};
  const std::map<std::string, std::string> policyOnly = {
      {"GIT_COMMITTER_NAME", "policy"}, {"HOME", "/home/runner"}, {"MODE", "policy"}};
  const std::vector<Row> rows = {
      {"workspace.run_command", "build", 600, 5000, false, buildWithGit},
      {"test.run", "build", 600, 5000, true, buildWithoutGit},
      {"workspace.run_command", "unit", 0, 100, false, policyOnly},
      {"test.run", "quick", 30, 5000, true, policyOnly},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.tool) + " " + row.id);
    ASSERT_TRUE(ws.call(row.tool, std::string(R"({"command_id":")") + row.id + "\"}"));
    const CommandSpec spec = ws.runner->specs().at(i);
    EXPECT_EQ(spec.Argv, (std::vector<std::string>{"make", row.id}));
    EXPECT_EQ(spec.WorkspaceRoot, std::filesystem::canonical(ws.repo.dir()).string());
    EXPECT_EQ(spec.Timeout, std::chrono::seconds(row.timeoutSeconds));
    EXPECT_EQ(spec.MaxOutputBytes, row.maxOutput);
    EXPECT_EQ(spec.Test, row.test);
    EXPECT_EQ(spec.Environment, row.environment);
    EXPECT_EQ(spec.NetworkMode, "");
    EXPECT_FALSE(spec.WorkspaceReadOnly);
    const std::vector<std::string> roots = row.environment.contains("GIT_CONFIG_GLOBAL")
                                               ? std::vector<std::string>{"/opt/toolchain", "/git/view"}
                                               : std::vector<std::string>{"/opt/toolchain"};
    EXPECT_EQ(spec.ReadOnlyRoots, roots);
  }
  EXPECT_EQ(ws.runner->specs()[0].WorkingDirectory, "sub");
  // Only the command that gets Git's variables asks for the view.
  EXPECT_EQ(*asked, 1);
}

// A view that cannot be made fails the command before anything runs, and
// the next command asks again.
TEST(RunCommand, AViewThatCannotBeMadeFailsTheCommandOnly) {
  Policy policy = commandPolicy({command("build", "build", false, 60)});
  auto fail = std::make_shared<bool>(true);
  policy.CommandGit = [fail](const base::Context&) -> base::Result<CommandGitGrant> {
    if (*fail) return base::fail("disk full");
    return CommandGitGrant{};
  };
  Workspace ws(policy, [](const CommandSpec&) { return exited(0); });
  const auto failed = ws.call("workspace.run_command", R"({"command_id":"build"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code, "command_failed");
  EXPECT_EQ(failed.error().Message, "repository view for profile commands could not be prepared");
  EXPECT_TRUE(ws.runner->specs().empty());
  *fail = false;
  EXPECT_TRUE(ws.call("workspace.run_command", R"({"command_id":"build"})"));
  EXPECT_EQ(ws.runner->specs().size(), 1u);
}

// ---- evidence and the completion gate ----

const std::string kGateTail =
    ". The session is refused at verification unless this command exits 0 on a clean worktree at the final commit -- "
    "including failures that predate your change. Fix them (in a separate commit if unrelated), commit, and rerun "
    "it; if that is not safely possible, transition the delivery to blocked instead of requesting publication.";

TEST(RunCommand, PassingRunRecordsEvidenceWithoutAGate) {
  Workspace ws(commandPolicy({command("build", "build", true, 3600)}),
               [](const CommandSpec&) { return exited(0, "built\n", "warning\n"); });
  const auto result = ws.call("workspace.run_command", R"({"command_id":"build"})");
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ(encoded(*result), R"({"exit_code":0,"required":true,"stderr":"warning\n","stdout":"built\n",)"
                              R"("validation_evidence":{"profile_digest":"profile-digest",)"
                              R"("command_catalog_digest":"catalog-digest","command_id":"build",)"
                              R"("command_digest":"7a8d769728f65a18887c71345d205a13383c4beb59085ee1467ed17677be7d6a",)"
                              R"("head_oid":")" +
                                  ws.initial + R"(","exit_code":0,"passed":true}})");
}

TEST(RunCommand, CommitDuringTheRunFailsWithHeadMoved) {
  std::string moved;
  Workspace* self = nullptr;
  Workspace ws(commandPolicy({command("build", "build", true)}), [&](const CommandSpec&) {
    moved = self->repo.commitFile("generated.txt", "x\n", "from the command");
    return exited(0);
  });
  self = &ws;
  const auto result = ws.call("workspace.run_command", R"({"command_id":"build"})");
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ((*result)["validation_evidence"]["passed"], false);
  EXPECT_EQ((*result)["validation_evidence"]["head_oid"], moved);
  EXPECT_EQ((*result)["completion_gate"],
            "BLOCKING: required profile command \"build\" ran while the worktree was dirty or HEAD moved: HEAD moved "
            "from " +
                ws.initial + " to " + moved + kGateTail);
}

TEST(RunCommand, DirtyWorktreeTextsBeforeAndAfterTheRun) {
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> before;
    std::function<void(const std::string& dir)> during;
    std::string reason;
  };
  const auto writeFiles = [](int count) {
    return [count](const std::string& dir) {
      for (int i = 0; i < count; ++i) testkit::writeFile(dir + "/new" + std::to_string(i), "x");
    };
  };
  const auto none = [](const std::string&) {};
  const std::vector<Row> rows = {
      {"dirty before, clean after", [](const std::string& dir) { testkit::writeFile(dir + "/tracked.txt", "two\n"); },
       [](const std::string& dir) {
         testkit::runGitIn(dir, {"checkout", "--", "tracked.txt"});
       },
       "ran while the worktree was dirty or HEAD moved: the worktree was already dirty before the command ran "
       "(modified file \"tracked.txt\") and is clean now"},
      {"ten untracked files", none, writeFiles(10),
       "ran while the worktree was dirty or HEAD moved: the worktree became dirty while the command ran (untracked "
       "file \"new0\", untracked file \"new1\", untracked file \"new2\", untracked file \"new3\", untracked file "
       "\"new4\", untracked file \"new5\", untracked file \"new6\", untracked file \"new7\", and 2 more)"},
      {"dirty before and after",
       [](const std::string& dir) {
         testkit::runGitIn(dir, {"rm", "-q", "tracked.txt"});
       },
       writeFiles(1),
       "ran while the worktree was dirty or HEAD moved: the worktree was already dirty before the command ran "
       "(deleted file \"tracked.txt\") and is still dirty (deleted file \"tracked.txt\", untracked file \"new0\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir;
    Workspace ws(commandPolicy({command("build", "build", true)}), [&](const CommandSpec&) {
      row.during(dir);
      return exited(0);
    });
    dir = ws.repo.dir();
    // The runner's private directory is never part of the state.
    std::filesystem::create_directories(dir + "/.talvendo");
    testkit::writeFile(dir + "/.talvendo/state", "x");
    row.before(dir);
    const auto result = ws.call("test.run", R"({"command_id":"build"})");
    ASSERT_TRUE(result) << failure(result);
    EXPECT_EQ((*result)["validation_evidence"]["passed"], false);
    EXPECT_EQ((*result)["completion_gate"], "BLOCKING: required profile command \"build\" " + row.reason + kGateTail);
  }
}

TEST(RunCommand, FailingRequiredCommandGetsTheGateAndARedactedWarning) {
  std::vector<std::string> lines;
  logging::Init([&](std::string_view line) { lines.emplace_back(line); });
  Workspace ws(commandPolicy({command("build", "build", true), command("lint", "lint", false)}),
               [](const CommandSpec&) { return exited(2, "make: failed with token=s3cr3t in /home/ci/src\n"); });
  const auto failed = ws.call("workspace.run_command", R"({"command_id":"build"})");
  const auto optional = ws.call("workspace.run_command", R"({"command_id":"lint"})");
  logging::Init();
  ASSERT_TRUE(failed) << failure(failed);
  EXPECT_EQ((*failed)["completion_gate"], "BLOCKING: required profile command \"build\" exited 2" + kGateTail);
  EXPECT_EQ((*failed)["exit_code"], 2);
  ASSERT_TRUE(optional) << failure(optional);
  EXPECT_FALSE(optional->contains("completion_gate"));
  EXPECT_EQ((*optional)["validation_evidence"]["passed"], false);

  ASSERT_EQ(lines.size(), 2u);
  const std::string head = ws.initial;
  EXPECT_NE(lines[0].find("profile command \\\"build\\\" did not pass (exit=2 head=" + head +
                          " clean_before=true clean_after=true): make: failed with [redacted] in [redacted]"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];
}

// The values the runner put into the command's environment, and an
// authorization header, never reach the log line, wherever they appear in the
// output and however long the line around them is.
TEST(RunCommand, FailureWarningMasksTheCommandsEnvironmentValues) {
  std::vector<std::string> lines;
  logging::Init([&](std::string_view line) { lines.emplace_back(line); });
  ProfileCommand build = command("build", "build", true);
  build.environment = {{"SERVICE_TOKEN", "svc-0123456789abcdef"}, {"DB_PASSWORD", "hunter"}};
  const std::string printed = "token is svc-0123456789abcdef and db pw hunter\n" + std::string(235, 'x') +
                              "svc-0123456789abcdef\ncurl -H 'Authorization: Bearer eyJhbGciOi.payload.sig'\n" +
                              // A name and its value on two lines, and a value the line's bound cuts.
                              "password:\n  spl1t-pa55word\n" + std::string(225, 'z') + " api_key=cut-acr0ss-" +
                              std::string(40, 'k') + "\n";
  Workspace ws(commandPolicy({build}), [&](const CommandSpec&) { return exited(1, "", printed); });
  const auto failed = ws.call("workspace.run_command", R"({"command_id":"build"})");
  logging::Init();
  ASSERT_TRUE(failed) << failure(failed);
  ASSERT_EQ(lines.size(), 1u);
  for (const char* secret : {"svc-0123", "hunter", "eyJhbGciOi", "payload.sig", "spl1t", "cut-ac"}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret << " in " << lines[0];
  }
  EXPECT_NE(lines[0].find("token is [redacted] and db pw [redacted]"), std::string::npos) << lines[0];
}

TEST(RunCommand, LaterRunReplacesEvidenceAndRefusalsRecordNothing) {
  int run = 0;
  Policy policy = commandPolicy({command("build", "build", false), command("unit", "test", false)});
  policy.MaxCommandOutputBytes = 19;
  Workspace ws(policy, [&](const CommandSpec&) -> CommandOutcome {
    switch (++run) {
      case 1: return exited(1);
      case 2: return exited(0);
      case 3: return {CommandResult{}, commandRunnerError("command_timeout", "isolated command timed out")};
      case 4: return exited(0, "0123456789", "0123456789");
      default: return {CommandResult{}, base::Error("sandbox crashed")};
    }
  });
  EXPECT_EQ(ws.executor->validationEvidence().size(), 0u);
  ASSERT_TRUE(ws.call("workspace.run_command", R"({"command_id":"build"})"));
  ASSERT_TRUE(ws.call("test.run", R"({"command_id":"build"})"));
  EXPECT_EQ(failure(ws.call("test.run", R"({"command_id":"build"})")), "command_timeout: isolated command timed out");
  EXPECT_EQ(failure(ws.call("test.run", R"({"command_id":"unit"})")),
            "command_output_exceeded: isolated command output exceeded its bound");
  EXPECT_EQ(failure(ws.call("test.run", R"({"command_id":"unit"})")),
            "command_failed: isolated workspace command failed");

  const auto evidence = ws.executor->validationEvidence();
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].command_id, "build");
  EXPECT_EQ(evidence[0].exit_code, 0);
  EXPECT_TRUE(evidence[0].passed);
}

TEST(RunCommand, RefusalsBeforeTheRun) {
  Policy policy = commandPolicy({command("build", "build", false), command("unit-tests", "test", false)});
  Workspace ws(policy, [](const CommandSpec&) { return exited(0); });
  const std::string prefix =
      "profile_command_unknown: command_id is not declared by the active repository execution "
      "profile: ";
  const std::string declared = " is not declared; the active profile declares: build, unit-tests";
  struct Row {
    const char* arguments;
    std::string expected;
  };
  for (const Row& row : std::vector<Row>{
           {R"({"command_id":"deploy"})", prefix + "deploy" + declared},
           {R"({"command_id":"Build"})", prefix + "an unsafe command_id" + declared},
           {R"({"command_id":"rm -rf /"})", prefix + "an unsafe command_id" + declared},
           {R"({"command_id":""})", prefix + "an empty command_id" + declared},
           {R"({})", prefix + "an empty command_id" + declared},
       }) {
    EXPECT_EQ(failure(ws.call("workspace.run_command", row.arguments)), row.expected) << row.arguments;
  }
  Workspace none(commandPolicy({}), [](const CommandSpec&) { return exited(0); });
  EXPECT_EQ(failure(none.call("test.run", R"({"command_id":"x"})")),
            prefix + "x is not declared; the active profile declares no command");

  auto noRunner = *Executor::create(ws.repo.dir(), nullptr, policy);
  EXPECT_EQ(failure(noRunner->execute(base::Context::background(), "test.run", R"({"command_id":"build"})")),
            "command_executor_unavailable: no isolated workspace command backend is configured");

  // Without a Git tool the executor has no private Git directory to read.
  Policy gitless = policy;
  gitless.AllowedTools.erase("git.status");
  auto blind = *Executor::create(ws.repo.dir(), ws.runner, gitless);
  EXPECT_EQ(failure(blind->execute(base::Context::background(), "test.run", R"({"command_id":"build"})")),
            "git_unavailable: local Git metadata is unavailable");
  EXPECT_EQ(blind->validationEvidence().size(), 0u);
}

TEST(RunCommand, SecondConcurrentRunIsBusyWhileReadsContinue) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  Workspace ws(commandPolicy({command("build", "build", false), command("unit", "test", false)}),
               [&](const CommandSpec&) {
                 started.set_value();
                 released.wait();
                 return exited(0);
               });
  std::thread first([&] { EXPECT_TRUE(ws.call("workspace.run_command", R"({"command_id":"build"})")); });
  started.get_future().wait();
  EXPECT_EQ(failure(ws.call("workspace.run_command", R"({"command_id":"unit"})")),
            "command_busy: another profile command is still running in this workspace; wait for its result instead "
            "of starting a second one (retryable)");
  EXPECT_EQ(failure(ws.call("test.run", R"({"command_id":"build"})")).substr(0, 13), "command_busy:");
  EXPECT_TRUE(ws.call("profile.commands", "{}"));
  release.set_value();
  first.join();
  EXPECT_EQ(ws.executor->validationEvidence().size(), 1u);
}

// ---- through the real sandbox ----

TEST(RunCommand, RunsInTheRealSandbox) {
  auto sandbox = SandboxCommandRunner::create(testing::realHelpers(), "bubblewrap", testing::smallConfig(true));
  ASSERT_TRUE(sandbox) << sandbox.error().text();
  testkit::TempDir dir;
  testkit::GitRepo repo(dir.join("ws"));
  const std::string head = repo.commitFile("tracked.txt", "one\n", "initial");
  ProfileCommand check = command("check", "test", true);
  check.argv = {"sh", "-c", "cat tracked.txt; echo broken >&2; exit 3"};
  auto executor =
      Executor::create(repo.dir(), std::make_shared<SandboxCommandRunner>(std::move(*sandbox)), commandPolicy({check}));
  ASSERT_TRUE(executor) << executor.error().text();
  const auto result = (*executor)->execute(base::Context::background(), "test.run", R"({"command_id":"check"})");
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ((*result)["stdout"], "one\n");
  EXPECT_EQ((*result)["stderr"], "broken\n");
  EXPECT_EQ((*result)["validation_evidence"]["head_oid"], head);
  EXPECT_EQ((*result)["completion_gate"], "BLOCKING: required profile command \"check\" exited 3" + kGateTail);
}

// ---- the texts ----

TEST(CommandTexts, StatusEntriesAndLabels) {
  const auto entries = parseGitStatusEntries(
      "?? new file.txt\r\n D gone\nA  added\tx\nR  from -> to\nC  copy\n M \"quoted\\tname\"\n"
      "UU both\nMM\n?? \"\"\n\n");
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.code + "|" + entry.label());
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "??|untracked file \"new file.txt\"",
                        " D|deleted file \"gone\"",
                        "A |added file \"added\"",
                        "R |renamed file \"from -> to\"",
                        "C |copied file \"copy\"",
                        " M|modified file \"quoted\\\\tname\"",
                        "UU|modified file \"both\"",
                    }));
  EXPECT_EQ(describeGitStatusEntries({}), "no path reported");
}

TEST(CommandTexts, FailureExcerpt) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "  line " + std::to_string(i) + "  \n\n";
  const std::string longLine = std::string(239, 'a') + "\xc3\xa9\xc3\xa9";
  struct Row {
    const char* name;
    std::string stderrText;
    std::string stdoutText;
    std::string expected;
  };
  for (const Row& row : std::vector<Row>{
           {"stdout when stderr is empty", "", "only line\n", "only line"},
           {"stderr of white space only", " \n\t\n", "out", "out"},
           {"nothing", "", "", "no output"},
           {"last eight of stderr", twelve, "ignored",
            "line 5 | line 6 | line 7 | line 8 | line 9 | line 10 | line 11 | line 12"},
           {"long line cut at 240 code points", longLine, "", std::string(239, 'a') + "\xc3\xa9..."},
       }) {
    EXPECT_EQ(failureExcerpt(row.stderrText, row.stdoutText), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace runnertools
