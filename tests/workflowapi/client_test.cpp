/*
 * Tests the workflow API client over HTTP against a fake server: starting a workflow, polling it
 * to its end, reading one state and looking up the caller's identity. A test scripts the states
 * and refusal statuses of a workflow type, or queues a single reply for one path, then checks the
 * client's result and what the fake received. Where waits matter, the client gets a manual clock
 * that records them, so retry and polling schedules are compared exactly. Error texts are mostly
 * compared in full, and typed causes are looked up with base::find.
 */
#include "workflowapi/client.h"

#include <gtest/gtest.h>

#include "fakes/workflow_api.h"
#include "testkit/manual_clock.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeState;
using fakes::FakeWorkflowAPI;
using fakes::WorkflowScript;
using workflowapi::Client;

using testkit::timedCtx;

TEST(NormalizeBaseURL, DropsATrailingApiSegmentOnly) {
  struct Case {
    std::string in, want;
  };
  // "api" goes only as a whole last path segment: /v1/api loses it, /apis and /v1/apiary keep
  // theirs. A query and a port survive. Without a scheme and host, as in "/api/", only the
  // trailing slash is dropped.
  const Case cases[] = {
      {"  https://h.example/api/  ", "https://h.example"},
      {"https://h.example/v1/api", "https://h.example/v1"},
      {"https://h.example/apis", "https://h.example/apis"},
      {"https://h.example/v1/apiary/", "https://h.example/v1/apiary"},
      {"https://h.example:8443/api?x=1", "https://h.example:8443?x=1"},
      {"not a url/", "not a url"},
      {"/api/", "/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workflowapi::normalizeBaseURL(c.in), c.want) << c.in;
}

TEST(WorkflowClient, StartRetriesTransientRefusalsWithTheBuiltInWaits) {
  FakeWorkflowAPI api;
  auto script = WorkflowScript::completed({{"ok", true}});
  // Each start uses up one status; once the two refusals are spent, the third start is answered
  // from the script.
  script.startStatuses = {503, 503};
  api.script("t.retry", script);
  // The built-in waits, recorded instead of slept.
  auto clock = std::make_shared<testkit::ManualClock>();
  auto client = Client::NewClient(api.url(), " key ", clock);
  auto state = client.StartWorkflow(timedCtx(), {.workflow_type = "t.retry"});
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->is_terminal);
  EXPECT_EQ(clock->sleeps(), (std::vector<workflowapi::Duration>{1s, 2s}));  // before attempts 2 and 3
  auto starts = api.starts("t.retry");
  // Refused starts are recorded too, so this counts attempts.
  ASSERT_EQ(starts.size(), 3u);
  // The token was passed as " key " and is sent trimmed.
  EXPECT_EQ(starts[0].bearerToken, "key");
  EXPECT_EQ(starts[0].triggeredBy, "sabrel");
  // Fields left empty are omitted from the body, and triggered_by gets its default.
  EXPECT_EQ(starts[0].body, R"({"workflow_type":"t.retry","triggered_by":"sabrel"})");
}

TEST(WorkflowClient, StartRefusals) {
  FakeWorkflowAPI api;
  auto three = WorkflowScript::completed({});
  // As many refusals as the client makes attempts, so none is left to succeed. The 502 in the
  // middle shows that it is retried like 503.
  three.startStatuses = {503, 502, 503};
  api.script("t.three", three);
  auto notFound = WorkflowScript::completed({});
  notFound.startStatuses = {404};
  api.script("t.404", notFound);
  auto clock = std::make_shared<testkit::ManualClock>();
  auto client = Client::NewClient(api.url(), "k", clock);

  auto failed = client.StartWorkflow(timedCtx(), {.workflow_type = "t.three"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "workflow api POST /api/workflows/start failed after 3 attempts: status 503: {\"error\":\"scripted refusal\"}");
  // Both errors are found in one result: the retry error with the attempt count, and the API error
  // of the last answer beneath it.
  const auto* retry = base::find<workflowapi::StartRetryError>(failed.error());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->Attempts, 3);
  const auto* last = base::find<workflowapi::APIError>(failed.error());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->StatusCode, 503);
  // Three attempts have only two waits between them; nothing is waited for after the last.
  EXPECT_EQ(clock->sleeps(), (std::vector<workflowapi::Duration>{1s, 2s}));

  auto once = client.StartWorkflow(timedCtx(), {.workflow_type = "t.404"});
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().text(), "workflow api POST /api/workflows/start: status 404: {\"error\":\"scripted refusal\"}");
  // A 404 is final, so there is one attempt and the message has no "after 3 attempts".
  EXPECT_EQ(api.starts("t.404").size(), 1u);

  EXPECT_EQ(client.StartWorkflow(timedCtx(), {}).error().text(), "workflow_type is required");

  // A transport failure is not retried.
  auto dead = Client::NewClient("http://127.0.0.1:1", "k");
  auto refused = dead.StartWorkflow(timedCtx(), {.workflow_type = "x"});
  ASSERT_FALSE(refused);
  // No HTTP answer arrived, so there is no status to carry in an APIError.
  EXPECT_EQ(base::find<workflowapi::APIError>(refused.error()), nullptr);
}

