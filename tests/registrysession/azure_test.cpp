/*
 * Drives refreshAzure end to end against the pod fixture, with one loopback HTTPS fake standing
 * for Azure AD, the registry exchange and the Kubernetes API. A test changes the fixture's
 * variables, files or replies first, then calls refresh, which applies the variables and runs one
 * session. The good path reads the Secret, trades the federated token for an Azure token and that
 * for a registry token, then writes the Secret back. Failures are judged by exact error text and
 * by the list of requests received, so the tests pin both the order of checks and how far a
 * failing run got.
 */
#include "registrysession/azure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_record.h"
#include "registrysession/fixture.h"

namespace registrysession::test {
namespace {

using testkit::ctx;

// The defaults belong together with the fixture: builds and pull spell kSecretPath, and a
// different valid namespace or secret would reach the fake's 404 reply. Tests override single
// fields with designated initializers.
struct Inputs {
  std::string registry = "example12.azurecr.io";
  std::string namespace_ = "builds";
  std::string secret = "pull";
};

// The variables are applied here and not in the fixture's constructor, so changes a test makes to
// pod.env after construction still count. The scoped environment is a named local because it must
// live until refreshAzure has returned; a discarded temporary would end before the call.
base::Result<AzureRefreshResult> refresh(const PodFixture& pod, const Inputs& in = {}) {
  auto env = pod.apply();
  return refreshAzure(ctx(), in.registry, in.namespace_, in.secret, pod.platform);
}

// Success maps to the empty string, so comparing with "" asserts success and prints the error text
// when it fails. It also keeps error() from being called on a good result.
std::string errorText(const base::Result<AzureRefreshResult>& r) { return r ? "" : r.error().text(); }

// Prefix of the errors that also match configurationInvalid(). Expected texts without it belong to
// failures of the Secret check or of an exchange, which must not match that class.
const std::string kConfig = "registry session configuration invalid: ";

TEST(AzureRefresh, ReplacesTheSecretDataWithOneDockerConfigAndKeepsItsLabels) {
  PodFixture pod;
  // Each argument carries stray white space and the registry is in upper case. The result, the
  // request paths and the service field below hold the trimmed, lower-case forms, so cleaning has
  // to come before the values are used.
  auto result = refresh(pod, {.registry = "  EXAMPLE12.azurecr.io\n", .namespace_ = " builds", .secret = "pull "});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(MUST(base::json::encode(*result)),
            R"({"registry":"example12.azurecr.io","namespace":"builds","secret":"pull","outcome":"updated"})");

  const auto requests = pod.server.requests();
  // The Secret is read before any token is requested, so a Secret that may not be replaced costs
  // no exchange. ASSERT matters here: the indexing of requests 0 to 3 below relies on there being
  // four.
  ASSERT_EQ(pod.sent(), (std::vector<std::string>{"GET " + kSecretPath, "POST " + kAuthorityPath,
                                                  "POST " + kExchangePath, "PUT " + kSecretPath}));
  const auto& read = requests[0];
  EXPECT_EQ(read.header("Authorization"), std::string("Bearer ") + kServiceAccountToken);
  EXPECT_EQ(read.header("Accept"), "application/json");

  const auto& azure = requests[1];
  EXPECT_EQ(azure.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(azure.header("Accept"), "application/json");
  // The client proves itself with the signed assertion in the form body, so an Authorization
  // header here would hand a second credential, such as the service account token, to the wrong
  // service.
  EXPECT_FALSE(azure.hasHeader("Authorization"));
  // Compared as one string, so the order of the fields and their percent-encoding are fixed too: a
  // colon becomes %3A and a slash %2F. The token file ends in a newline, which must not appear
  // after client_assertion's value.
  EXPECT_EQ(azure.body,
            "client_assertion=federated-token-abcdefghijklmnop"
            "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
            "&client_id=0f8fad5b-d9cb-469f-a165-70867728950e&grant_type=client_credentials"
            "&scope=https%3A%2F%2Fcontainerregistry.azure.net%2F.default");

  // Chains the steps: the access token is the one from the fake's Azure reply, and service is the
  // normalized registry name, not the padded upper-case argument.
  EXPECT_EQ(requests[2].body,
            "access_token=azure-access-token-0123456789&grant_type=access_token&service=example12.azurecr.io");

  // The resourceVersion 41 from the read goes back in the write. Kubernetes answers a PUT with a
  // stale version with 409, so a Secret changed between the two requests is not silently
  // overwritten. Labels are copied whole, including team, which the session itself does not need.
  const auto& update = requests[3];
  EXPECT_EQ(update.header("Authorization"), std::string("Bearer ") + kServiceAccountToken);
  EXPECT_EQ(update.header("Content-Type"), "application/json");
  // Annotations, the uid and "immutable" are not carried; the data holds
  // only the new docker configuration.
  EXPECT_EQ(
      update.body,
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"pull","namespace":"builds","resourceVersion":"41",)"
      R"("labels":{"app.kubernetes.io/name":"talvendo-acr-session","quarnel.com/managed-by":"environment-builder-acr",)"
      R"("team":"infra"}},"type":"kubernetes.io/dockerconfigjson","data":{".dockerconfigjson":")"
      "eyJhdXRocyI6eyJleGFtcGxlMTIuYXp1cmVjci5pbyI6eyJ1c2VybmFtZSI6IjAwMDAwMDAwLTAwMDAtMDAwMC0wMDAwLTAwMDAwMDAwMDAw"
      "MCIsInBhc3N3b3JkIjoiYWNyLXJlZnJlc2gtdG9rZW4tMDEyMzQ1Njc4OSIsImF1dGgiOiJNREF3TURBd01EQXRNREF3TUMwd01EQXdMVEF3"
      "TURBdE1EQXdNREF3TURBd01EQXdPbUZqY2kxeVpXWnlaWE5vTFhSdmEyVnVMVEF4TWpNME5UWTNPRGs9In19fQ==\"}}");
}

// Arguments and variables, checked before anything is read or sent; a row
// with "" must refresh.
TEST(AzureRefresh, ChecksArgumentsAndEnvironmentInOrderBeforeAnyRequest) {
  // In env, nullopt unsets a variable while "" sets it to an empty value; a variable not named
  // keeps its healthy value. The wanted text leaves out the kConfig prefix, which the loop adds.
  struct Case {
    std::string name;
    Inputs in;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  // The fixture's client ID with its hex letters in upper case, so the row using it differs from a
  // healthy pod in letter case alone.
  const std::string upperID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Rows with two faults fix the order of checks: the expected text names the fault found first.
  // With registry "x" and a foreign authority the authority is reported; with registry "x" and
  // namespace "-" the registry is. The length rows sit one step outside the limits: registry names
  // of 4 and 51 characters against Azure's range of 5 to 50, and a namespace of 64 against the 63
  // of a DNS label. The two identity rows change one digit of a valid UUID, its version or its
  // variant.
  const std::vector<Case> cases = {
      {"authority unset", {}, {{"AZURE_AUTHORITY_HOST", std::nullopt}}, ""},
      {"authority with slashes", {}, {{"AZURE_AUTHORITY_HOST", "https://login.microsoftonline.com///"}}, ""},
      {"authority with a path",
       {},
       {{"AZURE_AUTHORITY_HOST", "https://login.microsoftonline.com/x"}},
       "Azure authority host is not trusted"},
      {"authority over http",
       {},
       {{"AZURE_AUTHORITY_HOST", "http://login.microsoftonline.com"}},
       "Azure authority host is not trusted"},
      {"another authority",
       {},
       {{"AZURE_AUTHORITY_HOST", "https://login.example.com"}},
       "Azure authority host is not trusted"},
      {"authority before registry",
       {.registry = "x"},
       {{"AZURE_AUTHORITY_HOST", "https://login.example.com"}},
       "Azure authority host is not trusted"},
      {"registry with a scheme",
       {.registry = "https://example12.azurecr.io"},
       {},
       "registry must be one ACR login server"},
      {"registry with a port", {.registry = "example12.azurecr.io:443"}, {}, "registry must be one ACR login server"},
      {"registry with a path", {.registry = "example12.azurecr.io/x"}, {}, "registry must be one ACR login server"},
      {"registry name of 4", {.registry = "abcd.azurecr.io"}, {}, "registry must be one ACR login server"},
      {"registry name of 51",
       {.registry = std::string(51, 'a') + ".azurecr.io"},
       {},
       "registry must be one ACR login server"},
      {"registry of another domain", {.registry = "example12.azurecr.cn"}, {}, "registry must be one ACR login server"},
      {"registry before target", {.registry = "x", .namespace_ = "-"}, {}, "registry must be one ACR login server"},
      {"namespace of 64", {.namespace_ = std::string(64, 'a')}, {}, "Kubernetes target is invalid"},
      {"namespace with a leading dash", {.namespace_ = "-builds"}, {}, "Kubernetes target is invalid"},
      {"namespace in upper case", {.namespace_ = "Builds"}, {}, "Kubernetes target is invalid"},
      {"secret name empty", {.secret = " "}, {}, "Kubernetes target is invalid"},
      {"client in upper case", {}, {{"AZURE_CLIENT_ID", upperID}}, ""},
      {"client of version 6",
       {},
       {{"AZURE_CLIENT_ID", "0f8fad5b-d9cb-669f-a165-70867728950e"}},
       "Azure workload identity is invalid"},
      {"tenant with variant c",
       {},
       {{"AZURE_TENANT_ID", "7c9e6679-7425-40de-c44b-e07fc1f90ae7"}},
       "Azure workload identity is invalid"},
      {"tenant unset", {}, {{"AZURE_TENANT_ID", std::nullopt}}, "Azure workload identity is invalid"},
      {"identity before token path",
       {},
       {{"AZURE_TENANT_ID", ""}, {"AZURE_FEDERATED_TOKEN_FILE", "x"}},
       "Azure workload identity is invalid"},
      {"token path relative",
       {},
       {{"AZURE_FEDERATED_TOKEN_FILE", "tokens/azure-identity-token"}},
       "Azure federated token path is invalid"},
      {"token path unset", {}, {{"AZURE_FEDERATED_TOKEN_FILE", std::nullopt}}, "Azure federated token path is invalid"},
      {"service port from the plain variable", {}, {{"KUBERNETES_SERVICE_PORT_HTTPS", ""}}, ""},
      {"service port 0", {}, {{"KUBERNETES_SERVICE_PORT_HTTPS", "0"}}, "Kubernetes service is unavailable"},
      {"service port 65536", {}, {{"KUBERNETES_SERVICE_PORT_HTTPS", "65536"}}, "Kubernetes service is unavailable"},
      {"service port a name", {}, {{"KUBERNETES_SERVICE_PORT_HTTPS", "https"}}, "Kubernetes service is unavailable"},
      {"service host with an underscore",
       {},
       {{"KUBERNETES_SERVICE_HOST", "api_server"}},
       "Kubernetes service is unavailable"},
      {"service host unset", {}, {{"KUBERNETES_SERVICE_HOST", std::nullopt}}, "Kubernetes service is unavailable"},
  };
  for (const auto& c : cases) {
    PodFixture pod;
    // The plain port variable gets the real port, so the row with an empty
    // KUBERNETES_SERVICE_PORT_HTTPS can still reach the server. It also gives the rows with port
    // 0, 65536 or a name a good fallback, and they must fail all the same: a value that is set but
    // bad is not skipped.
    pod.env["KUBERNETES_SERVICE_PORT"] = std::to_string(pod.server.port());
    // Runs after the line above so that a row could replace the plain port as well.
    for (const auto& [name, value] : c.env) pod.env[name] = value;
    const auto result = refresh(pod, c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << errorText(result);
      continue;
    }
    EXPECT_EQ(errorText(result), kConfig + c.want) << c.name;
    EXPECT_TRUE(base::is(result.error(), configurationInvalid())) << c.name;
    // Nothing may reach the server for a refused configuration, not even the Secret read.
    EXPECT_TRUE(pod.sent().empty()) << c.name;
  }
}

TEST(AzureRefresh, WritesThePortBackInDecimalAndBracketsAnIPv6Host) {
  PodFixture pod;
  // Leading zeros must be read as the same decimal number: a port of 40123 is passed as "00040123"
  // and still has to reach the server.
  pod.env["KUBERNETES_SERVICE_PORT_HTTPS"] = "000" + std::to_string(pod.server.port());
  auto padded = refresh(pod);
  EXPECT_TRUE(padded) << errorText(padded);

  PodFixture v6;
  // A second server on the IPv6 loopback takes the part of the Kubernetes API alone. It shares the
  // pod's authority, so the cluster CA accepts it, and answers from the pod's replies through a
  // reference, which is why it is declared after v6 and destroyed before it. Azure and the
  // registry stay at pod.server, since the platform origins were fixed in the constructor.
  fakes::TlsServer api{v6.authority, [&v6](const fakes::RecordedRequest& r) { return v6.answer(r); }, "::1"};
  // Given without brackets, as a bare address; a URL needs the form [::1]:port, or the port could
  // not be told from the address.
  v6.env["KUBERNETES_SERVICE_HOST"] = "::1";
  v6.env["KUBERNETES_SERVICE_PORT_HTTPS"] = std::to_string(api.port());
  auto bracketed = refresh(v6);
  EXPECT_TRUE(bracketed) << errorText(bracketed);
  // Two, not four, because the token exchanges go to the other server. The size is asserted first
  // since the next line indexes the second entry.
  ASSERT_EQ(api.requests().size(), 2u);
  EXPECT_EQ(api.requests()[1].method, "PUT");
}

// The projected files: links, sizes and token contents.
TEST(AzureRefresh, ReadsTokensOnlyFromTheirProjectionsWithinBounds) {
  namespace fs = std::filesystem;
  // The request count tells where the run stopped: 0 means before anything was sent, 1 means after
  // the Secret read, and 4 means a full refresh. Here the wanted text is complete, prefix
  // included, because one row expects an error without it.
  struct Case {
    std::string name;
    std::function<void(PodFixture&)> change;
    std::string want;
    size_t requests;
  };
  // The counts show two separate checks of the federated token. A file that is missing, empty or
  // too long fails before any request, while contents that break the token rule are reported after
  // the Secret read. The service account token is needed for that read, so bad contents there give
  // 0 requests.
  const std::vector<Case> cases = {
      {"link inside the projection",
       [](PodFixture& p) {
         // The directory name starts with two dots but is not a parent step. The link resolves to
         // tokens/..2024_01/token, still below the root, so it must be accepted; a check that
         // looked for ".." as plain text would refuse it.
         fs::create_directories(p.tmp.join("tokens/..2024_01"));
         fs::rename(p.tokenPath, p.tmp.join("tokens/..2024_01/token"));
         fs::create_symlink("..2024_01/token", p.tokenPath);
       },
       "", 4},
      {"link out of the projection",
       [](PodFixture& p) {
         fs::rename(p.tokenPath, p.tmp.join("outside"));
         // The target is relative to the link's own directory, so it resolves to the file beside
         // tokens. The path as configured lies below the root, and the escape shows only once the
         // link is followed.
         fs::create_symlink("../outside", p.tokenPath);
       },
       kConfig + "Azure federated token path escapes its projection", 0},
      {"path is the root itself", [](PodFixture& p) { p.env["AZURE_FEDERATED_TOKEN_FILE"] = p.tmp.join("tokens"); },
       kConfig + "Azure federated token path is invalid", 0},
      {"path with a dot-dot",
       [](PodFixture& p) { p.env["AZURE_FEDERATED_TOKEN_FILE"] = p.tmp.join("tokens/../tokens/azure-identity-token"); },
       kConfig + "Azure federated token path is invalid", 0},
      {"root missing",
       [](PodFixture& p) {
         // This deletes the token along with its directory, yet the expected error names the root,
         // so the root has to be checked before the token.
         fs::remove_all(p.tmp.join("tokens"));
         p.platform.federatedTokenRoot = p.tmp.join("tokens");
       },
       kConfig + "Azure federated token root is unavailable", 0},
      {"token missing", [](PodFixture& p) { fs::remove(p.tokenPath); },
       kConfig + "Azure federated token is unavailable", 0},
      {"token empty", [](PodFixture& p) { testkit::writeFile(p.tokenPath, ""); },
       kConfig + "Azure federated token is unavailable", 0},
      {"token of 262145 bytes", [](PodFixture& p) { testkit::writeFile(p.tokenPath, std::string(262145, 'a')); },
       kConfig + "Azure federated token is unavailable", 0},
      {"token file of 262144 bytes",
       [](PodFixture& p) {
         // The token has 32 characters, so 262112 newlines fill the file to exactly 262144 bytes,
         // the largest size accepted. The limit therefore covers the raw file, and the token rule
         // applies to what is left after trimming.
         const std::string token = kFederatedToken;
         testkit::writeFile(p.tokenPath, token + std::string(262144 - token.size(), '\n'));
       },
       "", 4},
      {"token of 19 characters", [](PodFixture& p) { testkit::writeFile(p.tokenPath, std::string(19, 'a') + "\n"); },
       kConfig + "Azure federated token is invalid", 1},
      {"token with a space", [](PodFixture& p) { testkit::writeFile(p.tokenPath, "federated token abcdefghijklmnop"); },
       kConfig + "Azure federated token is invalid", 1},
      {"service account token missing", [](PodFixture& p) { fs::remove(p.tmp.join("sa/token")); },
       kConfig + "Kubernetes service account token is unavailable", 0},
      {"service account token of 16385 bytes",
       [](PodFixture& p) { testkit::writeFile(p.tmp.join("sa/token"), std::string(16385, 'a')); },
       kConfig + "Kubernetes service account token is unavailable", 0},
      {"service account token invalid", [](PodFixture& p) { testkit::writeFile(p.tmp.join("sa/token"), "short"); },
       kConfig + "Kubernetes service account token is invalid", 0},
      {"cluster authority missing", [](PodFixture& p) { p.platform.clusterCAPath = p.tmp.join("none.crt"); },
       kConfig + "Kubernetes CA is unavailable", 0},
      {"cluster authority without a certificate",
       [](PodFixture& p) {
         // The file can be read and has the PEM frame, but its content is no certificate. That
         // separates "is invalid" from the "is unavailable" of a missing file.
         testkit::writeFile(p.tmp.join("bad.crt"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
         p.platform.clusterCAPath = p.tmp.join("bad.crt");
       },
       kConfig + "Kubernetes CA is invalid", 0},
      {"cluster authority not trusting the server",
       [](PodFixture& p) {
         // Static, so the authority outlives this lambda: its CA path is read later, inside
         // refresh. The certificate itself is valid, so loading it succeeds and the failure comes
         // in the TLS handshake. Hence the step's own error without the configuration prefix, and
         // no recorded request.
         static const testkit::TestAuthority other({}, testkit::Naming::SubjectAltName, testkit::Signer::Stranger);
         p.platform.clusterCAPath = other.caPath();
       },
       "Kubernetes Secret read failed", 0},
  };
  for (const auto& c : cases) {
    PodFixture pod;
    // Must come before refresh, which applies pod.env and passes pod.platform as they stand at
    // that moment.
    c.change(pod);
    const auto result = refresh(pod);
    EXPECT_EQ(errorText(result), c.want) << c.name;
    EXPECT_EQ(pod.sent().size(), c.requests) << c.name;
  }
}

TEST(AzureRefresh, StopsBeforeAzureWhenTheSecretIsNotManaged) {
  // Builds a Secret with one deviation by swapping the first occurrence of a fragment in
  // kManagedSecret. The fragment has to be present there, so a change to that constant may call
  // for a change to the rows below.
  auto replace = [](std::string from, std::string to) {
    std::string body = kManagedSecret;
    const auto at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return body.replace(at, from.size(), to);
  };
  // Each fragment that is removed takes its trailing comma along, so the body stays valid JSON and
  // the refusal is due to the absent field. The last row alone is not JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opaque", replace(R"("type":"kubernetes.io/dockerconfigjson")", R"("type":"Opaque")")},
      {"no resource version", replace(R"("resourceVersion":"41",)", "")},
      {"another name label", replace(R"("talvendo-acr-session")", R"("other")")},
      {"no managed-by label", replace(R"("quarnel.com/managed-by":"environment-builder-acr",)", "")},
      {"another namespace", replace(R"("namespace":"builds")", R"("namespace":"other")")},
      {"another name", replace(R"("name":"pull")", R"("name":"pull2")")},
      {"another kind", replace(R"("kind":"Secret")", R"("kind":"ConfigMap")")},
      {"labels of the wrong type", replace(R"("team":"infra")", R"("team":1)")},
      {"not JSON", "<html>"},
  };
  for (const auto& [name, body] : cases) {
    PodFixture pod;
    // The status stays 200, so the body is the sole reason for the refusal.
    pod.secretRead = fakes::Reply::json(200, body);
    const auto result = refresh(pod);
    EXPECT_EQ(errorText(result), "kubernetes registry Secret is not managed by Talvendo") << name;
    // Asking for error() needs a failed result, hence the guard. A foreign Secret is a state of
    // the cluster and must not be classed as bad configuration.
    EXPECT_FALSE(!result && base::is(result.error(), configurationInvalid())) << name;
    // One GET and nothing more: the federated token is not sent out on behalf of a Secret that
    // cannot be updated.
    EXPECT_EQ(pod.sent(), std::vector<std::string>{"GET " + kSecretPath}) << name;
  }
}

// Each endpoint's failures, named by the step; the texts carry no token,
// URL or status.
TEST(AzureRefresh, ReportsEachExchangeFailureByItsLabel) {
  // The member pointer picks which of the fixture's four replies a run replaces, so one loop can
  // break each step in turn while the steps before it answer normally.
  struct Endpoint {
    std::string label;
    fakes::Reply PodFixture::*reply;
  };
  const std::vector<Endpoint> endpoints = {{"Kubernetes Secret read", &PodFixture::secretRead},
                                           {"Azure workload identity exchange", &PodFixture::azure},
                                           {"ACR token exchange", &PodFixture::acr},
                                           {"Kubernetes Secret update", &PodFixture::secretUpdate}};
  // Takes the reply by value and keeps its status, changing the body and the transfer form. A
  // chunked answer gives no total length in advance, so that row can be caught only by counting
  // while reading.
  auto withBody = [](fakes::Reply reply, size_t size, bool chunked = false) {
    reply.body = std::string(size, ' ');
    reply.chunked = chunked;
    return reply;
  };
  // The bodies of 1048577 bytes are one over the bound and show the order of judgement. A redirect
  // fails as such even with an overlong body, while an overlong 500 is called invalid and not
  // rejected, so size is looked at before an ordinary status. A 409 on the update, Kubernetes'
  // sign of a version conflict, gets the same text as a 403.
  const std::vector<std::pair<fakes::Reply, std::string>> failures = {
      {fakes::Reply::redirect(307, "https://127.0.0.1:1/elsewhere"), " failed"},
      {withBody(fakes::Reply::redirect(302, "https://127.0.0.1:1/elsewhere"), 1048577), " failed"},
      {fakes::Reply::json(500, std::string(1048577, ' ')), " response is invalid"},
      {fakes::Reply::json(200, std::string(1048577, ' ')), " response is invalid"},
      {withBody(fakes::Reply::json(200, ""), 1048577, true), " response is invalid"},
      {fakes::Reply::json(403, "{}"), " was rejected"},
      {fakes::Reply::json(409, "{}"), " was rejected"},
  };
  for (const auto& endpoint : endpoints) {
    for (const auto& [reply, suffix] : failures) {
      PodFixture pod;
      // The dot binds tighter than the member-pointer operator, so this reads as
      // pod.*(endpoint.reply). A fresh pod per pair keeps one broken reply from leaking into the
      // next run.
      pod.*endpoint.reply = reply;
      const auto result = refresh(pod);
      EXPECT_EQ(errorText(result), endpoint.label + suffix) << reply.status;
      EXPECT_FALSE(!result && base::is(result.error(), configurationInvalid())) << endpoint.label;
    }
  }
}

// Answers of exactly the bound are read whole, from every endpoint.
TEST(AzureRefresh, ReadsAnswersOfExactlyTheBound) {
  // White space after a JSON value is allowed, so the padding changes the size and not the
  // meaning: "{}" gains 1048574 spaces. A body must start out shorter than the bound, since the
  // subtraction is unsigned.
  auto padded = [](const fakes::Reply& reply) {
    fakes::Reply out = reply;
    out.body += std::string(1048576 - out.body.size(), ' ');
    return out;
  };
  PodFixture pod;
  pod.secretRead = padded(pod.secretRead);
  pod.azure = padded(pod.azure);
  pod.acr = padded(pod.acr);
  pod.secretUpdate = padded(pod.secretUpdate);
  const auto result = refresh(pod);
  EXPECT_TRUE(result) << errorText(result);
  EXPECT_EQ(pod.sent().size(), 4u);
}

TEST(AzureRefresh, RefusesTokenAnswersThatBreakTheTokenRule) {
  // These replies arrive with status 200 and are refused for their content, so the text speaks of
  // the response and differs from the labels of the exchange step. Both a token that is missing or
  // of the wrong type and one that is too short, here a to s with 19 letters, count as invalid.
  const std::vector<std::tuple<std::string, fakes::Reply PodFixture::*, std::string, std::string>> cases = {
      {"access token of 19", &PodFixture::azure, R"({"access_token":"abcdefghijklmnopqrs"})",
       "azure workload identity response is invalid"},
      {"no access token", &PodFixture::azure, R"({"token_type":"Bearer"})",
       "azure workload identity response is invalid"},
      {"access token a number", &PodFixture::azure, R"({"access_token":12})",
       "azure workload identity response is invalid"},
      {"refresh token with a space", &PodFixture::acr, R"({"refresh_token":"acr refresh token 0123456789"})",
       "ACR token response is invalid"},
      {"not JSON", &PodFixture::acr, "refresh", "ACR token response is invalid"},
  };
  for (const auto& [name, member, body, want] : cases) {
    PodFixture pod;
    pod.*member = fakes::Reply::json(200, body);
    const auto result = refresh(pod);
    EXPECT_EQ(errorText(result), want) << name;
    // rfind with position 0 is a prefix test. The last request must be the POST whose answer was
    // refused; a PUT after it would mean that an unusable token had been stored in the Secret.
    EXPECT_EQ(pod.sent().back().rfind("POST ", 0), 0u) << name << ": the Secret is not written";
  }
}

}  // namespace
}  // namespace registrysession::test
