/*
 * Checks how the workflow control plane turns calls into workflow starts, and how it decodes,
 * validates and reports the answers. A test builds an Adapter, scripts an answer under a workflow
 * name, makes the call, and then reads either the returned result or the starts the loopback API
 * recorded. The script must be set before the call; it keeps answering that name until another
 * script replaces it. Cases about polling swap the loopback API for a client that answers from a
 * function. The small records at the top exist to give the encoder and decoder exact shapes to
 * work on.
 */
#include "runner/controlplane/adapter.h"

#include <gtest/gtest.h>

#include "fakes/workflow_api.h"
#include "runner/controlplane/adapter_fixture.h"
#include "runner/diagnostics.h"
#include "runner/patterns.h"
#include "base/format.h"
#include "testkit/records.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeState;
using fakes::FakeWorkflowAPI;
using fakes::Json;
using fakes::WorkflowScript;
namespace rp = runnerprotocol;

// Small records for the mechanism's cases.
struct Nested {
  // The same key sits here and inside inner, so one record shows both that the outer key is
  // removed and that the removal does not reach into nested objects.
  std::string organization_uuid = "org-top";
  std::map<std::string, std::string> inner = {{"organization_uuid", "org-inner"}};
  static constexpr auto kFields = std::make_tuple(base::json::field("organization_uuid", &Nested::organization_uuid),
                                                  base::json::field("inner", &Nested::inner));
};
// With x left at its default, OmitEmpty drops the only field and the record encodes to an object
// with no keys.
struct Empty {
  std::string x;
  static constexpr auto kFields = std::make_tuple(base::json::field("x", &Empty::x, base::json::OmitEmpty));
};
struct Inner {
  std::string keep;
  static constexpr auto kFields = std::make_tuple(base::json::field("keep", &Inner::keep));
};
struct Item {
  int64_t v = 0;
  static constexpr auto kFields = std::make_tuple(base::json::field("v", &Item::v));
};
// Strict decoding refuses a key that has no field, so this record needs a field for each key of
// the t.meta answer that is not metadata. Adding a plain key to that answer means adding a field
// here.
struct Out {
  bool found = false;
  Inner inner;
  std::vector<Item> list;
  std::string empty;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("found", &Out::found), base::json::field("inner", &Out::inner),
                      base::json::field("list", &Out::list), base::json::field("", &Out::empty));
};
// Knows only found, so any other plain key in an answer is unknown to it.
struct Small {
  bool found = false;
  static constexpr auto kFields = std::make_tuple(base::json::field("found", &Small::found));
};

using testkit::timedCtx;

using controlplane_fixture::Adapter;

// A request that passes the local input check. Tests copy it and spoil one field, so a refusal can
// be traced to that field.
rp::InstanceRegisterInput registerInput() {
  return {.runner_group_uuid = "group-1",
          .executor_key = "key-1",
          .protocol_version = "v2",
          .software_version = "0.1.0",
          .capabilities = {"a-v1", "b-v1"},
          .max_concurrency = 2};
}

// Matches registerInput() when protocol is "v2"; with another protocol the answer still decodes
// but breaks the registration contract.
Json registerAnswer(std::string protocol) {
  return {{"runner_group_uuid", "group-1"}, {"runner_instance_uuid", "instance-1"},
          {"protocol_version", protocol},   {"control_token", "tok"},
          {"heartbeat_interval_seconds", 30}};
}

TEST(ControlPlane, SendsTheInputAsSortedInitialDataWithoutTopLevelOrganization) {
  Adapter a;
  a.api.script("runner.instance-register", WorkflowScript::completed(registerAnswer("v2")));
  auto out = a.cp.Register(timedCtx(), registerInput());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->control_token, "tok");
  auto starts = a.api.starts("runner.instance-register");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].triggeredBy, "sabrel:runner-v1");
  EXPECT_EQ(starts[0].bearerToken, "cp-token");
  // The body is compared as text, so key order counts. Inside initial_data the keys are
  // alphabetical: capabilities comes first although registerInput() sets runner_group_uuid first.
  // The outer keys are not sorted, since workflow_type precedes initial_data.
  EXPECT_EQ(starts[0].body,
            R"({"workflow_type":"runner.instance-register","initial_data":{"capabilities":["a-v1","b-v1"],)"
            R"("executor_key":"key-1","max_concurrency":2,"protocol_version":"v2","runner_group_uuid":"group-1",)"
            R"("software_version":"0.1.0"},"triggered_by":"sabrel:runner-v1"})");

  // A top-level organization_uuid is stripped; a nested one stays.
  a.api.script("data.runner.execution-assignment.get", WorkflowScript::completed({{"found", false}}));
  const Nested nested;
  ASSERT_TRUE((a.cp.runResponse<rp::AssignmentGetOutput>(timedCtx(), "data.runner.execution-assignment.get", &nested)));
  // The fake keeps each start, and back() is the newest one for this workflow name.
  EXPECT_EQ(a.api.starts("data.runner.execution-assignment.get").back().initialData,
            Json({{"inner", {{"organization_uuid", "org-inner"}}}}));

  // An input whose object is empty starts without initial_data.
  const Empty empty;
  a.api.script("t.empty", WorkflowScript::completed({}));
  ASSERT_TRUE(a.cp.runOnly(timedCtx(), "t.empty", &empty));
  EXPECT_EQ(a.api.starts("t.empty").back().body, R"({"workflow_type":"t.empty","triggered_by":"sabrel:runner-v1"})");
}