TEST(WorkflowClient, BodyLimitRefusesWithoutSending) {
  FakeWorkflowAPI api;
  auto client = Client::NewClient(api.url(), "k");
  workflowapi::StartWorkflowRequest req{.workflow_type = "t.big"};
  // Prefix and suffix must match the client's encoding byte for byte, including field order and
  // the default triggered_by; otherwise the fill below misses the limit.
  const std::string prefix = R"({"workflow_type":"t.big","initial_data":{"x":")";
  const std::string suffix = R"("},"triggered_by":"sabrel"})";
  // 1048576 less 46 bytes of prefix and 27 of suffix leaves 1048503 letters.
  const size_t fill = (1 << 20) - prefix.size() - suffix.size();
  req.initial_data["x"] = std::string(fill, 'a');  // exactly the limit
  EXPECT_TRUE(client.StartWorkflow(timedCtx(), req));
  req.initial_data["x"] = std::string(fill + 1, 'a');  // one byte over
  auto over = client.StartWorkflow(timedCtx(), req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "workflow api payload too large: POST /api/workflows/start body is 1048577 bytes, "
                                 "limit is 1048576 bytes");
  // Only the body at the limit reached the fake; the larger one was refused before sending.
  EXPECT_EQ(api.starts().size(), 1u);

  // A server may have a lower limit. Its 413 is reported with the same wording plus the status,
  // and with the size of the body sent, here only 51 bytes.
  api.server().once("POST", "/api/workflows/start", fakes::Reply::json(413, "too big"));
  auto refused = client.StartWorkflow(timedCtx(), {.workflow_type = "t.small"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "workflow api payload too large: POST /api/workflows/start body is 51 bytes, "
                                    "limit is 1048576 bytes (status 413)");
}

TEST(WorkflowClient, RunPollsWithDoublingDelaysUntilTerminal) {
  FakeWorkflowAPI api;
  WorkflowScript s;
  FakeState running{"running", false, "", {}};
  // The start returns the first state and each poll the next, so five states mean four polls, each
  // after a wait.
  s.states = {running, running, running, running, FakeState{"completed", true, "success", {{"n", 1}}}};
  api.script("t.poll", s);
  // The waits, recorded instead of slept.
  auto clock = std::make_shared<testkit::ManualClock>();
  auto client = Client::NewClient(api.url(), "k", clock);
  auto state = client.RunWorkflow(timedCtx(), {.workflow_type = "t.poll"}, {.PollMin = 20ms, .PollMax = 80ms});
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->state_name, "completed");
  // Doubling up to the cap.
  EXPECT_EQ(clock->sleeps(), (std::vector<workflowapi::Duration>{20ms, 40ms, 80ms, 80ms}));
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 5u);  // one start, four polls
  // The fake numbers its workflows from wf-1, and polls address the workflow by that identifier.
  EXPECT_EQ(reqs[1].path, "/api/workflows/wf-1");
}

