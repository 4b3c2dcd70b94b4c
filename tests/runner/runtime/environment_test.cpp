// The agent runtime child's environment, built from the runner's own.
#include "runner/runtime/environment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runnerprotocol/fixtures.h"
#include "testkit/records.h"

namespace runner::runtime {
namespace {

using Lines = std::vector<std::string>;

// Matches the start of the whole NAME=value entry, case-sensitively, and keeps the order of env.
// Comparing the result with a full list therefore also catches an unexpected extra name, a
// duplicate or a wrong order.
Lines withPrefix(const Lines& env, std::string_view prefix) {
  Lines out;
  std::ranges::copy_if(env, std::back_inserter(out), [&](const std::string& e) { return e.starts_with(prefix); });
  return out;
}

TEST(RuntimeEnvironment, InheritsOnlyTheListedNamesOnceEach) {
  const auto assignment = testkit::probeAssignment();
  // The input mixes a name given twice, one that differs only in case, an entry without "=", and
  // names that must not pass. It holds a pointer to the assignment, which has to outlive the call.
  RuntimeEnvironmentInput in{.RunnerEnvironment = {"PATH=/first", "HOME=/root", "LANG", "PATH=/second", "Path=/x",
                                                   "SSL_CERT_FILE=/ca.pem", "QUARNEL_API_KEY=secret",
                                                   "QUARNEL_AGENT_TOKEN=from-runner", "SystemRoot=C:\\"},
                             .CoreAPIURL = "https://core",
                             .WorkflowAPIURL = "https://wf",
                             .LogLevel = "DEBUG",
                             .Assignment = &assignment,
                             .AgentToken = ""};
  const Lines env = runtimeEnvironment(in);
  EXPECT_TRUE(std::ranges::is_sorted(env));
  // The later duplicate wins, so /first is gone. The one-letter prefix would also catch "Path=/x",
  // which shows that names are matched by exact case.
  EXPECT_EQ(withPrefix(env, "P"), (Lines{"PATH=/second"}));
  // Sorting is by byte: after the shared "S", an upper-case "S" comes before "y".
  EXPECT_EQ(withPrefix(env, "S"), (Lines{"SSL_CERT_FILE=/ca.pem", "SystemRoot=C:\\"}));
  // No scratch is set here, so the runner's own HOME is dropped and nothing takes its place.
  EXPECT_TRUE(withPrefix(env, "HOME").empty());
  // An entry without "=" has no value to pass on and is dropped, not turned into "LANG=".
  EXPECT_TRUE(withPrefix(env, "LANG").empty());
  EXPECT_TRUE(withPrefix(env, "QUARNEL_API_KEY").empty());
  // Always set, also when empty, and never taken from the runner.
  EXPECT_EQ(withPrefix(env, "QUARNEL_AGENT_"), (Lines{"QUARNEL_AGENT_LOG_LEVEL=DEBUG", "QUARNEL_AGENT_TOKEN="}));
  // Unlike the empty token, these are left out entirely, not set to empty.
  EXPECT_TRUE(withPrefix(env, "QUARNEL_EXECUTION_").empty());
  EXPECT_TRUE(withPrefix(env, "QUARNEL_DEPENDENCY_").empty());
}

TEST(RuntimeEnvironment, ExecutionProfileToolsAndScratch) {
  const auto assignment = fixtures::codingAssignment();
  RuntimeLocalTools tools{"runner-local-tools-v2", "/c/x.sock", "tool-token", R"(["git.add"])", 0};
  RuntimeEnvironmentInput in{.RunnerEnvironment = {"TMPDIR=/var/tmp", "TMP=/var/tmp"},
                             .Assignment = &assignment,
                             .LocalTools = &tools,
                             .Scratch = "/tmp/s"};
  const Lines env = runtimeEnvironment(in);
  EXPECT_TRUE(std::ranges::is_sorted(env));
  // The timeout is 0 here, so no TIMEOUT_SECONDS entry appears; it would sort between SOCKET and
  // TOKEN and fail this comparison.
  EXPECT_EQ(withPrefix(env, "QUARNEL_RUNNER_LOCAL_TOOL_"),
            (Lines{R"(QUARNEL_RUNNER_LOCAL_TOOL_NAMES=["git.add"])", "QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL=runner-local-tools-v2",
                   "QUARNEL_RUNNER_LOCAL_TOOL_SOCKET=/c/x.sock", "QUARNEL_RUNNER_LOCAL_TOOL_TOKEN=tool-token"}));
  // The environment digest carries a "sha256:" prefix, the profile digest is the bare 64
  // characters.
  EXPECT_EQ(withPrefix(env, "QUARNEL_EXECUTION_"),
            (Lines{"QUARNEL_EXECUTION_ARCHITECTURE=" + assignment.execution_profile->architecture,
                   "QUARNEL_EXECUTION_ENVIRONMENT_DIGEST=sha256:" + std::string(64, 'b'),
                   "QUARNEL_EXECUTION_ENVIRONMENT_ID=python-3.12", "QUARNEL_EXECUTION_OPERATING_SYSTEM=linux",
                   "QUARNEL_EXECUTION_PROFILE_DIGEST=" + std::string(64, 'a'),
                   "QUARNEL_EXECUTION_PROFILE_UUID=profile-1"}));
  EXPECT_EQ(withPrefix(env, "QUARNEL_DEPENDENCY_"),
            (Lines{"QUARNEL_DEPENDENCY_LOCK_DIGEST=sha256:" + std::string(64, 'c')}));
  // The scratch replaces the inherited temporary directories.
  EXPECT_EQ(withPrefix(env, "T"), (Lines{"TEMP=/tmp/s/tmp", "TMP=/tmp/s/tmp", "TMPDIR=/tmp/s/tmp"}));
  EXPECT_EQ(withPrefix(env, "HOME"), (Lines{"HOME=/tmp/s/home"}));
  EXPECT_EQ(withPrefix(env, "XDG_"), (Lines{"XDG_CACHE_HOME=/tmp/s/home/.cache", "XDG_CONFIG_HOME=/tmp/s/home/.config",
                                            "XDG_STATE_HOME=/tmp/s/home/.local/state"}));

  // The input points at tools, so the next call sees the new value without rebuilding it.
  tools.TimeoutSeconds = 990;
  EXPECT_EQ(withPrefix(runtimeEnvironment(in), "QUARNEL_RUNNER_LOCAL_TOOL_TIMEOUT"),
            (Lines{"QUARNEL_RUNNER_LOCAL_TOOL_TIMEOUT_SECONDS=990"}));
  // A probe never gets the tool variables.
  auto probe = testkit::probeAssignment();
  // LocalTools is still set, so it is the assignment that withholds the variables.
  in.Assignment = &probe;
  EXPECT_TRUE(withPrefix(runtimeEnvironment(in), "QUARNEL_RUNNER_LOCAL_TOOL_").empty());
}

}  // namespace
}  // namespace runner::runtime