// Walks through three ways to fail: the workflow runs and fails (rejected), its start is refused
// (unavailable), or it completes with data that does not decode (invalid).
TEST(ControlPlane, FailureCodes) {
  Adapter a;
  auto terminal = WorkflowScript::failed("terminal runner instances must use a new executor_key");
  a.api.script("runner.instance-heartbeat", terminal);
  auto rejected = a.cp.Heartbeat(timedCtx(), {});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(),
            "control_plane_rejected: control-plane workflow failed: terminal runner instances must use a new "
            "executor_key");
  // The pattern is matched against the whole error text, so the summary has to carry the
  // workflow's reason through unchanged. Rewording or cutting the reason would stop this case from
  // being recognised.
  EXPECT_TRUE(runner::kTerminalInstancePattern.matches(rejected.error().text()));
  // A failed workflow leaves no underlying error to attach; its reason is already in the summary.
  // A refused start, below, does keep its cause.
  EXPECT_TRUE(rejected.error().causes().empty());

  // Reasons are redacted before they become the summary.
  a.api.script("runner.instance-drain", WorkflowScript::failed("denied at https://internal.example/x by /srv/policy"));
  EXPECT_EQ(a.cp.Drain(timedCtx(), {}).error().text(),
            "control_plane_rejected: control-plane workflow failed: denied at [redacted] by [redacted]");

  auto forbidden = WorkflowScript::completed({});
  // The refusal comes at the start request, so the completed answer scripted above is not what the
  // caller gets.
  forbidden.startStatuses = {403};
  a.api.script("runner.instance-resume", forbidden);
  auto unavailable = a.cp.Resume(timedCtx(), {});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(runner::diagnosticCode(unavailable.error()), "control_plane_unavailable");
  EXPECT_EQ(unavailable.error().text(), "control_plane_unavailable: control-plane workflow is unavailable");
  // The summary names neither the status nor the body. A caller that needs them finds the typed
  // API error in the error chain.
  const auto* api = base::find<workflowapi::APIError>(unavailable.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_EQ(api->Body, R"({"error":"scripted refusal"})");

  // The workflow itself succeeds; the number 7 cannot be decoded as phase, and that alone makes
  // the call fail.
  a.api.script("runner.execution-heartbeat", WorkflowScript::completed({{"phase", 7}}));
  auto invalid = a.cp.ExecutionHeartbeat(timedCtx(), {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(runner::diagnosticCode(invalid.error()), "control_response_invalid");
}

// A workflow client that answers from a function, for cases the loopback
// fake cannot show quickly.
class ScriptedClient : public runner::controlplane::WorkflowClient {
 public:
  // Must be set before the first call, because calling an empty std::function throws.
  std::function<base::Result<workflowapi::WorkflowState>(const workflowapi::RunOptions&)> run;
  base::Result<workflowapi::WorkflowState> RunWorkflow(const base::Context&, workflowapi::StartWorkflowRequest,
                                                       const workflowapi::RunOptions& options) override {
    // The context and the request are ignored, so the result depends only on the options and on
    // what the test put in run.
    return run(options);
  }
  base::Result<workflowapi::WhoamiResponse> Whoami(const base::Context&) override {
    return base::fail(base::Error("unused"));
  }
};

TEST(ControlPlane, PollingBudgetAndNonTerminalStates) {
  auto client = std::make_shared<ScriptedClient>();
  // The control plane and the test share one client, so replacing client->run later changes what
  // the same cp gets.
  runner::controlplane::WorkflowControlPlane cp(client);
  // Captured by reference in the lambda below, so it has to be declared before it.
  std::chrono::nanoseconds budget{};
  client->run = [&](const workflowapi::RunOptions& o) -> base::Result<workflowapi::WorkflowState> {
    budget = o.Timeout;
    // Wrapping with %w keeps the deadline error in the chain, which lets base::is find it below
    // even after the control plane adds its own code.
    return base::fail(base::errorf("poll: %w", base::deadlineExceeded()));
  };
  auto late = cp.Observe(timedCtx(), {});
  ASSERT_FALSE(late);
  // Nothing waits here: the limit is read from the options handed to the client, which makes a
  // two-minute budget cheap to check.
  EXPECT_EQ(budget, 120s);
  EXPECT_EQ(runner::diagnosticCode(late.error()), "control_plane_unavailable");
  EXPECT_TRUE(base::is(late.error(), base::deadlineExceeded()));

  client->run = [](const workflowapi::RunOptions&) -> base::Result<workflowapi::WorkflowState> {
    // The client reports no error, yet a state other than completion must still be a failure.
    // There is no reason to append, so the summary is the fixed sentence alone.
    return workflowapi::WorkflowState{.state_name = "running"};
  };
  EXPECT_EQ(cp.RetryReady(timedCtx(), {}).error().text(),
            "control_plane_rejected: control-plane workflow did not complete successfully");
}

TEST(ControlPlane, MetadataKeysAreDroppedAtEveryDepthEvenWhenStrict) {
  Adapter a;
  // Underscore keys are placed at the top, in a nested object and in an object inside an array, so
  // the filter has to walk both kinds of container. The list element {"_x":1,"v":2} must reach
  // Item as just v, giving 2.
  a.api.script("t.meta", WorkflowScript::completed(
                             {{"_trace", "x"}, {"found", true}, {"inner", {{"_hidden", 1}, {"keep", "k"}}},
                              {"list", Json::array({Json{{"_x", 1}, {"v", 2}}})}, {"", "empty-key"}}));
  // A null input gives the compiler no type to deduce, so the second template argument is written
  // out.
  auto out = a.cp.runResponse<Out, Out>(timedCtx(), "t.meta", nullptr, runner::controlplane::Decoding::Strict);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->found);
  EXPECT_EQ(out->inner.keep, "k");
  EXPECT_EQ(out->list.at(0).v, 2);
  EXPECT_EQ(out->empty, "empty-key");

  a.api.script("t.strict", WorkflowScript::completed({{"found", true}, {"surprise", 1}}));
  auto strict = a.cp.runResponse<Small, Small>(timedCtx(), "t.strict", nullptr, runner::controlplane::Decoding::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "control_response_invalid: control-plane response could not be decoded");
  // The same answer decodes when Strict is not passed, so ignoring unknown keys is the default.
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((a.cp.runResponse<Small, Small>(timedCtx(), "t.strict", nullptr)));
}

TEST(ControlPlane, RegistrationContract) {
  Adapter a;
  for (const std::string protocol : {"V2", "v3", ""}) {
    // "V2" differs from the requested "v2" only in case, so the comparison must be exact.
    a.api.script("runner.instance-register", WorkflowScript::completed(registerAnswer(protocol)));
    auto out = a.cp.Register(timedCtx(), registerInput());
    ASSERT_FALSE(out) << protocol;
    EXPECT_EQ(out.error().text(),
              "registration_contract_mismatch: runner registration returned an incompatible protocol projection");
  }
  // The protocol is right this time, which leaves the instance uuid as the only reason for the
  // mismatch.
  auto noInstance = registerAnswer("v2");
  noInstance["runner_instance_uuid"] = "";
  a.api.script("runner.instance-register", WorkflowScript::completed(noInstance));
  EXPECT_EQ(runner::diagnosticCode(a.cp.Register(timedCtx(), registerInput()).error()), "registration_contract_mismatch");

  // The input check runs first and sends nothing.
  auto bad = registerInput();
  // Zero is one below the accepted range of 1 to 64.
  bad.max_concurrency = 0;
  // The registrations above have already left starts behind, so the test compares counts instead
  // of expecting none.
  const size_t before = a.api.starts().size();
  auto refused = a.cp.Register(timedCtx(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "max_concurrency must be between 1 and 64");
  // The validator's plain error carries no code of its own and is reported under the general one.
  EXPECT_EQ(runner::diagnosticCode(refused.error()), "runner_error");
  EXPECT_EQ(a.api.starts().size(), before);
}

TEST(ControlPlane, ClaimAndRecoveryContracts) {
  Adapter a;
  const Json assignment = base::json::toValue(testkit::probeAssignment());
  a.api.script("runner.execution-claim-next",
               WorkflowScript::completed({{"found", true}, {"claimable", true}, {"assignment", assignment}}));
  auto claimed = a.cp.ClaimNext(timedCtx(), {});
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(claimed->assignment->runner_execution_uuid, "execution-1");
  // The answer says an execution was found but brings no assignment. It decodes, so the failure
  // comes from the contract check and not from decoding.
  a.api.script("runner.execution-claim-next", WorkflowScript::completed({{"found", true}}));
  auto mismatch = a.cp.ClaimNext(timedCtx(), {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(runner::diagnosticCode(mismatch.error()), "claim_contract_mismatch");
  EXPECT_EQ(mismatch.error().causes().size(), 1u);

  struct Case {
    Json answer;
    std::string want;  // "" = success
  };
  Json broken = assignment;
  // Only the protocol version is spoiled, so the answer has an assignment and still fails. That
  // separates a failed validation from a missing assignment, which has its own text.
  broken["protocol_version"] = "v1";
  const Case cases[] = {
      {{{"found", true}, {"assignment", assignment}}, ""},
      {{{"found", false}}, ""},
      {{{"found", true}}, "recovery_contract_mismatch: owned assignment response has no assignment"},
      {{{"found", true}, {"assignment", broken}}, "recovery_contract_mismatch: owned assignment failed protocol validation"},
      {{{"found", false}, {"assignment", assignment}},
       "recovery_contract_mismatch: unowned assignment response contains assignment data"},
  };
  // Each pass replaces the script before calling, and the answer is printed on failure to show
  // which row broke.
  for (const auto& c : cases) {
    a.api.script("data.runner.execution-assignment.get", WorkflowScript::completed(c.answer));
    auto got = a.cp.Assignment(timedCtx(), {});
    EXPECT_EQ(testkit::errorText(got), c.want) << c.answer.dump();
  }
}

// Default inputs and empty answers are enough for these eight operations. The recorded names are
// compared in call order, so two operations with swapped workflow names would be caught.
TEST(ControlPlane, OperationsUseTheirWorkflowNames) {
  Adapter a;
  for (const char* name : {"runner.instance-heartbeat", "runner.instance-drain", "runner.instance-resume",
                           "runner.execution-heartbeat", "runner.execution-complete", "runner.execution-retry-ready",
                           "runner.execution-retry-reject", "ticket.git-work.observe"}) {
    a.api.script(name, WorkflowScript::completed({}));
  }
  EXPECT_TRUE(a.cp.Heartbeat(timedCtx(), {}));
  EXPECT_TRUE(a.cp.Drain(timedCtx(), {}));
  EXPECT_TRUE(a.cp.Resume(timedCtx(), {}));
  EXPECT_TRUE(a.cp.ExecutionHeartbeat(timedCtx(), {}));
  EXPECT_TRUE(a.cp.Complete(timedCtx(), {}));
  EXPECT_TRUE(a.cp.RetryReady(timedCtx(), {}));
  EXPECT_TRUE(a.cp.RetryReject(timedCtx(), {}));
  EXPECT_TRUE(a.cp.Observe(timedCtx(), {}));
  std::vector<std::string> names;
  for (const auto& s : a.api.starts()) names.push_back(s.workflowType);
  EXPECT_EQ(names, (std::vector<std::string>{"runner.instance-heartbeat", "runner.instance-drain",
                                             "runner.instance-resume", "runner.execution-heartbeat",
                                             "runner.execution-complete", "runner.execution-retry-ready",
                                             "runner.execution-retry-reject", "ticket.git-work.observe"}));
}

TEST(ControlPlane, Whoami) {
  Adapter a;
  auto agent = a.cp.Whoami(timedCtx());
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_EQ(agent->UserUUID, "agent-1");
  // For an agent, both the user and the agent field hold the agent's uuid.
  EXPECT_EQ(agent->AgentUUID, "agent-1");
  EXPECT_EQ(agent->OrganizationUUID, "org-1");

  // For a user the identity also takes the answer of a workflow. That answer is well formed but
  // lists no memberships, so there is no organization to return.
  a.api.setMe({{"principal_type", "user"}});
  a.api.script("identity.user.whoami",
               WorkflowScript::completed({{"user", {{"user_uuid", "u-1"}}}, {"memberships", Json::array()}}));
  EXPECT_EQ(a.cp.Whoami(timedCtx()).error().text(),
            "identity_incomplete: authenticated identity has no active organization");

  // An agent uuid on its own is not enough for an agent identity. The error text shows the summary
  // only, while DiagnosticDetail appends the cause that says what was wrong.
  a.api.setMe({{"agent_uuid", "a-1"}});
  auto broken = a.cp.Whoami(timedCtx());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "identity_unavailable: authenticated identity could not be resolved");
  EXPECT_EQ(runner::DiagnosticDetail(broken.error()),
            "identity_unavailable: authenticated identity could not be resolved: authenticated agent identity is "
            "incomplete");
}

}  // namespace
