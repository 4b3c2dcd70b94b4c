// `runner serve` running a coding assignment on a repository with a
// submodule. The agent plants a repository of its own at the submodule's
// path, whose configuration names a filter, an fsmonitor and hooks that
// leave marker files, and a .gitmodules line asking Git to look into it.
// The Git tools, the profile command's Git state and the runner's own Git
// work after the run all run outside the sandbox: none may start them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json_record.h"
#include "base/process.h"
#include "e2e/assignment_run.h"
#include "e2e/tool_agent.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

using e2e::AssignmentRun;
using e2e::Json;

// The programs the planted configuration names, each leaving its marker.
std::vector<std::string> writeMarkerPrograms(const std::string& dir) {
  std::filesystem::create_directories(dir + "/hooks");
  std::vector<std::string> markers;
  const auto program = [&](const std::string& path, const std::string& marker, const std::string& tail) {
    testkit::writeFile(path, "#!/bin/sh\ntouch '" + dir + "/" + marker + "'\n" + tail, 0755);
    markers.push_back(dir + "/" + marker);
  };
  program(dir + "/fsmonitor", "fsmonitor-ran", "exit 1\n");
  program(dir + "/filter", "filter-ran", "exec cat\n");
  for (const char* hook : {"pre-commit", "post-commit", "post-index-change", "reference-transaction"}) {
    program(dir + "/hooks/" + hook, std::string(hook) + "-ran", "exit 0\n");
  }
  return markers;
}

std::vector<std::string> existing(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (std::filesystem::exists(p)) out.push_back(std::filesystem::path(p).filename().string());
  }
  return out;
}

