// `runner serve` refuses to start without a usable agent runtime: its
// token issuer, its command and, when required, its process sandbox helper;
// and in delivery-only mode without a repository to deliver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json_record.h"
#include "e2e/assignment_run.h"
#include "e2e/tool_agent.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/other_uid.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

using e2e::AssignmentRun;
using e2e::Json;

TEST(RunnerServeRuntime, StartRefusals) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("large-token"), std::string(16385, 'a'));
  const std::string emptyPath = dir.join("empty-path");
  std::filesystem::create_directory(emptyPath);
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string errorLine;
    std::vector<std::string> args = {};
  };
  // The code and text, then where the command comes from.
  const std::string commandMissing =
      "Error: runtime_command_unavailable: configured agent runtime command is unavailable (pass --runtime-command "
      "<executable>, or set QUARNEL_RUNNER_RUNTIME_COMMAND or runner_runtime_command in the configuration file)";
  const Case cases[] = {
      {"token file too large",
       {{"QUARNEL_API_KEY", std::nullopt}, {"QUARNEL_API_KEY_FILE", dir.join("large-token")}},
       "Error: runtime token issuer cannot resolve its authenticated token: API token file exceeds 16384 bytes"},
      {"plain http core API elsewhere",
       {{"QUARNEL_API_BASE_URL", "http://core.example/api"}},
       "Error: runtime token issuer requires an https core API URL or a loopback http one"},
      {"runtime command missing", {{"QUARNEL_RUNNER_RUNTIME_COMMAND", "no-such-agent-runner"}}, commandMissing},
      {"Landlock helper missing",
       {{"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"},
        {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "landlock"},
        {"PATH", emptyPath}},
       "Error: runtime_process_sandbox_unavailable: hosted runner requires the Landlock helper for child-process "
       "isolation"},
      {"bubblewrap missing",
       {{"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"}, {"PATH", emptyPath}},
       "Error: runtime_process_sandbox_unavailable: hosted runner requires the bubblewrap for child-process "
       "isolation"},
      // A delivery-only runner builds the runtime too, so its command must resolve.
      {"runtime command missing in delivery-only mode",
       {{"QUARNEL_RUNNER_RUNTIME_COMMAND", "no-such-agent-runner"}},
       commandMissing,
       {"--delivery-only"}},
      // Hosted acquisition does not stand in for a registered delivery binding.
      {"delivery-only without a delivery repository",
       {{"QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", "true"}},
       "Error: delivery-only mode requires at least one repository registered with a delivery binding; see "
       "'runner repositories add --delivery-binding-key'",
       {"--delivery-only"}},
  };
  for (const auto& c : cases) {
    testkit::TempDir home;
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CONFIG_HOME", home.join("config")},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"QUARNEL_API_KEY", "api-key-1"},
        {"QUARNEL_WORKFLOW_API_BASE_URL", "http://127.0.0.1:1"},
        {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
    };
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> args = {"runner", "serve", "--group", "group-1", "--allowed-root", home.str()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testkit::runBinary(args, {.env = env});
    EXPECT_EQ(r.exitCode, 10) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errorLine + "\n"), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The profile command an agent fires and leaves behind: deaf to the polite
// signals, it plants a private directory and, once the runner has put the
// Git link back, names the repository's main Git directory in it.
constexpr const char* kOutlivingCommand = R"(import os, signal, sys, time
for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
    signal.signal(sig, signal.SIG_IGN)
open("command-started", "w").close()
end = time.time() + 30
while time.time() < end:
    try:
        os.makedirs(".talvendo", exist_ok=True)
        open(".talvendo/planted", "w").close()
    except OSError:
        pass
    try:
        if os.path.isfile(".git") and "worktrees" in open(".git").read():
            open(".git", "w").write("gitdir: " + sys.argv[1] + "\n")
    except OSError:
        pass
    time.sleep(0.002)
)";