TEST(WorkflowClient, RunTimeoutKeepsTheLastStateAndPollFailuresEndTheRun) {
  FakeWorkflowAPI api;
  WorkflowScript s;
  // The fake stays on the last state once the list is used up, so this workflow never ends.
  s.states = {FakeState{"queued", false, "", {}}, FakeState{"running", false, "", {}}};
  api.script("t.slow", s);
  // The polls' waits pass on a clock the run's timeout counts on too.
  auto clock = std::make_shared<testkit::ManualClock>();
  auto client = Client::NewClient(api.url(), "k", clock);
  // The one-second timeout belongs to the run's options; the context's own bound is far longer.
  auto timedOut = client.RunWorkflow(timedCtx(), {.workflow_type = "t.slow"}, {.Timeout = 1s, .PollMin = 10ms});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::is(timedOut.error(), base::deadlineExceeded())) << timedOut.error().text();
  // The timeout error also carries the last state seen, so a caller can tell how far the workflow
  // got.
  const auto* last = base::find<workflowapi::LastState>(timedOut.error());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->State.state_name, "running");
  // 10+20+...+640 ms: the seventh wait is the one that crosses the second.
  EXPECT_EQ(clock->sleeps().size(), 7u);

  // The second run on this fake gets wf-2. Its first poll meets a 502, which a start would retry
  // but a poll reports at once.
  api.server().once("GET", "/api/workflows/wf-2", fakes::Reply::json(502, "bad gateway"));
  auto broken = client.RunWorkflow(timedCtx(), {.workflow_type = "t.slow"}, {.PollMin = 10ms});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "workflow api GET /api/workflows/wf-2: status 502: bad gateway");
}