TEST(RunnerServeNestedRepository, NoProgramThePlantedConfigurationNamesRuns) {
  AssignmentRun run;
  const std::string bin = run.dir.join("bin");
  std::filesystem::create_directories(bin);
  testkit::writeFile(bin + "/uv", "#!/bin/sh\nexit 0\n", 0755);
  run.serveEnv = {{"PATH", bin + ":" + std::string(::getenv("PATH"))},
                  {"QUARNEL_RUNNER_WORKTREE_ROOT", run.dir.join("worktrees")},
                  {"TALVENDO_TOOLCHAIN_BIN_DIRS", std::nullopt},
                  {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"}};
  run.repositoryFiles = {{"pyproject.toml", "[project]\nname = \"app\"\n"}, {"uv.lock", "version = 1\n"}};
  std::string submodule;
  run.prepareRepository = [&](testkit::GitRepo& repo) {
    testkit::GitRepo nested(run.dir.join("nested"));
    submodule = nested.commitFile("inner.txt", "inner\n");
    repo.git({"update-index", "--add", "--cacheinfo", "160000," + submodule + ",sub"});
    testkit::writeFile(repo.dir() + "/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ../nested\n");
    repo.git({"add", ".gitmodules"});
    repo.git({"commit", "--quiet", "--no-verify", "-m", "submodule"});
  };
  const auto profile = fixtures::sessionProfileReading("a.txt");
  run.assignmentExtra = {{"runtime_profile", "software-development-v1"},
                         {"local_tool_policy", Json::parse(*base::json::encode(fixtures::codingPolicy()))},
                         {"execution_profile", Json::parse(*base::json::encode(profile))}};
  const std::string programs = run.dir.join("markers");
  const auto markers = writeMarkerPrograms(programs);

  const std::string agent = run.dir.join("agent");
  testkit::writeFile(agent, e2e::kToolAgent, 0755);
  const Json plan = Json::array({
      {{"tool", "git.status"}, {"arguments", Json::object()}},
      {{"tool", "git.diff"}, {"arguments", Json::object()}},
      {{"tool", "workspace.write_file"}, {"arguments", {{"path", "feature.txt"}, {"content", "feature\n"}}}},
      {{"tool", "git.add"}, {"arguments", {{"paths", {"feature.txt", ".gitmodules"}}}}},
      {{"tool", "git.diff"}, {"arguments", {{"staged", true}}}},
      {{"tool", "git.commit"}, {"arguments", {{"message", "Add the feature"}}}},
      {{"tool", "workspace.run_command"}, {"arguments", {{"command_id", "lint"}}}},
      {{"tool", "git.log"}, {"arguments", Json::object()}},
  });
  testkit::writeFile(agent + ".plan", plan.dump());
  // Plants the repository with the sandbox's own Git, then hands over to the
  // stand-in agent; its .gitmodules change is committed through the tools.
  run.runtimeScript = "set -e\nmkdir -p sub\ncd sub\ngit init -q\nprintf 'inner\\n' > inner.txt\ngit add inner.txt\n"
                      "git config core.fsmonitor '" + programs + "/fsmonitor'\n"
                      "git config core.hooksPath '" + programs + "/hooks'\n"
                      "git config filter.marker.clean '" + programs + "/filter'\n"
                      "echo '* filter=marker' > .git/info/attributes\n"
                      "printf 'INNER\\n' > inner.txt\ntouch -d 2001-01-01 inner.txt\n"
                      "echo SUBMODULE > .git/HEAD\ncd ..\n"
                      "printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ../nested\\n\\tignore = none\\n' > .gitmodules\n"
                      "exec '" + agent + "'\n";
  ASSERT_TRUE(run.addRepository());
  const auto at = run.runtimeScript.find("SUBMODULE");
  run.runtimeScript.replace(at, 9, submodule);
  ASSERT_TRUE(run.serveOneProbe());
  ASSERT_TRUE(run.waitForStart(1, "runner.execution-complete")) << run.log(1);
  run.stop(1);

  const std::string answers = testkit::readFile(agent + ".answers");
  EXPECT_EQ(answers.find("git_failed"), std::string::npos) << answers;
  EXPECT_NE(answers.find("Add the feature"), std::string::npos) << answers;
  EXPECT_EQ(existing(markers), std::vector<std::string>{}) << answers;

  // The planted repository is armed: plain Git in the worktree runs it.
  const std::string worktree = run.row().WorktreePath;
  ASSERT_TRUE(std::filesystem::exists(worktree + "/sub/.git")) << run.log(1);
  base::ProcessOptions plain;  // the planted HEAD names no object Git has: it may fail after the filter ran
  plain.argv = {"git", "-C", worktree, "status", "--porcelain"};
  (void)base::runProcess(testkit::ctx(), plain);
  const auto ran = existing(markers);
  EXPECT_NE(std::find(ran.begin(), ran.end(), "filter-ran"), ran.end());
}

// A profile command of a coding run, in each command sandbox backend, looks
// at the registered checkout: its ignored secret file, its configuration
// (a remote URL carrying a token) and its other worktrees stay out of
// reach, while Git works in the worktree.
TEST(RunnerServeNestedRepository, AProfileCommandSeesNothingOfTheCheckoutButGitWorks) {
  for (const std::string backend : {"bubblewrap", "landlock"}) {
    SCOPED_TRACE(backend);
    AssignmentRun run;
    const std::string bin = run.dir.join("bin");
    std::filesystem::create_directories(bin);
    testkit::writeFile(bin + "/uv", "#!/bin/sh\nexit 0\n", 0755);
    // Without bwrap on the PATH the command sandbox takes the Landlock
    // helper beside the program.
    std::string path = bin + ":" + std::string(::getenv("PATH"));
    if (backend == "landlock") {
      for (const char* tool : {"git", "prlimit"})
        std::filesystem::create_symlink("/usr/bin/" + std::string(tool), bin + "/" + tool);
      path = bin;
    }
    run.serveEnv = {{"PATH", path},
                    {"QUARNEL_RUNNER_WORKTREE_ROOT", run.dir.join("worktrees")},
                    {"TALVENDO_TOOLCHAIN_BIN_DIRS", std::nullopt},
                    {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"}};
    // A profile command may not start a shell: a program of the repository
    // makes the probes.
    run.repositoryFiles = {{"pyproject.toml", "[project]\nname = \"app\"\n"},
                           {"uv.lock", "version = 1\n"},
                           {".gitignore", "secret.env\n"},
                           {"probe.py",
                            "import subprocess, sys\n"
                            "repo = sys.argv[1]\n"
                            "def probe(label, argv):\n"
                            "    r = subprocess.run(argv, capture_output=True, text=True)\n"
                            "    print(label + ':' + str(r.returncode), r.stdout.strip().replace('\\n', ' '))\n"
                            "probe('secret', ['cat', repo + '/secret.env'])\n"
                            "probe('config', ['cat', repo + '/.git/config'])\n"
                            "probe('worktrees', ['ls', repo + '/.git/worktrees'])\n"
                            "probe('remote', ['git', 'config', 'remote.origin.url'])\n"
                            "probe('head', ['git', 'rev-parse', 'HEAD'])\n"
                            "probe('status', ['git', 'status', '--porcelain'])\n"}};
    const std::string repo = testkit::real(run.dir.str()) + "/src/app";
    run.prepareRepository = [&](testkit::GitRepo& r) {
      r.git({"config", "remote.origin.url", "https://user:s3cret-token@example.com/app.git"});
      testkit::writeFile(repo + "/secret.env", "TOKEN=operator-secret\n");
      r.git({"worktree", "add", "--quiet", "-b", "elsewhere", run.dir.join("other-worktree")});
    };
    ASSERT_TRUE(run.addRepository());
    auto profile = fixtures::sessionProfile();
    profile.commands = {{.command_id = "lint",
                         .argv = {"python3", "probe.py", repo},
                         .command_class = "lint",
                         .working_directory = ".",
                         .timeout_seconds = 60,
                         .max_output_bytes = 65536,
                         .required = true}};
    profile.command_catalog_digest = runnerprotocol::ProfileCommandCatalogDigest(profile.commands).value();
    run.assignmentExtra = {{"runtime_profile", "software-development-v1"},
                           {"local_tool_policy", Json::parse(*base::json::encode(fixtures::codingPolicy()))},
                           {"execution_profile", Json::parse(*base::json::encode(profile))}};
    const std::string agent = run.dir.join("agent");
    testkit::writeFile(agent, e2e::kToolAgent, 0755);
    testkit::writeFile(
        agent + ".plan",
        Json::array({{{"tool", "workspace.run_command"}, {"arguments", {{"command_id", "lint"}}}}}).dump());
    run.runtimeScript = "exec '" + agent + "'\n";
    ASSERT_TRUE(run.serveOneProbe());
    ASSERT_TRUE(run.waitForStart(1, "runner.execution-complete")) << run.log(1);
    run.stop(1);

    const std::string answers = testkit::readFile(agent + ".answers");
    for (const char* failed : {"secret:1 ", "config:1 ", "remote:1 ", "status:0 \\n"}) {
      EXPECT_NE(answers.find(failed), std::string::npos) << failed << "\n" << answers << run.log(1);
    }
    EXPECT_NE(answers.find("head:0 " + run.baseOID), std::string::npos) << answers;
    for (const char* leaked : {"s3cret", "operator-secret", "elsewhere", "other-worktree"}) {
      EXPECT_EQ(answers.find(leaked), std::string::npos) << leaked << "\n" << answers;
    }
  }
}

}  // namespace
