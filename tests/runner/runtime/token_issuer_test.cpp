// The runtime token issuer against a loopback core API: what it sends, which
// answers it accepts, and that its credential never leaves for another host.
#include "runner/runtime/token_issuer.h"

#include <gtest/gtest.h>

#include "auth/token_source.h"
#include "base/url.h"
#include "fakes/core_api.h"
#include "fakes/http_server.h"
#include "runner/core_api_url.h"
#include "runner/diagnostics.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::runtime {
namespace {

// The base that the tests send as it is or spoil in one place. LeaseLess keeps its default, under
// which an empty lease is refused.
runner::interfaces::RuntimeTokenRequest validRequest() {
  return {.SessionUUID = "session-1",
          .RunnerInstanceUUID = "instance-1",
          .RunnerExecutionUUID = "execution-1",
          .WorkspaceLeaseUUID = "lease-1",
          .WorktreeUUID = "worktree-1"};
}

// Fails on every call, so it can only test creation: the issuer must resolve a token once before
// it is handed out.
class FailingSource final : public auth::TokenSource {
 public:
  base::Result<std::string> Token() const override { return base::fail("api key file is empty"); }
};

// Answers once, then fails: the issuer must ask afresh for every request.
class OnceSource final : public auth::TokenSource {
 public:
  // The first call sees calls_ at 0, raises it to 1 and returns the key; the second sees 1 and
  // fails, as do later ones.
  base::Result<std::string> Token() const override {
    if (calls_++ == 0) return std::string("api-key-123456");
    return base::fail("api key file is empty");
  }

 private:
  // Mutable because Token() is const but has to count its calls. The count is a plain int, so one
  // source must not be asked from several threads at once.
  mutable int calls_ = 0;
};

// For URLs that creation accepts; MUST fails the test on a refusal. Tests of refusals call
// create() directly to read the error.
std::shared_ptr<CoreAPIRuntimeTokenIssuer> issuerFor(const std::string& url) {
  return MUST(CoreAPIRuntimeTokenIssuer::create(url, auth::NewStaticTokenSource("api-key-123456")));
}

// Request paths bring their own /api, so a final /api segment is dropped from the base. Only a
// whole last segment counts: /v1/api becomes /v1, while /apis stays. Trailing slashes go too, even
// the two in "/api//"; the port and the query are kept, so ":8443/x/api?q=1" becomes
// ":8443/x?q=1".
TEST(NormalizeCoreAPIBaseURL, KeepsOnlyTheBaseTheRequestPathsGoUnder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://core.example/api/", "https://core.example"},
      {"https://core.example/api", "https://core.example"},
      {" https://core.example/ ", "https://core.example"},
      {"https://core.example/v1/api", "https://core.example/v1"},
      {"https://core.example/v1/api/", "https://core.example/v1"},
      {"https://core.example/apis", "https://core.example/apis"},
      {"https://core.example:8443/x/api?q=1", "https://core.example:8443/x?q=1"},
      {"HTTPS://core.example", "https://core.example"},
      {"http://127.0.0.1:9/api//", "http://127.0.0.1:9"},
  };
  // The error text is checked first so that a refused row shows its reason; the next loop could
  // only show "<error>", which no row wants.
  for (const auto& c : cases) EXPECT_EQ(testkit::errorText(normalizeCoreAPIBaseURL(c.in)), "") << c.in;
  for (const auto& c : cases) EXPECT_EQ(normalizeCoreAPIBaseURL(c.in).value_or("<error>"), c.want) << c.in;
  for (std::string bad :
       {"core.example/api", "", "https://", "https:///api", "mailto:core@example", "https://core example/", "/api"}) {
    EXPECT_EQ(testkit::errorText(normalizeCoreAPIBaseURL(bad)),
              "runtime token issuer requires an absolute core API URL")
        << bad;
  }
  // A port no socket can have is refused here, not at the first call.
  for (std::string bad : {"http://127.0.0.1:99999", "https://core.example:0/api"}) {
    EXPECT_EQ(testkit::errorText(normalizeCoreAPIBaseURL(bad)),
              "runtime token issuer requires an absolute core API URL: bad port")
        << bad;
  }
}