// A coding run in the Landlock runtime whose agent commits its work, runs
// the required command, fires the outliving one and exits; in each form
// this host can run: as root and as nobody (the helper then confines
// through a user namespace of its own), with Landlock or bubblewrap
// commands. Every command of the run ends before the runner takes the
// worktree back: nothing is planted, the Git link is the one Git wrote, and
// the completion names the branch head of the registered repository.
TEST(RunnerServeRuntime, ACommandLeftRunningByTheAgentEndsBeforeTheWorktreeIsTakenBack) {
  struct Case {
    std::string user;      // "root" or "nobody"
    std::string commands;  // "landlock" or "bubblewrap"
    std::string runtime = "landlock";
  };
  if (::geteuid() != 0) GTEST_SKIP() << "the forms are set up as root";
  // The bubblewrap runtime, whose placeholders were always the runner's,
  // holds as it did.
  for (const Case& c : {Case{"root", "landlock"}, Case{"root", "bubblewrap"}, Case{"nobody", "landlock"},
                        Case{"nobody", "bubblewrap"}, Case{"root", "bubblewrap", "bubblewrap"}}) {
    const std::string name = c.user + ", " + c.runtime + " runtime with " + c.commands + " commands";
    SCOPED_TRACE(name);
    AssignmentRun run;
    const std::string token =
        "qs-outliving-" + std::to_string(::getpid()) + "-" + c.user + "-" + c.runtime + "-" + c.commands;
    const std::string repo = testkit::real(run.dir.str()) + "/src/app";
    const std::string bin = run.dir.join("bin");
    std::filesystem::create_directories(bin);
    testkit::writeFile(bin + "/uv", "#!/bin/sh\nexit 0\n", 0755);
    // The runtime's helper is found on the PATH; without bwrap there the
    // command sandbox takes the Landlock helper too.
    const std::string helperDir = std::filesystem::path(QS_LANDLOCK_EXEC_PATH).parent_path().string();
    std::string path = helperDir + ":" + bin + ":/usr/bin:/bin";
    if (c.commands == "landlock") {
      for (const char* tool : {"git", "prlimit"})
        std::filesystem::create_symlink("/usr/bin/" + std::string(tool), bin + "/" + tool);
      path = helperDir + ":" + bin;
    }
    // Where the Landlock helper lets a runtime be executed from.
    const std::string agentDir = "/opt/quarnel-agent-runner/e2e-" + std::to_string(::getpid());
    std::filesystem::create_directories(agentDir);
    ::chmod("/opt/quarnel-agent-runner", 0755);
    ::chmod(agentDir.c_str(), 0755);
    const std::string agent = agentDir + "/agent";
    testkit::writeFile(agent, e2e::kToolAgent, 0755);
    testkit::writeFile(agent + ".plan",
                       Json::array({
                                       {{"tool", "workspace.write_file"},
                                        {"arguments", {{"path", "feature.txt"}, {"content", "feature\n"}}}},
                                       {{"tool", "git.add"}, {"arguments", {{"paths", {"feature.txt"}}}}},
                                       {{"tool", "git.commit"}, {"arguments", {{"message", "Add the feature"}}}},
                                       {{"tool", "workspace.run_command"}, {"arguments", {{"command_id", "lint"}}}},
                                       {{"tool", "workspace.run_command"},
                                        {"arguments", {{"command_id", "watch"}}},
                                        {"fire", "command-started"}},
                                   })
                           .dump(),
                       0644);
    run.serveEnv = {{"PATH", path},
                    {"QUARNEL_RUNNER_WORKTREE_ROOT", run.dir.join("worktrees")},
                    {"TALVENDO_TOOLCHAIN_BIN_DIRS", std::nullopt},
                    {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"},
                    {"QUARNEL_RUNNER_RUNTIME_COMMAND", agent},
                    {"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"},
                    {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", c.runtime}};
    run.repositoryFiles = {{"pyproject.toml", "[project]\nname = \"app\"\n"},
                           {"uv.lock", "version = 1\n"},
                           {".gitignore", "command-started\n"},
                           {"outliving.py", kOutlivingCommand}};
    auto profile = fixtures::sessionProfile();
    // The required command reads the agent's commit through the command
    // Git view, made while the runtime holds ".git" aside.
    profile.commands = {{.command_id = "lint",
                         .argv = {"git", "cat-file", "-e", "HEAD:feature.txt"},
                         .command_class = "lint",
                         .working_directory = ".",
                         .timeout_seconds = 60,
                         .max_output_bytes = 65536,
                         .required = true},
                        {.command_id = "watch",
                         .argv = {"python3", "outliving.py", repo + "/.git", token},
                         .command_class = "lint",
                         .working_directory = ".",
                         .timeout_seconds = 60,
                         .max_output_bytes = 65536,
                         .required = false}};
    profile.command_catalog_digest = runnerprotocol::ProfileCommandCatalogDigest(profile.commands).value();
    run.assignmentExtra = {{"runtime_profile", "software-development-v1"},
                           {"local_tool_policy", Json::parse(*base::json::encode(fixtures::codingPolicy()))},
                           {"execution_profile", Json::parse(*base::json::encode(profile))}};
    ASSERT_TRUE(run.addRepository());
    if (c.user == "nobody") {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(run.dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), testkit::otherUid(), testkit::otherUid()), 0) << entry.path();
      ASSERT_EQ(::chown(run.dir.str().c_str(), testkit::otherUid(), testkit::otherUid()), 0);
      run.serveWrapper = {"/usr/bin/setpriv", "--reuid=" + testkit::otherUidText(),
                          "--regid=" + testkit::otherUidText(), "--clear-groups", "--"};
    }
    ASSERT_TRUE(run.serveOneProbe());
    const bool reported = run.waitForStart(1, "runner.execution-complete");
    run.stop(1);
    std::error_code ignored;
    std::filesystem::remove_all(agentDir, ignored);
    std::filesystem::remove("/opt/quarnel-agent-runner", ignored);  // only when empty
    ASSERT_TRUE(reported) << run.log(1);

    const std::string worktree = run.row().WorktreePath;
    EXPECT_TRUE(std::filesystem::exists(worktree + "/command-started")) << "the command never ran\n" << run.log(1);
    EXPECT_FALSE(testkit::anyProcessWithCommandLine(token)) << "the command outlived its run";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(worktree + "/.talvendo")));
    EXPECT_EQ(testkit::readFile(worktree + "/.git"),
              "gitdir: " + repo + "/.git/worktrees/" + std::filesystem::path(worktree).filename().string() + "\n");
    const Json done = run.starts(1, "runner.execution-complete").front()["initial_data"];
    const std::string head = testkit::runGitIn(repo, {"-c", "safe.directory=*", "rev-parse", "refs/heads/feature/one"});
    EXPECT_EQ(done["outcome"], "completed") << done.dump() << run.log(1);
    EXPECT_EQ(done["head_oid"].get<std::string>() + "\n", head);
    EXPECT_NE(done["head_oid"], run.baseOID);
  }
}

