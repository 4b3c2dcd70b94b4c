// `runner serve` claiming a workspace-probe assignment from the fake
// workflow API for a repository registered with `runner repositories add`,
// and resuming it after the process was killed. The agent runtime here never
// finishes, so the assignment stays "running" until the process goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json_record.h"
#include "e2e/assignment_run.h"
#include "testkit/probe_agent.h"
#include "testkit/processes.h"
#include "fakes/core_api.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::AssignmentRun;
using e2e::Json;

TEST(RunnerServeAssignment, ClaimsAProbeAndResumesItsRunAfterAKill) {
  AssignmentRun run;
  ASSERT_TRUE(run.claimOneProbe()) << run.log(1);
  ASSERT_TRUE(run.waitForPhase(1, "running")) << run.log(1);
  ASSERT_TRUE(run.waitForStoredPhase("running")) << run.log(1);
  run.stop(1, SIGKILL);  // nothing of the process's own shutdown runs

  EXPECT_EQ(run.phases(1), (std::vector<std::string>{"preparing", "ready", "running"}));
  const auto observed = run.starts(1, "ticket.git-work.observe");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]["initial_data"]["sequence"], 1);
  EXPECT_EQ(observed[0]["initial_data"]["head_oid"], run.baseOID);
  EXPECT_EQ(run.starts(1, "runner.execution-claim-next").size(), 1u);  // the one slot stays taken
  auto stored = run.row();
  EXPECT_EQ(stored.Phase, "running");
  ASSERT_TRUE(std::filesystem::exists(stored.WorktreePath));

  // The restart reads the assignment back and runs the runtime again.
  Json known = Json::object();
  known["data.runner.execution-assignment.get"]["states"] =
      Json::array({{{"state_name", "completed"},
                    {"state_data", {{"found", true}, {"assignment", run.probe(stored.Assignment.worktree_uuid)}}}}});
  const std::string url2 = run.startFake(2, known);
  ASSERT_FALSE(url2.empty());
  run.startServe(url2, 2);
  ASSERT_TRUE(run.waitForPhase(2, "running")) << run.log(2);
  run.stop(2);
  EXPECT_EQ(run.phases(2).front(), "running");
  EXPECT_EQ(run.starts(2, "data.runner.execution-assignment.get").size(), 1u);
  EXPECT_TRUE(run.starts(2, "ticket.git-work.observe").empty());  // the first observation is not sent again
  EXPECT_EQ(run.row().Phase, "running");  // a shutdown leaves the run to the next start
}

// A runner that exits takes its agent runtime along, and the daemon the
// runtime started in a session of its own (deaf to TERM, HUP and INT), which
// would otherwise keep working beside the restarted runner's new agent with
// the runtime token: killed outright, plainly or under the Landlock helper,
// or ended cleanly.
TEST(RunnerServeAssignment, AnEndedRunnerLeavesNoProcessOfItsRunBehind) {
  struct Case {
    std::string backend;  // "" plain
    int signal;
  };
  for (const Case& c : {Case{"", SIGKILL}, Case{"", SIGTERM}, Case{"landlock", SIGKILL}}) {
    AssignmentRun run;
    const std::string kind = c.backend.empty() ? "plain" : c.backend;
    const std::string name = kind + "/" + std::to_string(c.signal);
    const std::string token = "qs-agent-" + std::to_string(::getpid()) + "-" + kind + "-" + std::to_string(c.signal);
    const std::string loop = "/bin/sh -c 'trap \"\" TERM HUP INT; while :; do sleep 1; done' ";
    const std::string script = "(setsid " + loop + token + "-daemon >/dev/null 2>&1 &)\nexec " + loop + token + "\n";
    std::string agentDir;
    if (c.backend.empty()) {
      run.runtimeScript = script;
    } else {
      // Where the Landlock helper lets a runtime be executed from.
      agentDir = "/opt/quarnel-agent-runner/e2e-" + std::to_string(::getpid());
      std::filesystem::create_directories(agentDir);
      testkit::writeFile(agentDir + "/agent", "#!/bin/sh\n" + script, 0755);
      run.serveEnv = {{"QUARNEL_RUNNER_RUNTIME_COMMAND", agentDir + "/agent"},
                      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"},
                      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "landlock"},
                      {"PATH", std::filesystem::path(QS_LANDLOCK_EXEC_PATH).parent_path().string() + ":/usr/bin:/bin"}};
    }
    ASSERT_TRUE(run.claimOneProbe()) << run.log(1);
    EXPECT_TRUE(testkit::eventually([&] { return testkit::anyProcessWithCommandLine(token + "-daemon"); }))
        << name << ": the runtime never ran\n"
        << run.log(1);
    run.stop(1, c.signal);
    EXPECT_TRUE(testkit::eventually([&] { return !testkit::anyProcessWithCommandLine(token); }))
        << name << ": a process outlived the runner";
    if (!agentDir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(agentDir, ignored);
      std::filesystem::remove("/opt/quarnel-agent-runner", ignored);  // only when empty
    }
  }
}

// A plain runtime (no sandbox) that leaves such a daemon and exits: the
// daemon is gone by the run's report.
TEST(RunnerServeAssignment, APlainRunLeavesNoProcessBehindItsReport) {
  AssignmentRun run;
  const std::string token = "qs-agent-" + std::to_string(::getpid()) + "-reported";
  const std::string ran = run.dir.join("daemon-ran");
  run.runtimeScript = "(setsid /bin/sh -c 'trap \"\" TERM HUP INT; touch " + ran + "; while :; do sleep 1; done' " +
                      token + " >/dev/null 2>&1 &)\nuntil [ -e " + ran + " ]; do sleep 0.01; done\n" +
                      testkit::kPrintProbe;
  ASSERT_TRUE(run.claimOneProbe()) << run.log(1);
  ASSERT_TRUE(run.waitForStart(1, "runner.execution-complete")) << run.log(1);
  EXPECT_TRUE(std::filesystem::exists(ran)) << "the daemon never ran";
  EXPECT_FALSE(testkit::anyProcessWithCommandLine(token)) << "the daemon outlived the run";
  run.stop(1);
  EXPECT_FALSE(testkit::anyProcessWithCommandLine(token)) << "the daemon outlived the runner";
}

