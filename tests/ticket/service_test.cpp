/*
 * Tests how ticket::Service runs workflows and how it prints the JSON they return. Most tests
 * script a fake workflow API, call run through a client pointed at it, and then check the result
 * or error text against the requests the fake recorded. The fake answers both the identity lookup
 * and the workflow start, so a test can also tell which of them took place. The time limit is
 * tested on a manual clock rather than by waiting.
 */
#include "ticket/service.h"

#include <gtest/gtest.h>

#include "fakes/workflow_api.h"
#include "testkit/manual_clock.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeState;
using fakes::Json;
using fakes::WorkflowScript;
using testkit::ctx;

ticket::Service serviceFor(const fakes::FakeWorkflowAPI& api) {
  return ticket::Service(workflowapi::Client::NewClient(api.url(), "tok"));
}

// Counts identity lookups in the fake's request log, which covers the fake's whole life.
size_t whoamiCalls(const fakes::FakeWorkflowAPI& api) {
  size_t n = 0;
  for (const auto& r : api.requests()) n += r.path == "/api/auth/me" ? 1 : 0;
  return n;
}

TEST(PlainText, PrintsValuesAsAGenericDecoderSeesThem) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The expected text is what Go's %v prints for JSON decoded into an interface value: numbers are
  // float64, so 1000000 gives 1e+06, null gives <nil>, and map keys come out sorted.
  const Case cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"3", "3"},
      {"1.5", "1.5"},
      {"1.0", "1"},
      {"1000000", "1e+06"},
      {"\"a b\"", "a b"},
      {"[1,\"x\",null]", "[1 x <nil>]"},
      {"{\"b\":{\"d\":[],\"c\":1},\"a\":\"z\"}", "map[a:z b:map[c:1 d:[]]]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(ticket::plainText(*v), c.want) << c.json;
  }
}

TEST(Generic, SortsKeysAndReadsNumbersAsFloats) {
  // Keys must be sorted at every depth, also inside arrays, and numbers lose their spelling: 2.50
  // becomes 2.5 and 1e3 becomes 1000.
  auto v = base::json::parse(R"({"z":1.0,"a":{"y":[2.50,{"c":1e3,"b":true}]}})");
  ASSERT_TRUE(v);
  auto text = base::json::encode(ticket::generic(*v));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":{"y":[2.5,{"b":true,"c":1000}]},"z":1})");
}

TEST(TicketService, RunAddsTheOrganizationOnceAndAsksWhoamiOnce) {
  fakes::FakeWorkflowAPI api;
  api.script("t.one", WorkflowScript::completed(Json{{"n", 1}}));
  auto service = serviceFor(api);
  auto first = service.run(ctx(), "t.one", {{"k", "v"}}, "sabrel:ticket-search");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(base::json::toValue(*first).dump(), R"({"n":1})");
  // A caller's own organization_uuid, whatever its value, is left alone.
  auto second = service.run(ctx(), "t.one", {{"organization_uuid", nullptr}}, "sabrel:ticket-verify");
  ASSERT_TRUE(second) << second.error().text();

  const auto starts = api.starts("t.one");
  ASSERT_EQ(starts.size(), 2u);
  // The first run's data gains org-1, the organization of the fake's default identity.
  EXPECT_EQ(starts[0].initialData, (Json{{"k", "v"}, {"organization_uuid", "org-1"}}));
  EXPECT_EQ(starts[0].triggeredBy, "sabrel:ticket-search");
  EXPECT_EQ(starts[0].actor, "");
  // The key's presence decides, not its value: an explicit null is sent on as null.
  EXPECT_EQ(starts[1].initialData, (Json{{"organization_uuid", nullptr}}));
  EXPECT_EQ(whoamiCalls(api), 1u);
}

TEST(TicketService, TerminalFailuresNameTheWorkflowAndItsStateData) {
  struct Case {
    const char* name;
    FakeState state;
    std::string want;  // "" for success
  };
  // A state lists its name, whether it is terminal, its terminal status and its data. The second
  // case is named "done" yet fails, so the status decides; the error prints the data as plainText
  // would, with "map[]" for an empty object.
  const Case cases[] = {
      {"failed state",
       {"failed", true, "failed", Json{{"error", "boom"}, {"n", 2}}},
       "t.x failed: map[error:boom n:2]"},
      {"failed status only", {"done", true, "failed", Json::object()}, "t.x failed: map[]"},
      // Only "failed", in that case, is a failure.
      {"cancelled", {"cancelled", true, "cancelled", Json{{"why", "user"}}}, ""},
      {"upper-case FAILED", {"FAILED", true, "FAILED", Json::object()}, ""},
      {"completed with an error type", {"completed", true, "success", Json{{"error_type", "quota"}}}, ""},
      {"completed", {"completed", true, "success", Json{{"ok", true}}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh fake and service for each case keep one script or cached identity from reaching the
    // next.
    fakes::FakeWorkflowAPI api;
    WorkflowScript script;
    script.states = {c.state};
    api.script("t.x", script);
    auto service = serviceFor(api);
    auto got = service.run(ctx(), "t.x", {}, "tag");
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.name;
  }
}

TEST(TicketService, OrganizationFailuresStartNothing) {
  struct Case {
    const char* name;
    Json me;
    std::optional<Json> whoamiState;
    std::string want;
  };
  // The agent is refused on the /api/auth/me answer, so it needs no script. The user's identity
  // comes from the identity.user.whoami workflow, scripted here without an organization.
  const Case cases[] = {
      {"incomplete agent", Json{{"principal_type", "agent"}, {"agent_uuid", "a-1"}}, std::nullopt,
       "whoami: authenticated agent identity is incomplete"},
      {"user without organisation", Json{{"principal_type", "user"}}, Json{{"user", {{"user_uuid", "u-1"}}}},
       "whoami returned no organization_uuid"},
  };
  for (const auto& c : cases) {
    fakes::FakeWorkflowAPI api;
    api.setMe(c.me);
    if (c.whoamiState) api.script("identity.user.whoami", WorkflowScript::completed(*c.whoamiState));
    auto service = serviceFor(api);
    auto got = service.run(ctx(), "t.x", {}, "tag");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    // The identity is settled before the start, so a failed lookup must leave no trace of t.x.
    EXPECT_TRUE(api.starts("t.x").empty()) << c.name;
  }
}

TEST(TicketService, RunStopsAtItsTimeLimitWithTheDeadlineError) {
  fakes::FakeWorkflowAPI api;
  WorkflowScript running;
  // The only scripted state is not terminal, so polling can end only through the time limit.
  running.states = {FakeState{"running", false, "", Json::object()}};
  api.script("t.slow", running);
  // The run's polls wait on a clock that moves by their own lengths.
  auto clock = std::make_shared<testkit::ManualClock>();
  ticket::Service service(workflowapi::Client::NewClient(api.url(), "tok", clock));
  auto got = service.run(ctx(), "t.slow", {}, "tag");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "context deadline exceeded");
  // The run may overshoot, as the limit can pass during a wait, but by less than one longest wait.
  EXPECT_GE(clock->elapsed(), ticket::kRunTimeout);
  EXPECT_LT(clock->elapsed(), ticket::kRunTimeout + 2s);  // the poll wait's cap
}

TEST(TicketService, NewServiceReportsTheTokenError) {
  // A default config carries no token; only the start of the message is fixed here.
  config::Config cfg;
  auto got = ticket::Service::NewService(cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("API token required.")) << got.error().text();
}

}  // namespace