TEST(CoreAPIRuntimeTokenIssuer, ConstructionRefusals) {
  const auto key = auth::NewStaticTokenSource("api-key-123456");
  struct Case {
    std::string url;
    // May be null, which is a refusal of its own, separate from a source that exists but fails to
    // give a token.
    std::shared_ptr<const auth::TokenSource> source;
    std::string want;
  } cases[] = {
      {"core.example", key, "runtime token issuer requires an absolute core API URL"},
      {"https://core.example", nullptr, "runtime token issuer requires an authenticated token source"},
      {"https://core.example", std::make_shared<FailingSource>(),
       "runtime token issuer cannot resolve its authenticated token: api key file is empty"},
      {"http://core.example", key, "runtime token issuer requires an https core API URL or a loopback http one"},
      {"http://127.0.0.2.example", key, "runtime token issuer requires an https core API URL or a loopback http one"},
      {"https://core.example/api", key, ""},
      {"http://localhost:8080", key, ""},
      {"http://[::1]:8080", key, ""},
      {"http://[::ffff:127.0.0.1]:8080", key, ""},
      // Loopback to one reader, another address to the next: refused.
      {"http://127.000.000.001:8080", key,
       "runtime token issuer requires an absolute core API URL: bad host \"127.000.000.001\": IPv4 address not in "
       "canonical dotted-decimal form"},
      {"http://0177.0.0.1:8080", key,
       "runtime token issuer requires an absolute core API URL: bad host \"0177.0.0.1\": IPv4 address not in "
       "canonical dotted-decimal form"},
      {"http://127.1:8080", key,
       "runtime token issuer requires an absolute core API URL: bad host \"127.1\": IPv4 address not in canonical "
       "dotted-decimal form"},
      // Refused as the workflow API's client refuses them, without a word
      // of the password.
      {"http://deploy:/s3cr3t-pw@127.0.0.1:9/", key,
       "runtime token issuer requires an absolute core API URL: " + std::string(base::url::kCutShortReason)},
      {"http://deploy:12345/678s3cr3t-pw@127.0.0.1:9/", key,
       "runtime token issuer requires an absolute core API URL: " + std::string(base::url::kBeyondAuthorityReason)},
      {"http://127.0.0.1:/api", key, "runtime token issuer requires an absolute core API URL: empty port"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so a message that repeated the user name or password from a URL
    // would fail its row. The accepted rows have no server started for them, so creation must not
    // depend on an answer from the endpoint.
    EXPECT_EQ(testkit::errorText(CoreAPIRuntimeTokenIssuer::create(c.url, c.source)), c.want) << c.url;
  }
}

// The token in the reply has two blanks before it and one after, and must come back with all
// three. Blanks matter only when nothing else is there, as the "blank token" row below shows.
TEST(CoreAPIRuntimeTokenIssuer, SendsTheExactRequestAndReturnsTheTokenAsReceived) {
  fakes::HttpServer core;
  // The reply also has an expires_in member, which must not make the answer invalid.
  core.on("POST", fakes::runtimeTokenPath("session-1"),
          fakes::Reply::json(200, R"({"token":"  agent-token-1 ","token_type":"Agent","expires_in":900})"));
  // The base is given with /api/ on purpose. Were it not trimmed, the path checked below would
  // begin with /api/api.
  auto issuer = issuerFor(core.url("/api/"));
  EXPECT_EQ(issuer->Issue(testkit::ctx(), validRequest()).value_or("<error>"), "  agent-token-1 ");

  // Stops the test here if nothing arrived, since the next statement indexes the first request.
  ASSERT_EQ(core.requestCount(), 1u);
  const auto sent = core.requests()[0];
  EXPECT_EQ(sent.path, "/api/app/agents/sessions/session-1/runtime-token");
  // Compared as text, so member order and the lack of spaces are fixed as well. The session is not
  // in the body; it travels in the path.
  EXPECT_EQ(sent.body, R"({"runner_instance_uuid":"instance-1","runner_execution_uuid":"execution-1",)"
                       R"("workspace_lease_uuid":"lease-1","worktree_uuid":"worktree-1"})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer api-key-123456");
  EXPECT_EQ(sent.header("User-Agent"), "quarnel-sabrel/runtime-broker-v1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");
}

TEST(CoreAPIRuntimeTokenIssuer, RefusesInvalidIdentifiersBeforeAnyTraffic) {
  fakes::HttpServer core;
  // Answers a POST to any path with a good token, so an invalid request that did get out would be
  // issued a token and counted, and not hidden behind a missing route.
  core.on("POST", "*", fakes::runtimeTokenReply("agent-token-1"));
  auto issuer = issuerFor(core.url());
  const std::string invalid =
      "runtime_token_request_invalid: runtime token request contains an invalid opaque identifier";
  using Request = runner::interfaces::RuntimeTokenRequest;
  // Each row spoils one identifier of a valid request; an empty last column means that a token
  // must be issued. The session is part of the request path, where a slash would add a segment.
  testkit::checkRows<Request>(
      validRequest(),
      {
          {"valid", [](Request&) {}, ""},
          {"session with a slash", [](Request& r) { r.SessionUUID = "session/1"; }, invalid},
          {"session with an '@'", [](Request& r) { r.SessionUUID = "session@1"; }, invalid},
          {"empty instance", [](Request& r) { r.RunnerInstanceUUID.clear(); }, invalid},
          {"execution with a blank", [](Request& r) { r.RunnerExecutionUUID = "execution 1"; }, invalid},
          {"empty worktree", [](Request& r) { r.WorktreeUUID.clear(); }, invalid},
          {"empty lease", [](Request& r) { r.WorkspaceLeaseUUID.clear(); }, invalid},
          {"lease-less with no lease",
           [](Request& r) {
             // Being lease-less lifts only the need for a lease: an empty one now passes, where
             // the "empty lease" row without this flag is refused.
             r.LeaseLess = true;
             r.WorkspaceLeaseUUID.clear();
           },
           ""},
          {"lease-less with a bad lease",
           [](Request& r) {
             // A lease that is given is still checked, so "-lease", with its leading hyphen, is
             // refused even here.
             r.LeaseLess = true;
             r.WorkspaceLeaseUUID = "-lease";
           },
           invalid},
      },
      [&](const Request& r) { return issuer->Issue(testkit::ctx(), r); });
  // Only the two valid rows reached the endpoint; the lease-less one sends
  // its empty lease.
  ASSERT_EQ(core.requestCount(), 2u);
  // Index 1 is the lease-less row, the second of the two valid ones, so this relies on the rows
  // running in the order listed. The member must be present and empty, not left out.
  EXPECT_NE(core.requests()[1].body.find(R"("workspace_lease_uuid":"")"), std::string::npos);
}

// A token is returned only if the status, the size, the JSON and its fields all pass. The 201 row
// has a usable token and is still rejected, and the type must match "Agent" in case.
TEST(CoreAPIRuntimeTokenIssuer, ClassifiesTheAnswers) {
  const std::string incomplete = "runtime_token_response_invalid: runtime token response is incomplete";
  const std::string padding = R"({"token":"agent-token-1","token_type":"Agent","pad":")";
  // Builds a valid answer of exactly total bytes. The opening text is 53 bytes and the closing
  // quote and brace are 2, so 65536 takes 65536 - 53 - 2 = 65481 fillers. A total under 55 would
  // wrap around, as size_t has no negative values.
  auto sized = [&](size_t total) { return padding + std::string(total - padding.size() - 2, 'x') + "\"}"; };
  struct Case {
    std::string name;
    fakes::Reply reply;
    // Empty for the one accepted row, 65536 bytes, which is the largest answer allowed; one byte
    // more exceeds the bound.
    std::string want;
  } cases[] = {
      {"201", fakes::Reply::json(201, R"({"token":"t","token_type":"Agent"})"),
       "runtime_token_rejected: runtime token endpoint rejected the owned assignment with status 201"},
      {"403", fakes::Reply::json(403, R"({"error":"no"})"),
       "runtime_token_rejected: runtime token endpoint rejected the owned assignment with status 403"},
      {"lower-case type", fakes::runtimeTokenReply("agent-token-1", "agent"), incomplete},
      {"blank token", fakes::runtimeTokenReply(" \t "), incomplete},
      {"no type", fakes::Reply::json(200, R"({"token":"agent-token-1"})"), incomplete},
      {"not JSON", fakes::Reply::json(200, "token"),
       "runtime_token_response_invalid: runtime token response could not be decoded"},
      {"trailing data", fakes::Reply::json(200, R"({"token":"t","token_type":"Agent"} {})"),
       "runtime_token_response_invalid: runtime token response could not be decoded"},
      {"65536 bytes", fakes::Reply::json(200, sized(65536)), ""},
      {"65537 bytes", fakes::Reply::json(200, sized(65537)),
       "runtime_token_response_invalid: runtime token response exceeded its bound"},
      // The status is known before the body: a refusal past the bound is
      // still a refusal.
      {"500 of 70000 bytes", fakes::Reply::json(500, sized(70000)),
       "runtime_token_rejected: runtime token endpoint rejected the owned assignment with status 500"},
      {"403 of 65537 bytes", fakes::Reply::json(403, sized(65537)),
       "runtime_token_rejected: runtime token endpoint rejected the owned assignment with status 403"},
  };
  for (auto& c : cases) {
    // A new server for each row, so a row can get no reply but its own.
    fakes::HttpServer core;
    core.on("POST", fakes::runtimeTokenPath("session-1"), c.reply);
    auto issued = issuerFor(core.url())->Issue(testkit::ctx(), validRequest());
    EXPECT_EQ(testkit::errorText(issued), c.want) << c.name;
  }
}