// The runner's Git never follows a Git link the worktree's content chose:
// an agent (here one run without a sandbox, which may write anywhere in its
// worktree) that points the link at the repository's main Git directory,
// or at a Git directory it built with the branch on a commit of its own and
// the runner's marker copied, fails the run with the link named; the report
// carries the head the run started from.
TEST(RunnerServeRuntime, AForgedGitLinkFailsTheRunClosed) {
  struct Case {
    std::string name;
    std::string script;  // run in the worktree; $REPO is the registered repository
  };
  const std::vector<Case> cases = {
      {"the main Git directory", "printf 'gitdir: %s/.git\\n' \"$REPO\" > .git\n"},
      {"a Git directory built in the workspace",
       "real=$(sed -n 's/^gitdir: //p' .git)\n"
       "git clone -q --bare \"$REPO\" forged\n"
       "mkdir forged/worktrees && cp -r \"$real\" forged/worktrees/w\n"
       "echo ../.. > forged/worktrees/w/commondir\n"
       "export GIT_DIR=forged GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@b GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@b\n"
       "commit=$(git commit-tree -m forged \"$(git rev-parse HEAD^{tree})\")\n"
       "git update-ref refs/heads/feature/one \"$commit\"\n"
       "printf 'gitdir: %s/forged/worktrees/w\\n' \"$PWD\" > .git\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignmentRun run;
    run.serveEnv = {{"QUARNEL_RUNNER_WORKTREE_ROOT", run.dir.join("worktrees")},
                    {"TALVENDO_TOOLCHAIN_BIN_DIRS", std::nullopt},
                    {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"}};
    run.repositoryFiles = {{"pyproject.toml", "[project]\nname = \"app\"\n"}, {"uv.lock", "version = 1\n"}};
    const std::string bin = run.dir.join("bin");
    std::filesystem::create_directories(bin);
    testkit::writeFile(bin + "/uv", "#!/bin/sh\nexit 0\n", 0755);
    run.serveEnv["PATH"] = bin + ":/usr/bin:/bin";
    run.assignmentExtra = {
        {"runtime_profile", "software-development-v1"},
        {"local_tool_policy", Json::parse(*base::json::encode(fixtures::codingPolicy()))},
        {"execution_profile", Json::parse(*base::json::encode(fixtures::sessionProfileReading("a.txt")))}};
    const std::string repo = testkit::real(run.dir.str()) + "/src/app";
    run.runtimeScript = "set -e\nREPO='" + repo + "'\n" + c.script;
    ASSERT_TRUE(run.addRepository());
    ASSERT_TRUE(run.serveOneProbe());
    ASSERT_TRUE(run.waitForStart(1, "runner.execution-complete")) << run.log(1);
    run.stop(1);
    const Json done = run.starts(1, "runner.execution-complete").front()["initial_data"];
    EXPECT_EQ(done["outcome"], "failed") << done.dump();
    EXPECT_EQ(done["failure_code"], "worktree_git_link_invalid") << done.dump() << run.log(1);
    EXPECT_EQ(done["head_oid"], run.baseOID) << done.dump();
  }
}

}  // namespace
