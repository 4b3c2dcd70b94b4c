// The executor over a scripted command runner: what it asks the sandbox for,
// and how each way a run can end becomes an outcome. Digests are literals
// computed with sha256sum over the NUL-separated bytes.
#include "runner/integration/executor.h"

#include <gtest/gtest.h>

#include "worker_fixture.h"

namespace runner::integration {
namespace {

using runnertools::CommandOutcome;
using runnertools::CommandSpec;

// The command ran to its end: a result with its exit code and no error.
CommandOutcome ran(int64_t exitCode, std::string out, std::string err) {
  return {{exitCode, std::move(out), std::move(err)}, std::nullopt};
}

// The runner reports a coded error but may still hold captured output. The exit code is 0, so an
// executor that looked only at that code would take a refusal for a pass.
CommandOutcome refused(std::string code, std::string out = "", std::string err = "") {
  return {{0, std::move(out), std::move(err)}, runnertools::commandRunnerError(std::move(code), "refused")};
}

TEST(IntegrationTestExecutor, AsksTheSandboxForOneReadOnlyPodPolicyTestRun) {
  auto runner = std::make_shared<testing::ScriptedRunner>(ran(0, "", ""));
  // The scripted runner gives the same prepared answer and records each spec it receives; this
  // test looks only at the spec and ignores the outcome.
  const IntegrationTestExecutor executor(runner);
  auto test = testing::validTest();
  test.argv = {"pytest", "-q", "tests/integration"};
  test.timeout_seconds = 90;
  test.max_output_bytes = 2048;
  const std::map<std::string, std::string> env = {{"API_TOKEN", "t1"}, {"DB_PASSWORD", "p2"}};
  executor.Execute(base::Context::background(), "/snapshots/attempt", test, env);

  const auto seen = runner->seen();
  ASSERT_EQ(seen.size(), 1u);
  const CommandSpec& spec = seen[0];
  // Argv, timeout, output bound and environment must arrive unchanged from the test's declaration.
  // The network mode, the read-only workspace and the empty list of extra roots are set by the
  // executor itself.
  EXPECT_EQ(spec.Argv, (std::vector<std::string>{"pytest", "-q", "tests/integration"}));
  EXPECT_EQ(spec.WorkspaceRoot, "/snapshots/attempt");
  EXPECT_EQ(spec.WorkingDirectory, "");
  EXPECT_EQ(spec.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(spec.MaxOutputBytes, 2048);
  EXPECT_TRUE(spec.Test);
  EXPECT_EQ(spec.Environment, env);
  EXPECT_EQ(spec.NetworkMode, "pod-policy");
  EXPECT_TRUE(spec.WorkspaceReadOnly);
  EXPECT_TRUE(spec.ReadOnlyRoots.empty());
}

TEST(IntegrationTestExecutor, EveryEndOfARunBecomesAnOutcome) {
  struct Case {
    std::string name;
    CommandOutcome answer;
    IntegrationTestExecution want;
  };
  // The trailing newline makes the stream longer than the secret, so only a substring search finds
  // it.
  const std::string secretErr = "hunter2-secret\n";
  // Exit code 125 replaces the command's own whenever a secret is found or the runner returns an
  // error; a plain failure keeps its code, even -1. Runner errors are judged before the output:
  // the timeout row has the secret on stderr and is still reported as a timeout. The three sandbox
  // failures share one digest although only one of them captured output, and both timeouts share
  // another, because just the kind of failure counts there.
  const std::vector<Case> cases = {
      {"passed", ran(0, "", ""), {"passed", 0, "9408dcb55b8678deff90f95d0df5ced5c48851867d5bdd86b983e766546998e3", ""}},
      {"exit 3",
       ran(3, "out\n", "err\n"),
       {"failed", 3, "b29dddadb38bc2566ef26acc65ed005b9acc557fc7d529b0043522d62ba6749f",
        "integration_test_command_failed"}},
      {"ended by a signal",
       ran(-1, "", ""),
       {"failed", -1, "297ff84bcbf0a8b25490029bf589d8b4c449abe8f3378469b49f6d009a176143",
        "integration_test_command_failed"}},
      // The digest keeps the real exit code and no failure code.
      {"secret on stderr, exit 0",
       ran(0, "", secretErr),
       {"failed", 125, "3ba096061efb5e6fed74177a692ebfb49a04a06916164ed83878b834367cdf77",
        "integration_test_secret_output"}},
      {"secret inside stdout beats exit 3",
       ran(3, "leak hunter2-secret", ""),
       {"failed", 125, "336767fc138a0a67182aa90bf67fcf42c5f50e78397d96402bc9a6e35a49df6f",
        "integration_test_secret_output"}},
      // Output captured before the limit never reaches the digest.
      {"timeout",
       refused("command_timeout", "partial", "hunter2-secret"),
       {"failed", 125, "a2ae85b7338bbd8b03e2bc9394f74276be1bc76666e7fba1f54ec97cd533a34b", "integration_test_timeout"}},
      {"output over its bound",
       refused("command_output_exceeded", "xxxx"),
       {"failed", 125, "d7cbb86052384362747fa1ebfd84710704396d8c36b0e3a6a497e33cedef40ef",
        "integration_test_sandbox_failed"}},
      {"sandbox refused",
       refused("sandbox_invalid"),
       {"failed", 125, "d7cbb86052384362747fa1ebfd84710704396d8c36b0e3a6a497e33cedef40ef",
        "integration_test_sandbox_failed"}},
      {"timeout found deeper in the chain",
       {{}, base::Error::wrap("wrapped", {runnertools::commandRunnerError("command_timeout", "late")})},
       {"failed", 125, "a2ae85b7338bbd8b03e2bc9394f74276be1bc76666e7fba1f54ec97cd533a34b", "integration_test_timeout"}},
      {"uncoded failure",
       {{}, base::Error("boom")},
       {"failed", 125, "d7cbb86052384362747fa1ebfd84710704396d8c36b0e3a6a497e33cedef40ef",
        "integration_test_sandbox_failed"}},
  };
  // Only the first value appears in the scripted output, so one match among several variables is
  // enough.
  const std::map<std::string, std::string> env = {{"API_TOKEN", "hunter2-secret"}, {"DB_PASSWORD", "other"}};
  for (const auto& c : cases) {
    // Each case gets its own runner, since a scripted runner is built around a single answer.
    const IntegrationTestExecutor executor(std::make_shared<testing::ScriptedRunner>(c.answer));
    const auto got = executor.Execute(base::Context::background(), "/ws", testing::validTest(), env);
    EXPECT_EQ(got.outcome, c.want.outcome) << c.name;
    EXPECT_EQ(got.exitCode, c.want.exitCode) << c.name;
    EXPECT_EQ(got.resultDigest, c.want.resultDigest) << c.name;
    EXPECT_EQ(got.failureCode, c.want.failureCode) << c.name;
  }
}

TEST(ContainsSecretOutput, MatchesAnyNonEmptyValueAsBytes) {
  // The explicit length 3 keeps the NUL inside the value; built from the bare literal the string
  // would end after "x". The empty value must be skipped, because an empty string is found in
  // every output.
  const std::map<std::string, std::string> env = {{"A", "s3cr3t"}, {"B", std::string("x\0y", 3)}, {"C", ""}};
  EXPECT_FALSE(containsSecretOutput("", "", env));
  // The pieces would form "s3cr3t" if the streams were joined, so each stream has to be searched
  // on its own.
  EXPECT_FALSE(containsSecretOutput("s3cr", "3t", env)) << "split across the two streams";
  EXPECT_FALSE(containsSecretOutput("S3CR3T", "", env)) << "case matters";
  EXPECT_TRUE(containsSecretOutput("..s3cr3t..", "", env));
  // Seven bytes with the NUL in the middle: a search that stopped at the NUL would miss the match.
  EXPECT_TRUE(containsSecretOutput("", std::string("a x\0y b", 7), env));
  EXPECT_FALSE(containsSecretOutput("anything", "", {{"EMPTY", ""}})) << "an empty value is no secret";
}

}  // namespace
}  // namespace runner::integration
