// `runner serve` claiming a workspace-probe assignment from the fake
// workflow API for a repository registered with `runner repositories add`,
// and resuming it after the process was killed. The agent runtime here never
// finishes, so the assignment stays "running" until the process goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_record.h"
#include "fakes/core_api.h"
#include "runner/state/store.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kInstance = R"({"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "active",
    "protocol_version": "v2", "control_token": "control-token-0123456789abcdef0123456789",
    "heartbeat_interval_seconds": 1, "lease_timeout_seconds": 90}})";

struct AssignmentRun {
  testkit::TempDir dir;
  fakes::HttpServer core;  // mints the agent runtime's token
  std::unique_ptr<testkit::BackgroundProcess> fake;
  std::unique_ptr<testkit::BackgroundProcess> serve;
  std::string baseOID;
  // Merged into the assignment, the serve's environment and the first commit.
  Json assignmentExtra = Json::object();
  std::map<std::string, std::optional<std::string>> serveEnv;
  std::map<std::string, std::string> repositoryFiles;

  std::string configHome() const { return dir.join("config"); }
  std::string records(int run) const { return dir.join("starts-" + std::to_string(run) + ".jsonl"); }

  // The probe (or, with assignmentExtra, another assignment), as the
  // control plane hands it out and reads it back.
  Json probe(const std::string& worktreeUUID) const {
    Json assignment = {{"protocol_version", "v2"},
                       {"runtime_profile", "workspace-probe-v1"},
                       {"organization_uuid", "org-1"},
                       {"runner_group_uuid", "group-1"},
                       {"runner_instance_uuid", "instance-1"},
                       {"runner_execution_uuid", "execution-1"},
                       {"workspace_lease_uuid", "lease-1"},
                       {"actor_uuid", "actor-1"},
                       {"agent_session_uuid", "session-1"},
                       {"ticket_uuid", "ticket-1"},
                       {"ticket_git_work_uuid", "work-1"},
                       {"repository_uuid", "repo-1"},
                       {"worktree_uuid", worktreeUUID},
                       {"branch_ref", "refs/heads/feature/one"},
                       {"target_ref", "refs/heads/main"},
                       {"base_oid", baseOID},
                       {"timings", {{"heartbeat_interval_seconds", 30}, {"lease_timeout_seconds", 90}}}};
    assignment.update(assignmentExtra);
    return assignment;
  }
  std::string startFake(int run, const Json& extra) {
    Json script = Json::parse(std::string(R"({"runner.instance-register": {"states": [)") + kInstance +
                              R"(]}, "runner.instance-heartbeat": {"states": [)" + kInstance +
                              R"(]}, "runner.instance-drain": {"states": [)" + kInstance + "]}}");
    script.update(extra);
    testkit::writeFile(dir.join("script.json"), script.dump());
    fake = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{QS_FAKE_WORKFLOW_API_PATH, "--script", dir.join("script.json"), "--record",
                                 records(run)},
        testkit::environmentWith({}));
    return fake->readLine(10s).value_or("");
  }
  // The agent runtime's script; by default one that waits until it is ended.
  std::string runtimeScript = "exec sleep 600\n";
  std::string runtimeCommand() const {
    const std::string path = dir.join("agent-runtime");
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << runtimeScript;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  void startServe(const std::string& url, int run) {
    std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", configHome()},
                                                             {"XDG_RUNTIME_DIR", std::nullopt},
                                                             {"QUARNEL_CONFIG", std::nullopt},
                                                             {"QUARNEL_API_KEY", "api-key-1"},
                                                             {"QUARNEL_API_KEY_FILE", std::nullopt},
                                                             {"QUARNEL_EXECUTOR_KEY", std::nullopt},
                                                             {"QUARNEL_WORKFLOW_API_BASE_URL", url},
                                                             {"QUARNEL_API_BASE_URL", core.url()},
                                                             {"QUARNEL_RUNNER_RUNTIME_COMMAND", runtimeCommand()}};
    for (const auto& [name, value] : serveEnv) env[name] = value;
    serve = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root",
                                 dir.str(), "--claim-interval", "50ms", "-v"},
        testkit::environmentWith(env), dir.join("serve-" + std::to_string(run) + ".log"));
  }
  std::vector<Json> starts(int run, const std::string& type) const {
    std::vector<Json> out;
    std::ifstream in(records(run));
    for (std::string line; std::getline(in, line);) {
      auto start = Json::parse(line);
      if (start["workflow_type"] == type) out.push_back(start);
    }
    return out;
  }
  // Waits for an execution heartbeat of the phase.
  // A registered repository, a core API that mints the runtime's token and a
  // control plane that hands out one probe; then the first serve.
  bool claimOneProbe() {
    core.on("POST", fakes::runtimeTokenPath("session-1"), fakes::runtimeTokenReply("agent-token-1"));
    testkit::GitRepo repo(dir.join("src/app"));
    repo.git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    for (const auto& [path, content] : repositoryFiles) repo.commitFile(path, content);
    baseOID = repo.commitFile("a.txt", "one\n");
    auto added = testkit::runBinary({"runner", "repositories", "add", "repo-1", repo.dir(), "--allowed-root", dir.str()},
                                    {.env = {{"XDG_CONFIG_HOME", configHome()}}});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    Json claim = Json::object();
    claim["runner.execution-claim-next"]["states"] = Json::array(
        {{{"state_name", "completed"},
          {"state_data", {{"found", true}, {"claimable", true}, {"assignment", probe("{{worktree_uuid}}")}}}}});
    const std::string url = startFake(1, claim);
    if (added.exitCode != 0 || url.empty()) return false;
    startServe(url, 1);
    return true;
  }
  bool waitForStart(int run, const std::string& type) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (!starts(run, type).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool waitForPhase(int run, const std::string& phase) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& s : starts(run, "runner.execution-heartbeat")) {
        if (s["initial_data"]["phase"] == phase) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> phases(int run) const {
    std::vector<std::string> out;
    for (const auto& s : starts(run, "runner.execution-heartbeat")) {
      const std::string phase = s["initial_data"]["phase"];
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
  std::string log(int run) const { return testkit::readFile(dir.join("serve-" + std::to_string(run) + ".log")); }
  runner::state::LocalAssignment row() const {
    auto store = runner::state::Store::open(dir.join("config/quarnel-sabrel/runner.db"));
    EXPECT_TRUE(store) << store.error().text();
    auto r = store->assignment(base::Context::background(), "execution-1");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : runner::state::LocalAssignment{};
  }
  void stop(int run, int sig = SIGTERM) {
    serve->signal(sig);
    EXPECT_EQ(serve->wait(20s), sig == SIGTERM ? 0 : 128 + sig) << log(run);
    fake.reset();
  }
};

TEST(RunnerServeAssignment, ClaimsAProbeAndResumesItsRunAfterAKill) {
  AssignmentRun run;
  ASSERT_TRUE(run.claimOneProbe()) << run.log(1);
  ASSERT_TRUE(run.waitForPhase(1, "running")) << run.log(1);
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

// The probe's one line, made from the variables the runner gives the runtime.
constexpr const char* kPrintProbe =
    R"(printf '{"protocol_version":"%s","runtime_profile":"%s","status":"completed","cwd_verified":true,)"
    R"("correlations":{"organization_uuid":"%s","runner_group_uuid":"%s","runner_instance_uuid":"%s",)"
    R"("runner_execution_uuid":"%s","workspace_lease_uuid":"%s","actor_uuid":"%s","session_uuid":"%s",)"
    R"("ticket_uuid":"%s","ticket_git_work_uuid":"%s","repository_uuid":"%s","worktree_uuid":"%s"}}\n' )"
    R"("$QUARNEL_RUNNER_PROTOCOL_VERSION" "$QUARNEL_RUNTIME_PROFILE" "$QUARNEL_ORGANIZATION_UUID" )"
    R"("$QUARNEL_RUNNER_GROUP_UUID" "$QUARNEL_RUNNER_INSTANCE_UUID" "$QUARNEL_RUNNER_EXECUTION_UUID" )"
    R"("$QUARNEL_WORKSPACE_LEASE_UUID" "$QUARNEL_ACTOR_UUID" "$QUARNEL_SESSION_UUID" "$QUARNEL_TICKET_UUID" )"
    R"("$QUARNEL_TICKET_GIT_WORK_UUID" "$QUARNEL_REPOSITORY_UUID" "$QUARNEL_WORKTREE_UUID")"
    "\n";

TEST(RunnerServeAssignment, RunsAProbeToItsCompletion) {
  AssignmentRun run;
  run.runtimeScript = kPrintProbe;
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
