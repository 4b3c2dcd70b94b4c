// The result digest against digests computed outside the code (sha256sum
// over the NUL-separated bytes), and the bounded result file.
#include "runner/integration/result.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::integration {
namespace {

// Checks the two halves of an integration worker's result: the digest that binds a command's
// outcome, and the JSON file that carries the result out. The digest cases compare against fixed
// hex strings, so a change in what is hashed shows up even if the code stays consistent with
// itself. The file cases all start from one sample result, change a member or two, and compare the
// bytes, the mode or the error text that comes back. They also pin the size bound from both sides.
TEST(IntegrationResultDigest, BindsExitCodeStreamsAndFailureCode) {
  struct Case {
    std::string name;
    int64_t exitCode;
    std::string output, errorOutput, failureCode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"passed, silent", 0, "", "", "", "9408dcb55b8678deff90f95d0df5ced5c48851867d5bdd86b983e766546998e3"},
      {"failed with output", 3, "out\n", "err\n", "",
       "b29dddadb38bc2566ef26acc65ed005b9acc557fc7d529b0043522d62ba6749f"},
      {"negative exit code", -1, "", "", "", "297ff84bcbf0a8b25490029bf589d8b4c449abe8f3378469b49f6d009a176143"},
      {"timeout", 125, "", "", "integration_test_timeout",
       "a2ae85b7338bbd8b03e2bc9394f74276be1bc76666e7fba1f54ec97cd533a34b"},
      // A NUL inside the output is hashed as it is.
      {"NUL in output", 0, std::string("a\0b", 3), "", "",
       "4bf2571fdd1cea409d148c84c774dd9198622af0ad1f707956c3af8f59e58fdc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integrationResultDigest(c.exitCode, c.output, c.errorOutput, c.failureCode), c.want) << c.name;
  }
}

// The repeated-letter values only have the right lengths, 40 for the head and 64 for the digests.
// The writer accepts them, so it does not recompute result_digest from the other members. Changing
// any text here shifts the encoded size that the bound test below counts on.
IntegrationTestWorkerResult sampleResult() {
  return {.schema = "runner-integration-test-result-v1",
          .integration_test_attempt_uuid = "attempt-1",
          .runner_execution_uuid = "execution-1",
          .workspace_lease_uuid = "lease-1",
          .test_id = "api-smoke",
          .head_oid = std::string(40, 'a'),
          .command_digest = std::string(64, 'c'),
          .secret_binding_digest = std::string(64, 'd'),
          .outcome = "failed",
          .exit_code = 3,
          .result_digest = std::string(64, 'e'),
          .failure_code = "integration_test_command_failed"};
}

TEST(WriteIntegrationWorkerResult, WritesCompactJSONAndOneNewlinePrivately) {
  testkit::TempDir dir;
  const std::string path = dir.join("result");
  // The result takes 578 bytes with its newline, so a write without truncation would leave 1422 of
  // these bytes behind it.
  testkit::writeFile(path, std::string(2000, 'x'), 0600);  // longer than the result: truncated, not overlaid
  ASSERT_TRUE(writeIntegrationWorkerResult(path, sampleResult()));
  // Comparing the whole text fixes the member order, the lack of spaces and the exit code as a
  // bare number, which a parse and compare would let slip.
  EXPECT_EQ(testkit::readFile(path),
            R"({"schema":"runner-integration-test-result-v1","integration_test_attempt_uuid":"attempt-1",)"
            R"("runner_execution_uuid":"execution-1","workspace_lease_uuid":"lease-1","test_id":"api-smoke",)"
            R"("head_oid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("command_digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
            R"("secret_binding_digest":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
            R"("outcome":"failed","exit_code":3,)"
            R"("result_digest":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
            R"("failure_code":"integration_test_command_failed"})"
            "\n");

  auto passed = sampleResult();
  passed.outcome = "passed";
  passed.exit_code = 0;
  // An empty failure code drops the member altogether instead of writing an empty string.
  passed.failure_code.clear();
  const std::string fresh = dir.join("fresh");
  ASSERT_TRUE(writeIntegrationWorkerResult(fresh, passed));
  // The mode is checked on a path that did not exist before, since the first file already had 0600
  // from the test itself.
  EXPECT_EQ(testkit::fileMode(fresh), 0600);
  const std::string text = testkit::readFile(fresh);
  EXPECT_EQ(text.find("failure_code"), std::string::npos) << text;
  // With the last member gone, result_digest must close the object without a trailing comma.
  EXPECT_TRUE(text.ends_with("\"exit_code\":0,\"result_digest\":\"" + std::string(64, 'e') + "\"}\n")) << text;
}

TEST(WriteIntegrationWorkerResult, RefusesOversizedResultsAndUnwritablePaths) {
  testkit::TempDir dir;
  // The 16384 letters fill the bound on their own; with the other 568 bytes the encoding comes to
  // 16952.
  auto big = sampleResult();
  // A result is only this large when a member is far off its form.
  big.test_id = std::string(16384, 't');
  EXPECT_EQ(testkit::errorText(writeIntegrationWorkerResult(dir.join("big"), big)),
            "integration worker result exceeds its bound");
  // A refusal must leave no file, not even an empty or cut one.
  EXPECT_FALSE(std::filesystem::exists(dir.join("big")));
  // The sample encodes to 577 bytes with a 9-byte test_id: 15816 bytes bring
  // it to the bound exactly, the newline coming on top.
  auto atBound = sampleResult();
  // 577 - 9 + 15816 = 16384 encoded bytes, so the file holds 16385 with its newline.
  atBound.test_id = std::string(15816, 't');
  ASSERT_TRUE(writeIntegrationWorkerResult(dir.join("at-bound"), atBound));
  EXPECT_EQ(testkit::readFile(dir.join("at-bound")).size(), 16385u);
  // One more letter makes 16385 encoded bytes, the smallest size that is refused.
  atBound.test_id.push_back('t');
  EXPECT_EQ(testkit::errorText(writeIntegrationWorkerResult(dir.join("over-bound"), atBound)),
            "integration worker result exceeds its bound");
  EXPECT_FALSE(std::filesystem::exists(dir.join("over-bound")));
  // The writer does not create a missing parent directory. The next case names an existing
  // directory, which cannot be opened as a file to write; both give the same error.
  EXPECT_EQ(testkit::errorText(writeIntegrationWorkerResult(dir.join("missing/result"), sampleResult())),
            "integration worker result cannot be written");
  EXPECT_EQ(testkit::errorText(writeIntegrationWorkerResult(dir.str(), sampleResult())),
            "integration worker result cannot be written");
}

}  // namespace
}  // namespace runner::integration
