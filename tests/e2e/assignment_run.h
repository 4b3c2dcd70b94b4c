// The fixture of the end-to-end runs of `runner serve` with one assignment:
// a registered repository, the fake workflow API (its own process, scripted
// by file and recording every start, or any other at a given URL), the core
// API that mints the agent runtime's token, a stand-in agent runtime, and
// the serve process with its log and state database.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/core_api.h"
#include "runner/state/store.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/processes.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct AssignmentRun {
  testkit::TempDir dir;
  fakes::HttpServer core;  // mints the agent runtime's token
  std::unique_ptr<testkit::FakeWorkflowProcess> fake;
  std::unique_ptr<testkit::BackgroundProcess> serve;
  std::string baseOID;
  // Merged into the assignment, the serve's environment and the first commit.
  Json assignmentExtra = Json::object();
  std::map<std::string, std::optional<std::string>> serveEnv;
  // Added to the serve's command line, after the usual flags.
  std::vector<std::string> serveFlags;
  // Put before the program on the serve's command line: e.g. setpriv, to
  // run it as another user.
  std::vector<std::string> serveWrapper;
  std::map<std::string, std::string> repositoryFiles;
  // Called on the repository before its last commit, when set.
  std::function<void(testkit::GitRepo&)> prepareRepository;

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
    Json script = testkit::instanceScript();
    script.update(extra);
    fake = std::make_unique<testkit::FakeWorkflowProcess>(dir.str(), script, records(run));
    return fake->url();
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
    auto env = testkit::commandEnvironment(configHome(), url);
    env["QUARNEL_API_BASE_URL"] = core.url();
    env["QUARNEL_RUNNER_RUNTIME_COMMAND"] = runtimeCommand();
    for (const auto& [name, value] : serveEnv) env[name] = value;
    std::vector<std::string> argv{
        testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root", dir.str(),
        "--claim-interval",    "50ms",   "-v"};
    argv.insert(argv.end(), serveFlags.begin(), serveFlags.end());
    argv.insert(argv.begin(), serveWrapper.begin(), serveWrapper.end());
    serve = std::make_unique<testkit::BackgroundProcess>(argv, testkit::environmentWith(env),
                                                         dir.join("serve-" + std::to_string(run) + ".log"));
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
  // A registered repository, a core API that mints the runtime's token and a
  // control plane that hands out one probe; then the first serve.
  bool claimOneProbe() {
    return addRepository() && serveOneProbe();
  }
  // A control plane that hands out one probe of the added repository; then
  // the first serve.
  bool serveOneProbe() {
    Json claim = Json::object();
    claim["runner.execution-claim-next"]["states"] = Json::array(
        {{{"state_name", "completed"},
          {"state_data", {{"found", true}, {"claimable", true}, {"assignment", probe("{{worktree_uuid}}")}}}}});
    const std::string url = startFake(1, claim);
    if (url.empty()) return false;
    startServe(url, 1);
    return true;
  }
  // The core API's runtime token, and repo-1 registered with
  // repositoryFiles and a.txt committed (its head is baseOID).
  bool addRepository() {
    core.on("POST", fakes::runtimeTokenPath("session-1"), fakes::runtimeTokenReply("agent-token-1"));
    testkit::GitRepo repo(dir.join("src/app"));
    repo.git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    for (const auto& [path, content] : repositoryFiles) repo.commitFile(path, content);
    if (prepareRepository) prepareRepository(repo);
    baseOID = repo.commitFile("a.txt", "one\n");
    auto added = testkit::runBinary({"runner", "repositories", "add", "repo-1", repo.dir(), "--allowed-root", dir.str()},
                                    {.env = {{"XDG_CONFIG_HOME", configHome()}}});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    return added.exitCode == 0;
  }
  // Waits for a start of the type.
  bool waitForStart(int run, const std::string& type) const {
    return testkit::eventually([&] { return !starts(run, type).empty(); });
  }
  // Waits for an execution heartbeat of the phase.
  bool waitForPhase(int run, const std::string& phase) const {
    return testkit::eventually([&] {
      for (const auto& s : starts(run, "runner.execution-heartbeat")) {
        if (s["initial_data"]["phase"] == phase) return true;
      }
      return false;
    });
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
  // The heartbeat of a phase goes out before the row stores it: a test that
  // kills the process at a phase waits for the row.
  bool waitForStoredPhase(const std::string& phase) const {
    return testkit::eventually([&] { return row().Phase == phase; });
  }
  void stop(int run, int sig = SIGTERM) {
    serve->signal(sig);
    EXPECT_EQ(serve->wait(20s), sig == SIGTERM ? 0 : 128 + sig) << log(run);
    fake.reset();
  }
};

}  // namespace e2e
