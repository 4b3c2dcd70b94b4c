/*
 * Checks the token source that trades the pod's federated token for an Azure access token of a
 * scope chosen by the caller. Creation checks the Azure variables and the token path; each
 * scopedToken call then reads the file and makes one exchange. The tests hold the pod's variables
 * applied while they create the source and call it, and change files and replies in between to
 * show which step looks at what.
 */
#include "registrysession/workload_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "registrysession/fixture.h"

namespace registrysession::test {
namespace {

using testkit::ctx;

TEST(WorkloadIdentityTokenSource, ExchangesTheFederatedTokenForTheTrimmedScope) {
  PodFixture pod;
  // Only the Azure variables count: a broken Kubernetes service is not read.
  pod.env["KUBERNETES_SERVICE_HOST"] = std::nullopt;
  // Named so that the variables stay in force to the end of the test, covering both create and the
  // calls after it.
  auto env = pod.apply();
  auto source = WorkloadIdentityTokenSource::create(pod.platform);
  ASSERT_TRUE(source) << source.error().text();
  for (int call = 1; call <= 2; ++call) {
    // The scope is padded with white space; the form body checked below carries it trimmed and
    // percent-encoded.
    auto token = source->scopedToken(ctx(), " https://storage.azure.com/.default\n");
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, kAccessToken);
  }
  // Nothing is cached: each call makes its own exchange.
  const auto requests = pod.server.requests();
  // Asserted before the second request is inspected. That one is chosen because it shows that a
  // repeated call sends the complete form again.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, kAuthorityPath);
  EXPECT_EQ(requests[1].body,
            "client_assertion=federated-token-abcdefghijklmnop"
            "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
            "&client_id=0f8fad5b-d9cb-469f-a165-70867728950e&grant_type=client_credentials"
            "&scope=https%3A%2F%2Fstorage.azure.com%2F.default");
}

TEST(WorkloadIdentityTokenSource, ChecksAuthorityIdentityAndPathInOrder) {
  // The rows peel off one fault at a time. The first has a bad authority, client ID and path and
  // reports the authority; the second keeps the last two and reports the identity; the third is
  // left with the path, refused for its dot-dot step.
  const std::vector<std::tuple<std::string, std::map<std::string, std::optional<std::string>>, std::string>> cases = {
      {"authority first",
       {{"AZURE_AUTHORITY_HOST", "https://evil.example"}, {"AZURE_CLIENT_ID", "x"}, {"AZURE_FEDERATED_TOKEN_FILE", ""}},
       "Azure authority host is not trusted"},
      {"identity second",
       {{"AZURE_CLIENT_ID", "x"}, {"AZURE_FEDERATED_TOKEN_FILE", ""}},
       "Azure workload identity is invalid"},
      {"path last",
       {{"AZURE_FEDERATED_TOKEN_FILE", "/var/run/secrets/azure/tokens/../x"}},
       "Azure federated token path is invalid"},
  };
  for (const auto& [name, changes, want] : cases) {
    PodFixture pod;
    for (const auto& [key, value] : changes) pod.env[key] = value;
    auto env = pod.apply();
    auto source = WorkloadIdentityTokenSource::create(pod.platform);
    ASSERT_FALSE(source) << name;
    EXPECT_EQ(source.error().text(), "registry session configuration invalid: " + want) << name;
    // The class is checked besides the text because callers can tell a configuration error by it
    // without comparing strings.
    EXPECT_TRUE(base::is(source.error(), configurationInvalid())) << name;
  }
}

TEST(WorkloadIdentityTokenSource, ReadsTheTokenAgainOnEachCall) {
  PodFixture pod;
  auto env = pod.apply();
  auto source = MUST(WorkloadIdentityTokenSource::create(pod.platform));
  // Removed after create has succeeded, so a source that kept the token from creation would pass
  // the calls below where it has to fail.
  std::filesystem::remove(pod.tokenPath);

  // The token file is gone at this point too, yet the scope is reported: the argument is checked
  // before the file is read. It is a caller's mistake, so it is not classed as configuration.
  auto blank = source.scopedToken(ctx(), " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "azure token scope is required");
  EXPECT_FALSE(base::is(blank.error(), configurationInvalid()));

  auto missing = source.scopedToken(ctx(), "scope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "registry session configuration invalid: federated token is unavailable");

  // The file is back, with contents too short for a token, and the same source object now gives a
  // different error.
  testkit::writeFile(pod.tokenPath, "short");
  auto invalid = source.scopedToken(ctx(), "scope");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "registry session configuration invalid: federated token is invalid");
  // The three failures so far were found locally; none may have reached Azure.
  EXPECT_TRUE(pod.server.requests().empty());

  // The fake looks up pod.azure when it answers, so changing it while the server is running takes
  // effect on the next request.
  pod.azure = fakes::Reply::json(401, R"({"error":"invalid_client"})");
  // With a valid token in place again the call gets as far as Azure, and the refusal comes from
  // the 401. The error body's invalid_client does not show in the text.
  testkit::writeFile(pod.tokenPath, kFederatedToken);
  auto refused = source.scopedToken(ctx(), "scope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Azure workload identity exchange was rejected");
}

}  // namespace
}  // namespace registrysession::test