TEST(RunnerServeAssignment, RunsAProbeToItsCompletion) {
  AssignmentRun run;
  run.runtimeScript = testkit::kPrintProbe;
  ASSERT_TRUE(run.claimOneProbe()) << run.log(1);
  ASSERT_TRUE(run.waitForStart(1, "runner.execution-complete")) << run.log(1);
  run.stop(1);

  EXPECT_EQ(run.phases(1), (std::vector<std::string>{"preparing", "ready", "running", "verifying"}));
  const auto completions = run.starts(1, "runner.execution-complete");
  ASSERT_EQ(completions.size(), 1u) << run.log(1);
  EXPECT_EQ(completions[0]["initial_data"]["runner_execution_uuid"], "execution-1");
  EXPECT_FALSE(completions[0]["initial_data"].contains("validation_evidence")) << completions[0].dump();
  const auto observed = run.starts(1, "ticket.git-work.observe");
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed[0]["initial_data"]["sequence"], 1);
  // The probe's worktree stays until its completion is acknowledged.
  const auto stored = run.row();
  EXPECT_TRUE(std::filesystem::exists(stored.WorktreePath)) << stored.Phase;
}

// A coding assignment whose dependencies the session prepares: the wheel
// its uv.lock pins comes from the feed, then the stand-in uv on PATH runs in
// the worktree with its fixed environment, and only then the runtime.
TEST(RunnerServeAssignment, PreparesSessionDependenciesBeforeTheRuntime) {
  AssignmentRun run;
  const std::string bin = run.dir.join("bin");
  const std::string record = run.dir.join("uv-record");
  std::filesystem::create_directories(bin);
  testkit::writeFile(bin + "/uv",
                     "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; pwd -P; /bin/cat wheels/inner-1.0-py3-none-any.whl; "
                     "echo; } > '" +
                         record + ".argv'\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" + record + ".env'\n",
                     0755);
  fakes::HttpServer feed;
  feed.on("GET", "/simple/inner/inner-1.0-py3-none-any.whl", fakes::Reply{.body = "wheel bytes"});
  run.serveEnv = {{"PATH", bin + ":" + std::string(::getenv("PATH"))},
                  {"QUARNEL_RUNNER_WORKTREE_ROOT", std::nullopt},
                  {"TALVENDO_TOOLCHAIN_BIN_DIRS", std::nullopt},
                  {"QUARNEL_PYPI_FEED", feed.url("/simple")},
                  {"QUARNEL_PYPI_TOKEN", "feed-token"},
                  // systemd-run cannot scope commands here: an outer control group stands in, so the
                  // command sandbox probe passes and the local tools are advertised.
                  {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"}};
  run.repositoryFiles = {
      {".gitignore", "wheels/\n"},
      {"pyproject.toml", "[project]\nname = \"app\"\n"},
      {"uv.lock",
       "version = 1\n\n[[package]]\nname = \"inner\"\nversion = \"1.0\"\n"
       "source = { registry = \"wheels\" }\nwheels = [\n    { path = \"inner-1.0-py3-none-any.whl\" },\n]\n"}};
  run.assignmentExtra = {{"runtime_profile", "software-development-v1"},
                         {"local_tool_policy", Json::parse(*base::json::encode(fixtures::codingPolicy()))},
                         {"execution_profile", Json::parse(*base::json::encode(fixtures::sessionProfile()))}};
  run.runtimeScript = "/bin/cp '" + record + ".argv' '" + run.dir.join("runtime-saw") + "'\nexec sleep 600\n";
  ASSERT_TRUE(run.claimOneProbe()) << run.log(1);
  ASSERT_TRUE(run.waitForPhase(1, "running")) << run.log(1);
  for (int i = 0; i < 600 && !std::filesystem::exists(run.dir.join("runtime-saw")); ++i)
    std::this_thread::sleep_for(50ms);
  run.stop(1);

  const auto worktree = run.row().WorktreePath;
  ASSERT_FALSE(worktree.empty()) << run.log(1);
  const std::string installed = testkit::readFile(record + ".argv");
  EXPECT_EQ(installed, bin + "/uv\nsync\n--frozen\n--all-extras\n" + testkit::real(worktree) + "\nwheel bytes\n");
  EXPECT_EQ(testkit::readFile(run.dir.join("runtime-saw")), installed);
  const std::string env = testkit::readFile(record + ".env");
  EXPECT_NE(env.find("\nHOME="), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME=" + std::string(::getenv("HOME")) + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("/.session-deps/homes/python-uv\nLANG=C.UTF-8\nLC_ALL=C.UTF-8\nGIT_TERMINAL_PROMPT=0\n"
                     "UV_PROJECT_ENVIRONMENT="),
            std::string::npos)
      << env;
  EXPECT_EQ(env.find("QUARNEL_PYPI_TOKEN"), std::string::npos) << env;
  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(feed.requests()[0].header("Authorization"), "Bearer feed-token");
  const auto registered = run.starts(1, "runner.instance-register");
  ASSERT_FALSE(registered.empty());
  const auto capabilities = registered[0]["initial_data"]["capabilities"];
  EXPECT_NE(std::ranges::find(capabilities, "deps-kind-python-uv"), capabilities.end()) << capabilities.dump();
}

}  // namespace