TEST(CoreAPIRuntimeTokenIssuer, TransportAndCredentialFailuresAreUnavailable) {
  fakes::HttpServer core;
  core.on("POST", "*", fakes::runtimeTokenReply("agent-token-1"));
  // Creation uses up the source's one good answer, so the Issue call below is the first to meet
  // the failure. An issuer that kept the key from creation would send a request and break the
  // count of 0.
  auto issuer = MUST(CoreAPIRuntimeTokenIssuer::create(core.url(), std::make_shared<OnceSource>()));
  // Unlike the refusal at creation, this one leaves out the source's own reason, "api key file is
  // empty".
  auto noCredential = issuer->Issue(testkit::ctx(), validRequest());
  EXPECT_EQ(testkit::errorText(noCredential),
            "runtime_token_unavailable: runtime token issuer could not resolve its authenticated credential");
  EXPECT_EQ(core.requestCount(), 0u);

  // Relies on nothing listening on loopback port 1, so the connection fails. Creation still
  // succeeds, as it does not need the endpoint to be up.
  auto closed = issuerFor("http://127.0.0.1:1")->Issue(testkit::ctx(), validRequest());
  // The error can be read only from a failed result, so a success has to stop the test here.
  ASSERT_FALSE(closed);
  EXPECT_EQ(diagnosticCode(closed.error()), "runtime_token_unavailable");
  EXPECT_EQ(FailureSummary(closed.error()), "runtime token endpoint is unavailable");
}

