// `runner integration-test-worker` as the pod runs it: real bubblewrap (the
// outer control group switch on, as no user bus exists here), a real Git
// snapshot, hand-written input files, and result digests computed outside
// the code with sha256sum over the NUL-separated bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

using testkit::runBinary;

const std::map<std::string, std::optional<std::string>> kPod = {{"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "1"}};

struct Attempt {
  testkit::TempDir dir;
  testkit::GitRepo source{dir.join("source")};
  std::string head = source.commitFile("README.md", "hello\n", "initial");
  std::string workspace = dir.join("snapshot");
  std::string config = dir.join("config.json");
  std::string secret = dir.join("secret.json");
  std::string result = dir.join("result.json");

  // argvJSON: the test's argv as a JSON array.
  Attempt(const std::string& argvJSON, int timeoutSeconds = 60) {
    testkit::runGitIn(dir.str(),
                      {"clone", "--quiet", "--no-hardlinks", "--no-checkout", "--", source.dir(), workspace});
    testkit::runGitIn(workspace, {"remote", "remove", "origin"});
    testkit::runGitIn(workspace, {"checkout", "--quiet", "--detach", head});
    testkit::writeFile(
        config,
        R"({"schema":"runner-integration-test-worker-v1","integration_test_attempt_uuid":"attempt-7",)"
        R"("runner_execution_uuid":"execution-7","workspace_lease_uuid":"lease-7","head_oid":")" +
            head +
            R"(",)"
            R"("command_digest":")" +
            std::string(64, 'c') + R"(","secret_binding_digest":")" + std::string(64, 'd') +
            R"(","test":{"test_id":"api-smoke","argv":)" + argvJSON + R"(,"timeout_seconds":)" +
            std::to_string(timeoutSeconds) +
            R"(,"max_output_bytes":4096,"network_mode":"pod-policy","egress_rules":[],"host_aliases":[],)"
            R"("secret_bindings":[{"connection_uuid":"01234567-89ab-cdef-0123-456789abcdef",)"
            R"("secret_key":"api-token","environment_variable":"API_TOKEN"}]}})",
        0400);
    testkit::writeFile(secret,
                       R"({"schema":"runner-integration-test-envelope-v1","integration_test_attempt_uuid":"attempt-7",)"
                       R"("expires_at":"2099-01-01T00:00:00Z","environment":{"API_TOKEN":"token-value-1"}})",
                       0400);
  }

  testkit::BinaryRun run(const std::map<std::string, std::optional<std::string>>& env = kPod) const {
    return runBinary({"runner", "integration-test-worker", "--config", config, "--secret", secret, "--workspace",
                      workspace, "--result", result},
                     {.env = env});
  }

  std::string expectedResult(const std::string& tail) const {
    return R"({"schema":"runner-integration-test-result-v1","integration_test_attempt_uuid":"attempt-7",)"
           R"("runner_execution_uuid":"execution-7","workspace_lease_uuid":"lease-7","test_id":"api-smoke",)"
           R"("head_oid":")" +
           head + R"(","command_digest":")" + std::string(64, 'c') + R"(","secret_binding_digest":")" +
           std::string(64, 'd') + "\"," + tail + "}\n";
  }
};

TEST(IntegrationTestWorkerCommand, PassingTestRunsReadOnlyWithItsCredentialAndExitsZero) {
  // Passes only when the workspace is read-only, its Git metadata is hidden
  // and the credential arrived in the environment.
  Attempt attempt(R"(["/bin/sh","-c","cat README.md && ! touch probe 2>/dev/null && test ! -e .git/HEAD && )"
                  R"(test -n \"$API_TOKEN\" && echo token-present >&2"])");
  const auto run = attempt.run();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(
      testkit::readFile(attempt.result),
      attempt.expectedResult(R"("outcome":"passed","exit_code":0,)"
                             R"("result_digest":"9643fc64e2d6c45a2404335c8b99c1b99ce447885cc23a2c37b92b22dd7c5cad")"));
  EXPECT_EQ(testkit::fileMode(attempt.result), 0600);
  EXPECT_FALSE(std::filesystem::exists(attempt.workspace + "/probe"));
}

