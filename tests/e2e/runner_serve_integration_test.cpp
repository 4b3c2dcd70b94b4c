// `runner serve` finishing a software-development assignment whose execution
// profile requires one integration test. The stand-in agent commits a change
// and runs the profile's command through the local tools; the committed head
// is captured through the fake control plane and core API into the TLS object
// store; the fake control plane then answers the test's dispatch and status
// queries as the platform does once its isolated worker has run the test. The
// dispatch answer looks at the snapshot the runner handed over, where the
// platform's worker would find it. A runner stopped during the wait leaves
// the execution, and its snapshot, to its next start.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/json_record.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "e2e/assignment_run.h"
#include "e2e/tool_agent.h"
#include "fakes/artifact_api.h"
#include "fakes/ranged_object_store.h"
#include "fakes/workflow_api.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/serve.h"
#include "testkit/test_authority.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::AssignmentRun;
using fakes::FakeState;
using FJson = fakes::Json;

// Parentheses pick the count constructor, giving 64 copies of 'd'; braces would make a string of
// two characters.
const std::string kDigest(64, 'd');

// Wraps data as the single state of a workflow's answer, which is the form both a respond handler
// and a fixed script take.
std::vector<FakeState> answer(FJson data) { return {FakeState{.state_data = std::move(data)}}; }

// A session-prepared profile whose one required command reads the file the
// agent commits, and whose one integration test is "api-smoke".
runnerprotocol::RepositoryExecutionProfile profileWithOneTest() {
  // The file name must match the one the agent's plan writes and commits, or the required command
  // has nothing to read.
  auto profile = fixtures::sessionProfileReading("feature.txt");
  profile.integration_tests = std::vector<runnerprotocol::IntegrationTestSpec>{fixtures::smokeSpec()};
  return profile;
}

// What git says of a directory: HEAD, the porcelain status and the remotes.
std::string describeCheckout(const std::string& dir) {
  // Gives one comparable line of text: a clean checkout without remotes reads
  // "rev-parse=<oid>\n;status=;remote=;". Git's own newlines are kept. A command that cannot run
  // or exits non-zero yields "(failed)" in its place, so a missing directory shows up as a
  // mismatch in the test rather than as a crash.
  std::string out;
  // The status format and the untracked-files mode are spelled out so that a user's Git
  // configuration cannot hide stray files or change the text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"rev-parse", "HEAD"}, {"status", "--porcelain=v1", "--untracked-files=normal"}, {"remote"}}) {
    base::ProcessOptions git;
    git.argv = {"git", "-C", dir};
    git.argv.insert(git.argv.end(), args.begin(), args.end());
    auto ran = base::runProcess(testkit::ctx(), git);
    out += args.front() + "=" + (ran && ran->success() ? ran->stdoutData : std::string("(failed)")) + ";";
  }
  return out;
}

// One runner together with everything it talks to. The constructor prepares the files, environment
// and scripted answers; a test sets verdict, serves, and then reads what the fakes recorded. The
// handlers capture this, so they work on the fields below while the runner is being served.
struct IntegrationServe {
  AssignmentRun run;
  fakes::FakeWorkflowAPI api;
  // These three are declared in the order they depend on one another: the storage is built from
  // the authority, and the core API from the storage.
  testkit::TestAuthority authority;
  fakes::RangedObjectStore storage{authority};
  fakes::ArtifactAPI core{storage, "artifact-1", "object-1"};
  std::string worktreeRoot = run.dir.join("worktrees");
  // The attempt's last state, as the platform reports it after its worker
  // ran; while null the attempt is still running.
  FJson verdict;
  // Counts claims over the life of the object, not per start, so a runner started a second time is
  // offered nothing new. Atomic because the claim handler does not take mu.
  std::atomic<int> claims = 0;
  // Guards statusQueries, verdict, artifact and snapshotAtDispatch, which the fake's handlers
  // share with the test body while a runner is being served.
  std::mutex mu;
  // Also runs on across starts: after a restart the first query is no longer number zero and gets
  // the verdict at once.
  int statusQueries = 0;
  FJson artifact;                   // the control plane's record of the capture
  std::string snapshotAtDispatch;  // describeCheckout of the handed-over path

