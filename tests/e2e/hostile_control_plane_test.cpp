// The built binary against a hostile control plane: one that echoes the
// credentials it was sent (the API key in the Authorization header, the
// control token) into 500 bodies and failed workflows, with terminal
// control bytes around them. Neither standard error nor what is shipped to
// the log service may carry a credential.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/solvy_service.h"
#include "fakes/workflow_api.h"
#include "runner/state/store.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/processes.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// No credential word of the diagnostics' redaction in them: only the
// masking keeps them out.
constexpr const char* kAPIKey = "hostile-api-key-5150-abcdef";
// Reaches the binary by a different route in each test: in the registration reply for the serving
// runner, from the state store for the drain command. It is in no environment variable.
constexpr const char* kControlToken = "ctl-hostile-5150-0123456789abcdef0123456789";
// Unlike the other two, this key is in no scripted reply, so finding it in the output would mean
// that the binary printed it unprompted.
constexpr const char* kSolvyKey = "solvy-ingest-key-5150";

// Wraps the error in a workflow reply whose single state is terminal and failed. The text sits in
// `state_data.error`, from where the drain messages below take it.
Json failedWorkflow(const std::string& error) {
  return {
      {"states",
       Json::array({{{"state_name", "failed"}, {"terminal_status", "failed"}, {"state_data", {{"error", error}}}}})}};
}

// Uses EXPECT, so one leaked credential does not hide another. An empty text passes too, which is
// why callers first check that the masked message is present.
void expectNoCredential(const std::string& text, const std::string& where) {
  for (const char* secret : {kAPIKey, kControlToken, kSolvyKey}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret << ":\n" << text;
  }
}

// Reads the whole file anew on each attempt, as the process is still appending to it.
bool waitFor(const std::string& path, const std::string& needle) {
  return testkit::eventually([&] { return testkit::readFile(path).find(needle) != std::string::npos; });
}