TEST(IntegrationTestWorkerCommand, FailingTestsWriteTheirResultAndExitOne) {
  struct Case {
    std::string name;
    std::string argv;
    int timeoutSeconds;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"exit 3", R"(["/bin/sh","-c","echo no >&2; exit 3"])", 60,
       R"("outcome":"failed","exit_code":3,)"
       R"("result_digest":"3fd4eb722f6b38178c165f448ed3303b36d1717f9c71694ae25edb04d1604de4",)"
       R"("failure_code":"integration_test_command_failed")"},
      // The digest keeps the real exit code 0 and no failure code.
      {"secret echoed to standard error", R"(["/bin/sh","-c","echo \"$API_TOKEN\" >&2"])", 60,
       R"("outcome":"failed","exit_code":125,)"
       R"("result_digest":"03c3cb3bd3dbdeed2a1c6dad6f3c511503b91052a26afc465a70f60480d4c2ca",)"
       R"("failure_code":"integration_test_secret_output")"},
      {"over its time limit", R"(["/bin/sleep","30"])", 1,
       R"("outcome":"failed","exit_code":125,)"
       R"("result_digest":"a2ae85b7338bbd8b03e2bc9394f74276be1bc76666e7fba1f54ec97cd533a34b",)"
       R"("failure_code":"integration_test_timeout")"},
  };
  for (const auto& c : cases) {
    Attempt attempt(c.argv, c.timeoutSeconds);
    const auto run = attempt.run();
    EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "Error: integration test failed\n") << c.name;
    const std::string written = testkit::readFile(attempt.result);
    EXPECT_EQ(written, attempt.expectedResult(c.tail)) << c.name;
    EXPECT_EQ(written.find("token-value-1"), std::string::npos) << c.name;
  }
}

// Without --result the result goes to the termination log, which the pod's
// runtime mounts as a single file: it must be truncated and written in place,
// as a mount point cannot be replaced. A mount namespace of its own gives the
// run such a file without touching the host's /dev.
TEST(IntegrationTestWorkerCommand, WritesTheMountedTerminationLogByDefault) {
  Attempt attempt(R"(["/bin/true"])");
  testkit::writeFile(attempt.result, std::string(2000, 'x'), 0600);
  const char* path = ::getenv("PATH");
  auto run = base::runProcess(
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(60)),
      {.argv = {"bwrap", "--bind", "/", "/", "--dev", "/dev", "--bind", attempt.result, "/dev/termination-log", "--",
                testkit::binaryPath(), "runner", "integration-test-worker", "--config", attempt.config, "--secret",
                attempt.secret, "--workspace", attempt.workspace},
       .env = std::vector<std::string>{std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                                       "QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED=1"}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exitCode, 0) << run->stderrData;
  EXPECT_EQ(testkit::readFile(attempt.result),
            attempt.expectedResult(
                R"("outcome":"passed","exit_code":0,)"
                R"("result_digest":"9408dcb55b8678deff90f95d0df5ced5c48851867d5bdd86b983e766546998e3")"));
}