TEST(CoreAPIRuntimeTokenIssuer, ARedirectElsewhereNeverReceivesTheCredential) {
  // Lives outside the loop, so the single count at the end covers all three statuses.
  fakes::HttpServer elsewhere;
  // Takes any method and path and gives a valid token, so a client that followed the redirect
  // would succeed and be noticed. The method matters: 307 and 308 keep the POST, while many
  // clients turn a 302 into a GET.
  elsewhere.on("*", "*", fakes::runtimeTokenReply("stolen"));
  for (int status : {302, 307, 308}) {
    fakes::HttpServer core;
    core.on("POST", fakes::runtimeTokenPath("session-1"),
            fakes::Reply::redirect(status, elsewhere.url(fakes::runtimeTokenPath("session-1"))));
    // The redirect is treated like any other status that is not accepted: the caller gets a
    // rejection with the number 302, 307 or 308 in it.
    auto issued = issuerFor(core.url())->Issue(testkit::ctx(), validRequest());
    EXPECT_EQ(testkit::errorText(issued),
              "runtime_token_rejected: runtime token endpoint rejected the owned "
              "assignment with status " +
                  std::to_string(status));
  }
  // The error text alone could not show whether the other host had been contacted; the empty count
  // does.
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

}  // namespace
}  // namespace runner::runtime