TEST(HostileControlPlane, ServeKeepsEchoedCredentialsOutOfLogsAndShippedRecords) {
  testkit::TempDir dir;
  // The two markers stand for what the request carried; the fake control plane puts the received
  // values in their place when it replies.
  const std::string echo = std::string("Authorization: ") + std::string(fakes::kEchoAuthorization) + " control_token " +
                           std::string(fakes::kEchoControlToken);
  // Registration must succeed, as it hands out the token that later replies echo. The one-second
  // heartbeat interval brings the failing heartbeat on quickly.
  const Json script = {
      {"runner.instance-register",
       {{"states", Json::array({{{"state_name", "completed"},
                                 {"state_data",
                                  {{"runner_group_uuid", "group-1"},
                                   {"runner_instance_uuid", "instance-1"},
                                   {"instance_status", "active"},
                                   {"protocol_version", "v2"},
                                   {"control_token", kControlToken},
                                   {"heartbeat_interval_seconds", 1}}}}})}}},
      // A 500 whose body echoes the request; the client retries it twice.
      {"runner.instance-heartbeat", {{"start_reply", {{"status", 500}, {"body", echo + " \x1b[2J"}}}}},
      // The drain carries no control token: this control plane remembers it.
      {"runner.instance-drain", failedWorkflow("drain refused for " + std::string(fakes::kEchoAuthorization) +
                                               " holding " + kControlToken + " \x1b]0;owned\a" + std::string(1, '\0'))},
  };
  testkit::FakeWorkflowProcess control(dir.str(), script);
  ASSERT_FALSE(control.url().empty());
  fakes::SolvyService solvy;

  const std::string log = dir.join("serve.log");
  // Both fakes are started before this process because their URLs go into its environment.
  testkit::BackgroundProcess serve(
      {testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root", dir.str()},
      testkit::environmentWith({{"XDG_CONFIG_HOME", dir.join("config")},
                                {"XDG_RUNTIME_DIR", std::nullopt},
                                {"QUARNEL_API_KEY", kAPIKey},
                                {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
                                {"QUARNEL_API_KEY_FILE", std::nullopt},
                                {"QUARNEL_EXECUTOR_KEY", std::nullopt},
                                {"QUARNEL_WORKFLOW_API_BASE_URL", control.url()},
                                {"QUARNEL_SOLVY_BASE_URL", solvy.url()},
                                {"QUARNEL_SOLVY_API_KEY", kSolvyKey}}),
      log);
  // The signal must wait for this line: a runner stopped before its heartbeat retries are used up
  // would leave no echoed 500 body to check.
  ASSERT_TRUE(waitFor(log, "runner heartbeat deferred")) << testkit::readFile(log);
  serve.signal(SIGTERM);
  // A refused drain does not make serving fail, so the exit code is still 0. Waiting for the exit
  // also ensures that the drain's message is in the log before it is read.
  EXPECT_EQ(serve.wait(30s), 0) << testkit::readFile(log);

  // Both echoes arrived, masked: the 500 body (its authorization header as
  // a whole, a credential assignment) and the failed drain.
  const std::string printed = testkit::readFile(log);
  // The authorization header is masked together with its name, whereas `control_token` keeps its
  // name and loses just the value.
  EXPECT_NE(printed.find("status 500:  [redacted] control_token [redacted]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("drain refused for [redacted] holding [redacted]"), std::string::npos) << printed;
  expectNoCredential(printed, "standard error");
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;

  // Joining the bodies makes the checks independent of how records were split into batches.
  // Request headers are not searched.
  std::string shipped;
  for (const auto& batch : solvy.logBatches()) shipped += batch.request.body;
  EXPECT_NE(shipped.find("status 500:  [redacted] control_token [redacted]"), std::string::npos) << shipped;
  EXPECT_NE(shipped.find("drain refused for [redacted] holding [redacted]"), std::string::npos) << shipped;
  expectNoCredential(shipped, "the shipped records");
}

TEST(HostileControlPlane, DrainErrorLineIsMaskedAndEscaped) {
  testkit::TempDir dir;
  {
    // The path lies under the XDG_CONFIG_HOME given to the command below, which gets no
    // `--state-db`. The inner scope closes the store before the binary opens it.
    auto store = runner::state::Store::open(dir.join("config/quarnel-sabrel/runner.db"));
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->saveMeta(base::Context::background(), {.ExecutorKey = "key-1",
                                                              .RunnerGroupUUID = "group-1",
                                                              .RunnerInstanceUUID = "instance-1",
                                                              .ControlToken = kControlToken}));
  }
  // The NUL is appended as a one-character string because a literal would end at it. The text
  // after it shows whether the message is cut there.
  testkit::FakeWorkflowProcess control(
      dir.str(), {{"runner.instance-drain",
                   failedWorkflow("drain refused for " + std::string(fakes::kEchoAuthorization) + " holding " +
                                  kControlToken + " \x1b[2J" + std::string(1, '\0') + " end")}});
  ASSERT_FALSE(control.url().empty());
  auto r = testkit::runBinary({"runner", "drain"}, {.env = {{"XDG_CONFIG_HOME", dir.join("config")},
                                                            {"QUARNEL_API_KEY", kAPIKey},
                                                            {"QUARNEL_WORKFLOW_API_BASE_URL", control.url()}}});
  EXPECT_EQ(r.exitCode, 1);
  // The escape byte becomes the four characters `\x1b` and the NUL becomes `\x00`, while the
  // printable `[2J` and the trailing `end` stay.
  EXPECT_EQ(r.err,
            "Error: control_plane_rejected: control-plane workflow failed: drain refused for [redacted] holding "
            "[redacted] \\x1b[2J\\x00 end\n");
}

TEST(HostileControlPlane, ErrorLineOfAHundredThousandDigitValueIsBounded) {
  testkit::TempDir dir;
  const std::string digits(100000, '9');
  auto r = testkit::runBinary(
      {"runner", "serve", "--group", "group-1", "--allowed-root", dir.str(), "--claim-interval", digits},
      {.env = {{"XDG_CONFIG_HOME", dir.join("config")}, {"QUARNEL_API_KEY", kAPIKey}}});
  // The message is cut in the middle to 2048 bytes, not counting `Error: ` and the newline: 18
  // bytes up to the opening quote plus 998 digits make 1016, the marker takes 16, and 1015 digits
  // plus the closing quote make 1016. The tail's digits come from the second copy of the value.
  EXPECT_EQ(r.exitCode, 1);
  // `invalid argument "<digits>" for "--claim-interval" flag: time: invalid duration "<digits>"`
  EXPECT_EQ(r.err, "Error: invalid argument \"" + std::string(998, '9') + " ...(truncated) " + std::string(1015, '9') +
                       "\"\n");
}

}  // namespace