  IntegrationServe() {
    const std::string bin = run.dir.join("bin");
    std::filesystem::create_directories(bin);
    // A uv that does nothing and succeeds. It is put first on PATH below, so a run of uv needs
    // neither the real tool nor a network.
    testkit::writeFile(bin + "/uv", "#!/bin/sh\nexit 0\n", 0755);
    std::filesystem::create_directories(run.dir.join("config/quarnel-sabrel"));
    // Both features are switched on in the configuration file, which has to be there before serve
    // starts.
    testkit::writeFile(run.dir.join("config/quarnel-sabrel/config.json"),
                       R"({"runner_coding_artifacts_enabled": true, "runner_integration_tests_enabled": true})");
    // The worktree root is set explicitly because the dispatch handler looks for the snapshot
    // under the same path. SSL_CERT_FILE names the test authority, so that the TLS object store's
    // certificate verifies.
    run.serveEnv = {{"PATH", bin + ":" + std::string(::getenv("PATH"))},
                    {"QUARNEL_RUNNER_WORKTREE_ROOT", worktreeRoot},
                    {"TALVENDO_TOOLCHAIN_BIN_DIRS", std::nullopt},
                    {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"},
                    {"QUARNEL_API_BASE_URL", core.baseURL()},
                    {"SSL_CERT_FILE", authority.caPath()}};
    core.server().on("POST", fakes::runtimeTokenPath("session-1"), fakes::runtimeTokenReply("agent-token-1"));
    run.repositoryFiles = {{"pyproject.toml", "[project]\nname = \"app\"\n"}, {"uv.lock", "version = 1\n"}};
    // Policy and profile go through the product's own encoder, so the assignment holds them in the
    // form the runner decodes.
    run.assignmentExtra = {{"runtime_profile", "software-development-v1"},
                           {"local_tool_policy", e2e::Json::parse(*base::json::encode(fixtures::codingPolicy()))},
                           {"execution_profile", e2e::Json::parse(*base::json::encode(profileWithOneTest()))}};
    writeAgent();
    scriptControlPlane();
  }

  // The agent commits feature.txt, then runs the required command on it.
  void writeAgent() {
    const std::string path = run.dir.join("agent");
    testkit::writeFile(path, e2e::kToolAgent, 0755);
    // The order matters: the command runs after the commit, so its evidence belongs to the
    // committed head, which the first test checks.
    const FJson plan = FJson::array({
        {{"tool", "workspace.write_file"}, {"arguments", {{"path", "feature.txt"}, {"content", "feature\n"}}}},
        {{"tool", "git.add"}, {"arguments", {{"paths", {"feature.txt"}}}}},
        {{"tool", "git.commit"}, {"arguments", {{"message", "Add the feature"}}}},
        {{"tool", "workspace.run_command"}, {"arguments", {{"command_id", "lint"}}}},
    });
    testkit::writeFile(path + ".plan", plan.dump());
    // exec replaces the shell, so the agent itself is the process the runner started and its exit
    // status is the one seen.
    run.runtimeScript = "exec '" + path + "'\n";
  }

  // Must run before serve starts, since registering is already answered from here. The instance
  // answer is the same for registering, each heartbeat and the drain.
  void scriptControlPlane() {
    const FJson instance = FJson::parse(testkit::registeredInstance().dump());
    for (const char* type : {"runner.instance-register", "runner.instance-heartbeat", "runner.instance-drain"}) {
      api.script(type, fakes::WorkflowScript::completed(instance));
    }
    script("runner.execution-claim-next", [this](const FJson& in) {
      // The first claim sees 0 and goes on to the assignment; the second sees 1 and is told there
      // is no work, as are all later ones.
      if (claims++ > 0) return answer({{"found", false}, {"claimable", false}});
      // The assignment is built around the worktree id the runner sent in its claim, then passed
      // through text to become the fake's Json type.
      const auto assignment = FJson::parse(run.probe(in.value("worktree_uuid", "")).dump());
      return answer({{"found", true}, {"claimable", true}, {"assignment", assignment}});
    });
    api.script("runner.execution-heartbeat", fakes::WorkflowScript::completed(FJson::object()));
    script("runner.execution-complete", [](const FJson& in) {
      return answer({{"outcome", in["outcome"]}, {"completed_at", base::formatRFC3339(base::now())}});
    });
    scriptCapture();
    script("runner.integration-test.dispatch", [this](const FJson& in) {
      {
        std::lock_guard lock(mu);
        // The path is relative to the worktree root, for example
        // integration-snapshots/execution-1/api-smoke. It is examined now because the runner
        // removes the snapshot once the execution is over; a second dispatch overwrites the
        // earlier description.
        snapshotAtDispatch = describeCheckout(worktreeRoot + "/" + in.value("snapshot_subpath", ""));
      }
      // The request's head_oid replaces the filler that attempt() puts there.
      return answer(attempt(in, {{"outcome", "requested"}, {"head_oid", in["head_oid"]}}));
    });
    script("runner.integration-test.status", [this](const FJson& in) {
      std::lock_guard lock(mu);
      // The first query is answered "running" even when the verdict is already set, so the runner
      // has to poll. With a verdict set beforehand, query 1 gives "running" and query 2 the
      // verdict, which makes two queries in all. While verdict is null the wait goes on without
      // end.
      if (statusQueries++ == 0 || verdict.is_null()) return answer(attempt(in, {{"outcome", "running"}}));
      return answer(attempt(in, verdict));
    });
  }
  // Each step of the capture moves the one record on, as the platform does.
  void scriptCapture() {
    script("ticket.coding-artifact.reserve", [this](const FJson& in) {
      std::lock_guard lock(mu);
      // A capture of the same head again finds it stored.
      if (artifact.is_object() && artifact["state"] == "available") return answer({{"artifact", artifact}});
      // A reservation that finds no stored artifact starts the record afresh and drops whatever an
      // unfinished capture had put in it.
      artifact = {{"artifact_uuid", "artifact-1"}, {"organization_uuid", "org-1"}, {"delivery_uuid", "delivery-1"},
                  {"state", "reserved"},           {"manifest_version", 1}};
      for (const char* key : {"repository_uuid", "work_uuid", "format", "object_format", "base_oid", "head_oid",
                              "session_uuid", "execution_uuid", "workspace_lease_uuid", "expires_at"}) {
        // in is const, and nlohmann's const operator[] requires the key to exist, so the runner's
        // request has to carry every field listed here.
        artifact[key] = in[key];
      }
      return answer({{"artifact", artifact}});
    });
    script("ticket.coding-artifact.prepare", [this](const FJson& in) {
      std::lock_guard lock(mu);
      for (const char* key : {"manifest_sha256", "artifact_sha256", "size_bytes", "object_count", "uncompressed_bytes"}) {
        artifact[key] = in[key];
      }
      artifact["state"] = "prepared";
      return answer({{"artifact", artifact}});
    });
    script("ticket.coding-artifact.upload-start", [this](const FJson&) {
      std::lock_guard lock(mu);
      artifact["state"] = "uploading";
      return answer({{"artifact", artifact}});
    });
    script("ticket.coding-artifact.available", [this](const FJson& in) {
      std::lock_guard lock(mu);
      // From here on a further reserve returns this record as it is, which lets a restarted runner
      // go on without a second upload.
      artifact["state"] = "available";
      artifact["storage_object_uuid"] = in["storage_object_uuid"];
      return answer({{"artifact", artifact}});
    });
  }
  // Registers a handler that works out its answer from each request, where a script with fixed
  // states would repeat the same one.
  void script(const std::string& type, std::function<std::vector<FakeState>(const FJson&)> respond) {
    fakes::WorkflowScript s;
    s.respond = std::move(respond);
    api.script(type, s);
  }
  // One attempt's state for the request in, with the fields of state.
  static FJson attempt(const FJson& in, const FJson& state) {
    // The ids are echoed from the request, so the answer fits the execution that asked. expires_at
    // is reckoned anew for each answer and so lies an hour ahead every time.
    FJson out = {{"runner_instance_uuid", in["runner_instance_uuid"]},
                {"runner_execution_uuid", in["runner_execution_uuid"]},
                {"workspace_lease_uuid", in["workspace_lease_uuid"]},
                {"integration_test_attempt_uuid", "attempt-1"},
                {"coding_artifact_uuid", "artifact-1"},
                {"test_id", "api-smoke"},
                {"head_oid", std::string(40, '0')},
                {"expires_at", base::formatRFC3339(base::now() + 1h)}};
    // Fields of state win over those set above.
    out.update(state);
    return out;
  }
  static FJson ended(const std::string& outcome, int exitCode, const std::string& failureCode = "") {
    FJson state = {{"outcome", outcome},
                  {"completed_at", base::formatRFC3339(base::now())},
                  {"exit_code", exitCode},
                  {"result_digest", kDigest}};
    // The key is left out for a test that passed, rather than sent empty.
    if (!failureCode.empty()) state["failure_code"] = failureCode;
    return state;
  }

  // False when the repository cannot be registered or no completion arrives in time; the runner
  // has been stopped by then if it was started.
  bool serveUntilCompletion() {
    if (!run.addRepository()) return false;
    run.startServe(api.url(), 1);
    return stopAfterCompletion(1);
  }
  bool stopAfterCompletion(int serve) {
    const bool completed = api.waitForStarts("runner.execution-complete", 1, 120s);
    // Stops the runner whether or not the completion came, so that the log the caller prints on
    // failure is from a run that has ended.
    run.stop(serve);
    return completed;
  }
  // Lists the calls that matter to the sequence, with neighbouring repeats folded: dispatch,
  // status, status becomes dispatch, status. A type that comes back after another one is listed
  // again, so a step out of turn still shows.
  std::vector<std::string> order() const {
    std::vector<std::string> types;
    for (const auto& start : api.starts()) {
      const auto& type = start.workflowType;
      if (type.starts_with("runner.integration-test.") || type == "runner.execution-complete" ||
          type == "ticket.coding-artifact.available") {
        if (types.empty() || types.back() != type) types.push_back(type);
      }
    }
    return types;
  }
  std::string snapshot() const { return executionSnapshots() + "/api-smoke"; }
  // Holds the snapshots of the whole execution, one directory per test id. Tests check that this
  // parent is gone, not just the one snapshot.
  std::string executionSnapshots() const { return worktreeRoot + "/integration-snapshots/execution-1"; }
};

TEST(RunnerServeIntegrationTest, CompletesOnlyAfterTheRequiredTestPassed) {
  IntegrationServe s;
  // Set before anything is served, so no lock is needed yet.
  s.verdict = IntegrationServe::ended("passed", 0);
  ASSERT_TRUE(s.serveUntilCompletion()) << s.run.log(1);

  const auto dispatches = s.api.starts("runner.integration-test.dispatch");
  ASSERT_EQ(dispatches.size(), 1u) << s.run.log(1);
  const FJson& dispatched = dispatches[0].initialData;
  const std::string head = dispatched["head_oid"];
  // A head other than the base shows that the agent's commit was dispatched and not the checkout
  // it started from.
  EXPECT_NE(head, s.run.baseOID);
  EXPECT_EQ(dispatched["runner_instance_uuid"], "instance-1");
  EXPECT_EQ(dispatched["runner_execution_uuid"], "execution-1");
  EXPECT_EQ(dispatched["workspace_lease_uuid"], "lease-1");
  EXPECT_EQ(dispatched["test_id"], "api-smoke");
  EXPECT_EQ(dispatched["coding_artifact_uuid"], "artifact-1");
  EXPECT_EQ(dispatched["snapshot_subpath"], "integration-snapshots/execution-1/api-smoke");
  EXPECT_EQ(dispatched["control_token"], "control-token-0123456789abcdef0123456789");
  {
    std::lock_guard lock(s.mu);
    // The snapshot stands at the captured head, with nothing changed or untracked and no remote
    // configured.
    EXPECT_EQ(s.snapshotAtDispatch, "rev-parse=" + head + "\n;status=;remote=;");
  }

  // The test ran against the captured head, which is in storage.
  const auto stored = s.storage.object(s.core.objectPath());
  ASSERT_TRUE(stored) << s.run.log(1);
  testkit::writeFile(s.run.dir.join("stored.bundle"), *stored);
  // list-heads prints the object ids a bundle offers, so this proves both that the stored object
  // is a Git bundle and that it offers the tested head.
  EXPECT_NE(testkit::runGitIn(s.run.dir.str(), {"bundle", "list-heads", s.run.dir.join("stored.bundle")}).find(head),
            std::string::npos);

  const auto statuses = s.api.starts("runner.integration-test.status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].initialData["integration_test_attempt_uuid"], "attempt-1");
  // The artifact is available before the test is dispatched, and the completion comes only after
  // the last status answer.
  EXPECT_EQ(s.order(), (std::vector<std::string>{"ticket.coding-artifact.available", "runner.integration-test.dispatch",
                                                 "runner.integration-test.status", "runner.execution-complete"}));
  const auto completion = s.api.starts("runner.execution-complete").at(0).initialData;
  EXPECT_EQ(completion["outcome"], "completed") << completion.dump();
  EXPECT_EQ(completion["head_oid"], head);
  EXPECT_FALSE(completion.contains("failure_code")) << completion.dump();
  // The evidence lists the profile's required command alone; the integration test adds no entry of
  // its own.
  ASSERT_EQ(completion["validation_evidence"].size(), 1u) << completion.dump();
  EXPECT_EQ(completion["validation_evidence"][0]["command_id"], "lint");
  EXPECT_EQ(completion["validation_evidence"][0]["head_oid"], head);
  EXPECT_EQ(completion["validation_evidence"][0]["passed"], true);
  EXPECT_FALSE(std::filesystem::exists(s.executionSnapshots())) << s.run.log(1);

  const auto registered = s.api.starts("runner.instance-register");
  ASSERT_FALSE(registered.empty());
  const auto capabilities = registered[0].initialData["capabilities"];
  EXPECT_NE(std::ranges::find(capabilities, "integration-test-worker-v1"), capabilities.end());
}

TEST(RunnerServeIntegrationTest, AFailedTestFailsTheExecutionWithItsCodeAndLeavesNoSnapshot) {
  IntegrationServe s;
  // The code given here has to come back unchanged as the completion's failure_code.
  s.verdict = IntegrationServe::ended("failed", 1, "integration_test_command_failed");
  ASSERT_TRUE(s.serveUntilCompletion()) << s.run.log(1);

  EXPECT_EQ(s.order(), (std::vector<std::string>{"ticket.coding-artifact.available", "runner.integration-test.dispatch",
                                                 "runner.integration-test.status", "runner.execution-complete"}));
  const auto completion = s.api.starts("runner.execution-complete").at(0).initialData;
  EXPECT_EQ(completion["outcome"], "failed") << completion.dump();
  EXPECT_EQ(completion["failure_code"], "integration_test_command_failed");
  EXPECT_EQ(completion["failure_summary"], "a required isolated integration test failed");
  // The snapshot is cleared away after a failure as well as after a pass.
  EXPECT_FALSE(std::filesystem::exists(s.executionSnapshots())) << s.run.log(1);
}

// A runner stopped while it waits for the test leaves the execution to its
// next start, which reuses the snapshot, asks again and completes.
TEST(RunnerServeIntegrationTest, AStopDuringTheWaitLeavesTheRunToTheNextStart) {
  // The verdict stays null, so the first runner cannot get past the wait however often it asks.
  IntegrationServe s;
  ASSERT_TRUE(s.run.addRepository());
  s.run.startServe(s.api.url(), 1);
  // A second query means the runner has taken the "running" answer to the first and is polling, so
  // the stop falls inside the wait.
  ASSERT_TRUE(s.api.waitForStarts("runner.integration-test.status", 2, 120s)) << s.run.log(1);
  s.run.stop(1);
  EXPECT_TRUE(s.api.starts("runner.execution-complete").empty()) << s.run.log(1);
  const auto stored = s.run.row();
  // The phase in the runner's own store is what tells the next start where to take up the
  // execution.
  EXPECT_EQ(stored.Phase, "verifying");
  EXPECT_TRUE(std::filesystem::exists(s.snapshot())) << s.run.log(1);
  const std::string kept = describeCheckout(s.snapshot());

  fakes::WorkflowScript known;
  // The platform's answer about the assignment must be in place before the second start. It is
  // built with the stored worktree id, so it describes the assignment the runner already holds.
  known.states = answer({{"found", true},
                         {"assignment", FJson::parse(s.run.probe(stored.Assignment.worktree_uuid).dump())}});
  s.api.script("data.runner.execution-assignment.get", known);
  {
    std::lock_guard lock(s.mu);
    // The fake is still up between the two starts, hence the lock.
    s.verdict = IntegrationServe::ended("passed", 0);
  }
  s.run.startServe(s.api.url(), 2);
  ASSERT_TRUE(s.stopAfterCompletion(2)) << s.run.log(2);

  const auto dispatches = s.api.starts("runner.integration-test.dispatch");
  // The fake's record covers both starts, so two means one dispatch from each.
  ASSERT_EQ(dispatches.size(), 2u) << s.run.log(2);
  EXPECT_EQ(dispatches[1].initialData["snapshot_subpath"], dispatches[0].initialData["snapshot_subpath"]);
  {
    std::lock_guard lock(s.mu);
    // The description was taken anew at the second dispatch; equal text means the same head, still
    // unchanged and without remotes.
    EXPECT_EQ(s.snapshotAtDispatch, kept);
  }
  const auto completion = s.api.starts("runner.execution-complete").at(0).initialData;
  EXPECT_EQ(completion["outcome"], "completed") << completion.dump();
  EXPECT_FALSE(std::filesystem::exists(s.executionSnapshots())) << s.run.log(2);
}

}  // namespace