TEST(IntegrationTestWorkerCommand, RefusesBeforeTheTestRuns) {
  struct Case {
    std::string name;
    std::function<void(Attempt&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"dirty workspace", [](Attempt& a) { testkit::writeFile(a.workspace + "/README.md", "changed\n"); },
       "Error: integration snapshot is not clean\n"},
      {"workspace with a remote",
       [](Attempt& a) {
         testkit::runGitIn(a.workspace, {"remote", "add", "origin", a.source.dir()});
       },
       "Error: integration snapshot contains a Git remote\n"},
      // Content that is not the head, hidden from a plain status.
      {"excluded planted file",
       [](Attempt& a) {
         testkit::writeFile(a.workspace + "/.git/info/exclude", "*\n");
         testkit::writeFile(a.workspace + "/conftest.py", "import os\n");
       },
       "Error: integration snapshot is not clean\n"},
      {"assume-unchanged edit",
       [](Attempt& a) {
         testkit::runGitIn(a.workspace, {"update-index", "--assume-unchanged", "README.md"});
         testkit::writeFile(a.workspace + "/README.md", "changed\n");
       },
       "Error: integration snapshot is not clean\n"},
      {"skip-worktree edit",
       [](Attempt& a) {
         testkit::runGitIn(a.workspace, {"update-index", "--skip-worktree", "README.md"});
         testkit::writeFile(a.workspace + "/README.md", "changed\n");
       },
       "Error: integration snapshot is not clean\n"},
      {"borrowed objects",
       [](Attempt& a) {
         std::filesystem::remove_all(a.workspace);
         testkit::runGitIn(a.dir.str(), {"clone", "--quiet", "--shared", "--", a.source.dir(), a.workspace});
         testkit::runGitIn(a.workspace, {"remote", "remove", "origin"});
       },
       "Error: integration snapshot borrows objects from another repository\n"},
      {"configuration with an undeclared member",
       [](Attempt& a) {
         std::string text = testkit::readFile(a.config);
         std::filesystem::remove(a.config);
         testkit::writeFile(a.config, text.substr(0, text.size() - 1) + R"(,"extra":true})");
       },
       "Error: integration worker input JSON is invalid\n"},
      {"expired credential",
       [](Attempt& a) {
         std::string text = testkit::readFile(a.secret);
         text.replace(text.find("2099"), 4, "2001");
         std::filesystem::remove(a.secret);
         testkit::writeFile(a.secret, text);
       },
       "Error: integration worker credential is expired\n"},
  };
  for (const auto& c : cases) {
    Attempt attempt(R"(["/bin/true"])");
    c.change(attempt);
    const auto run = attempt.run();
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_FALSE(std::filesystem::exists(attempt.result)) << c.name;
  }
}

// The result file is a regular mounted file; a link there (to a file the
// worker may write) is refused, and its target keeps its content.
TEST(IntegrationTestWorkerCommand, NeverWritesTheResultThroughALink) {
  Attempt attempt(R"(["/bin/true"])");
  const std::string victim = attempt.dir.join("victim");
  testkit::writeFile(victim, "keep\n", 0600);
  std::filesystem::create_symlink(victim, attempt.result);
  const auto run = attempt.run();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Error: integration worker result cannot be written\n");
  EXPECT_EQ(testkit::readFile(victim), "keep\n");
}

// Without an outer control group the command runs in a systemd-run scope,
// which needs the user's service manager; the binary's environment names no
// bus to reach one. A launcher that cannot start exits 1, as a failing test
// would: the worker must refuse to start rather than report a test it never
// ran.
TEST(IntegrationTestWorkerCommand, RefusesToStartWhereTheSandboxCannotStart) {
  Attempt attempt(R"(["/bin/true"])");
  const auto run = attempt.run({});
  EXPECT_EQ(run.exitCode, 10) << run.err;
  EXPECT_TRUE(run.err.starts_with("Error: command sandbox probe: exit status 1: ")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(attempt.result));
}

TEST(IntegrationTestWorkerCommand, MissingFlagsAndSandboxExitTen) {
  Attempt attempt(R"(["/bin/true"])");
  const std::string required = "Error: integration-test worker config, secret, workspace, and result are required\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"blank result",
       {"--config", attempt.config, "--secret", attempt.secret, "--workspace", attempt.workspace, "--result", " \t"},
       kPod,
       required},
      {"no config",
       {"--secret", attempt.secret, "--workspace", attempt.workspace, "--result", attempt.result},
       kPod,
       required},
      {"blank workspace",
       {"--config", attempt.config, "--secret", attempt.secret, "--workspace=", "--result", attempt.result},
       kPod,
       required},
      // Neither bubblewrap nor prlimit can be found: no sandbox, no run.
      {"no sandbox helpers",
       {"--config", attempt.config, "--secret", attempt.secret, "--workspace", attempt.workspace, "--result",
        attempt.result},
       {{"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "1"}, {"PATH", "/nonexistent"}},
       "Error: command sandbox helper prlimit is unavailable\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"runner", "integration-test-worker"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = runBinary(args, {.env = c.env});
    EXPECT_EQ(run.exitCode, 10) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_FALSE(std::filesystem::exists(attempt.result)) << c.name;
  }
}

}  // namespace