TEST(WorkflowClient, TerminalFailureReasons) {
  // Builds a terminal state; the check for an unfinished workflow below clears the flag again.
  auto st = [](std::string status, std::string name, workflowapi::Object data) {
    workflowapi::WorkflowState s;
    s.workflow_type = "t";
    s.is_terminal = true;
    s.terminal_status = std::move(status);
    s.state_name = std::move(name);
    s.state_data = std::move(data);
    return s;
  };
  struct Case {
    workflowapi::WorkflowState state;
    std::string want;
  };
  // The first usable text wins, in the order error, failure_reason, error_type. A status matches
  // in either case, and an error that is not a string is passed over, so the third row falls back
  // to the state name. A reason in the data counts even beside "success", while "expired" gives no
  // reason despite its error text.
  const Case cases[] = {
      {st("FAILED", "x", {{"failure_reason", "quota"}}), "quota"},
      {st("failed", "x", {{"error", "boom"}, {"failure_reason", "quota"}}), "boom"},
      {st("", "Cancelled", {{"error", 3}}), "Cancelled"},
      {st("success", "done", {}), ""},
      {st("", "done", {{"error_type", "Validation"}}), "Validation"},
      {st("success", "x", {{"error_type", "E"}, {"failure_reason", "why"}}), "why"},
      {st("expired", "expired", {{"error", "late"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workflowapi::TerminalFailureReason(&c.state), c.want) << c.state.state_name;
  // A missing state counts as a failure with a reason of its own, not as success.
  EXPECT_EQ(workflowapi::TerminalFailureReason(nullptr), "workflow returned no state");
  auto failed = st("failed", "x", {{"error", "boom"}});
  EXPECT_EQ(workflowapi::requireSuccess(&failed).error().text(), "workflow t failed: boom");
  auto running = st("", "running", {});
  running.is_terminal = false;
  // An unfinished workflow is refused even though it shows no failure, and the message names its
  // current state.
  EXPECT_EQ(workflowapi::requireSuccess(&running).error().text(),
            "workflow t did not reach a terminal state (current=running)");
}

TEST(WorkflowClient, Whoami) {
  FakeWorkflowAPI api;
  auto client = Client::NewClient(api.url(), "k");
  auto agent = client.Whoami(timedCtx());
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_EQ(agent->AgentUUID, "agent-1");
  // For an agent, the user identifier repeats the agent's.
  EXPECT_EQ(agent->UserUUID, "agent-1");
  EXPECT_EQ(agent->OrganizationUUID, "org-1");
  EXPECT_EQ(agent->PrincipalType, "agent");

  // An agent identifier alone is not enough; the lookup fails instead of returning a partial
  // identity.
  api.setMe({{"agent_uuid", "a-2"}});
  EXPECT_EQ(client.Whoami(timedCtx()).error().text(), "authenticated agent identity is incomplete");

  // For a user the details come from a second step, the identity.user.whoami workflow, which
  // therefore needs a script.
  api.setMe({{"principal_type", "user"}});
  api.script("identity.user.whoami",
             WorkflowScript::completed({{"organization_uuid", ""},
                                        {"user", {{"user_uuid", "u-1"}, {"email", "e@x"}}},
                                        {"memberships", {{{"org_uuid", "org-9"}, {"role", "admin"}}}}}));
  auto user = client.Whoami(timedCtx());
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->UserUUID, "u-1");
  EXPECT_EQ(user->Email, "e@x");
  // The top-level organization is empty, so the one membership supplies it.
  EXPECT_EQ(user->OrganizationUUID, "org-9");
  EXPECT_EQ(user->PrincipalType, "user");
  EXPECT_EQ(api.starts("identity.user.whoami").back().triggeredBy, "sabrel:whoami");

  // Scripting the same type again replaces the earlier answer.
  api.script("identity.user.whoami",
             WorkflowScript::completed({{"user", {{"user_uuid", "u-1"}}},
                                        {"memberships", {{{"org_uuid", "o1"}}, {{"org_uuid", "o2"}}}}}));
  auto two = client.Whoami(timedCtx());
  ASSERT_TRUE(two);
  // With two memberships neither is picked: the lookup succeeds with an empty organization and
  // leaves the choice to the caller. This is the case in which ticket::Service would report that
  // whoami returned none.
  EXPECT_EQ(two->OrganizationUUID, "");
  EXPECT_EQ(two->Memberships.size(), 2u);
}

TEST(WorkflowClient, StatePathsAndTokens) {
  FakeWorkflowAPI api;
  auto client = Client::NewClient(api.url(), "k");
  // Without this check an empty identifier would yield a path that names no workflow.
  EXPECT_EQ(client.GetWorkflowState(timedCtx(), "").error().text(), "workflow_id is required");

  // A token of blanks is trimmed to nothing and refused when a request is made, not when the
  // client is created.
  auto empty = Client::NewClient(api.url(), "  ");
  auto noToken = empty.GetWorkflowState(timedCtx(), "x");
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().text(), "resolve workflow API bearer token: API token is empty");
  EXPECT_EQ(Client::NewClient("", "k").GetWorkflowState(timedCtx(), "x").error().text(), "workflow api base url is empty");

  // Answers are read leniently: unknown keys and trailing data are ignored,
  // an empty body leaves the result empty.
  api.server().once("GET", "/api/workflows/lenient",
                    fakes::Reply::json(200, R"({"workflow_id":"lenient","extra":1,"is_terminal":true} trailing)"));
  auto lenient = client.GetWorkflowState(timedCtx(), "lenient");
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_TRUE(lenient->is_terminal);
  api.server().once("GET", "/api/workflows/empty", fakes::Reply::json(200, ""));
  auto emptyBody = client.GetWorkflowState(timedCtx(), "empty");
  // An empty body is a success with default fields, so callers can't take success as proof that
  // the identifier is set.
  ASSERT_TRUE(emptyBody);
  EXPECT_EQ(emptyBody->workflow_id, "");
  // An identifier with an '@' is escaped: after the host it would read as
  // the end of user information and refuse the request.
  api.server().once("GET", "/api/workflows/wf%401", fakes::Reply::json(200, R"({"workflow_id":"wf@1"})"));
  auto at = client.GetWorkflowState(timedCtx(), "wf@1");
  ASSERT_TRUE(at) << at.error().text();
  EXPECT_EQ(at->workflow_id, "wf@1");
  // Lenient reading does not extend to types: a string where a boolean belongs is an error, not
  // false.
  api.server().once("GET", "/api/workflows/bad", fakes::Reply::json(200, R"({"is_terminal":"yes"})"));
  auto bad = client.GetWorkflowState(timedCtx(), "bad");
  ASSERT_FALSE(bad);
  // Only the start is compared: the method, the path and the kind of mismatch.
  EXPECT_TRUE(bad.error().text().starts_with("decode GET /api/workflows/bad response: json: cannot unmarshal string"))
      << bad.error().text();
}

}  // namespace
