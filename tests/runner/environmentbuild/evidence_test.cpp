/*
 * Drives the evidence transport through a whole upload against two fake servers: core_ answers the
 * session and completion POSTs, and storage_ takes the document over TLS. SetUp scripts a working
 * exchange, each test changes what it needs through the script helpers, and upload() runs the
 * transport and folds the result into one string, empty on success. A script has to be in place
 * before upload() is called, and expiry times count from the moment they are scripted. The last
 * test covers what create() refuses, with no server involved.
 */
#include "runner/environmentbuild/evidence.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/timefmt.h"
#include "fakes/http_server.h"
#include "fakes/tls_storage.h"
#include "runner/environmentbuild/builder_fixture.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild {
namespace {

// The exact bytes matter: both request bodies and the scripted confirmation carry this text's
// length and digest, so an edit here needs a new kDocumentDigest too.
constexpr std::string_view kDocument = R"({"schema":"runner-environment-build-evidence-v1"})";
// SHA-256 of kDocument, computed apart from this code.
constexpr std::string_view kDocumentDigest = "9b755ade785b7e2d07f5ea7eec4b0e82e6cc4da6b761294e1abff062c6cd0fbc";

// Members are public because the table's lambdas take an EvidenceUpload&. From the class TEST_F
// derives, protected members could not be reached through a reference to the base.
class EvidenceUpload : public ::testing::Test {
 public:
  // RefusalsAreNamed calls this again before each row, so whatever a row may alter has to be set
  // here: new storage drops a changed status, and the build and the core's answers return to the
  // working ones.
  void SetUp() override {
    storage_ = std::make_unique<fakes::TlsStorage>();
    build_ = testing::nodeBuild();
    build_.status = "publishing";
    scriptSession(storage_->url("/evidence/object-1?sig=abc"), 300, R"({"Content-Type":"application/json"})");
    scriptConfirmation(R"("verified":true)");
    core_.on("POST", base(), fakes::Reply::json(200, "{}"));
  }

  std::string base() const { return "/api/app/runners/environment-builds/build-1"; }

  // The arguments go into the JSON unescaped, and headers is a whole JSON object, not a list of
  // names. The expiry is worked out at this call, so 300 means five minutes from now.
  void scriptSession(const std::string& url, int expiresIn, const std::string& headers, std::string method = "PUT") {
    fakes::Reply reply = fakes::Reply::json(
        200, R"({"environment_build_uuid":"build-1","storage_object_uuid":"object-1","upload_url":")" + url +
                 R"(","method":")" + method + R"(","required_headers":)" + headers + R"(,"expires_at":")" +
                 base::formatRFC3339(base::now() + std::chrono::seconds(expiresIn)) + R"("})");
    // Mixed case among other directives: a successful upload shows that no-store is found inside a
    // list and without regard to case.
    reply.headers.push_back({"Cache-Control", "private, No-Store, max-age=0"});
    core_.on("POST", base() + "/evidence-upload", reply);
  }

  // The first argument is a piece of JSON, key included, so a row can flip the value or append
  // another field after it, as the undeclared field row does.
  void scriptConfirmation(const std::string& verified, const std::string& cacheControl = "no-store") {
    fakes::Reply reply =
        fakes::Reply::json(200, R"({"environment_build_uuid":"build-1","storage_object_uuid":"object-1","sha256":")" +
                                    std::string(kDocumentDigest) + R"(","size_bytes":)" +
                                    std::to_string(kDocument.size()) + "," + verified + "}");
    reply.headers.push_back({"Cache-Control", cacheControl});
    core_.on("POST", base() + "/evidence-upload-complete", reply);
  }

  std::string upload(const std::string& coreURLSuffix = "") {
    // The storage certificate is trusted through this variable. The guard has to outlive both
    // create() and the upload, or the TLS handshake with storage_ could fail and hide the result
    // under test.
    testkit::ScopedEnv trust("SSL_CERT_FILE", storage_->caPath());
    auto transport = MUST(CoreAPIEnvironmentEvidenceTransport::create(core_.url() + coreURLSuffix,
                                                                      auth::NewStaticTokenSource("api-token-1")));
    // An error comes back as its text, so a test compares one string for either outcome. The
    // fields of a successful result are checked here, for each caller.
    auto result = transport->UploadEnvironmentEvidence(testkit::ctx(), build_, std::string(kDocument));
    if (!result) return result.error().text();
    EXPECT_EQ(result->StorageObjectUUID, "object-1");
    EXPECT_EQ(result->SHA256, kDocumentDigest);
    EXPECT_EQ(result->SizeBytes, static_cast<int64_t>(kDocument.size()));
    return "";
  }

  testkit::TempDir dir_;
  fakes::HttpServer core_;
  std::unique_ptr<fakes::TlsStorage> storage_;
  runnerprotocol::EnvironmentBuild build_;
};

TEST_F(EvidenceUpload, SessionPutAndConfirmation) {
  ASSERT_EQ(upload(), "");
  const auto requests = core_.requests();
  // One request opens the session and one confirms it. The PUT between them goes to storage_ and
  // is counted there.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"lease_uuid":"lease-1","evidence_sha256":")" + std::string(kDocumentDigest) +
                                  R"(","size_bytes":)" + std::to_string(kDocument.size()) + "}");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer api-token-1");
  EXPECT_EQ(requests[0].header("User-Agent"), "quarnel-sabrel/environment-builder-v1");
  // The confirmation repeats the lease, digest and size of the first request and adds the object's
  // identifier, which the client learns from the session answer.
  EXPECT_EQ(requests[1].body, R"({"lease_uuid":"lease-1","evidence_sha256":")" + std::string(kDocumentDigest) +
                                  R"(","size_bytes":)" + std::to_string(kDocument.size()) +
                                  R"(,"storage_object_uuid":"object-1"})");
  const auto stored = storage_->objects();
  ASSERT_EQ(stored.size(), 1u);
  // The query string has to arrive unchanged, because a signed URL carries its permission there.
  EXPECT_EQ(stored[0].target, "/evidence/object-1?sig=abc");
  EXPECT_EQ(stored[0].body, kDocument);
  for (const auto& [name, value] : stored[0].headers) {
    EXPECT_NE(name, "Authorization") << "the API token never reaches storage";
  }
}

// Operators may configure the core API URL with its "/api" segment; the
// request paths already begin with it.
TEST_F(EvidenceUpload, ACoreURLEndingInApiIsNotDoubled) {
  // The trailing slash is part of the case: joining blindly would give a path starting
  // "/api//api/app" instead of "/api/app".
  ASSERT_EQ(upload("/api/"), "");
  const auto requests = core_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/app/runners/environment-builds/build-1/evidence-upload");
  EXPECT_EQ(requests[1].path, "/api/app/runners/environment-builds/build-1/evidence-upload-complete");
}

// Each row spoils one part of a working exchange and gives the exact error text. An empty want
// means success, as with storage status 204, while 202 is refused. The 503 row sends a 2 MiB body
// and is still reported by its status, so the size limit does not mask a rejection.
TEST_F(EvidenceUpload, RefusalsAreNamed) {
  struct Case {
    std::string name;
    std::function<void(EvidenceUpload&)> change;
    std::string want;
  };
  const std::string badSession = "environment evidence upload session is invalid";
  const std::vector<Case> cases = {
      {"preparing build", [](auto& t) { t.build_.status = "preparing"; },
       "environment evidence upload contract is invalid"},
      {"expires in 9 s", [](auto& t) { t.scriptSession(t.storage_->url("/o"), 9, R"({"Content-Type":"application/json"})"); },
       badSession},
      // The answer's time has whole seconds, so 961 s could read as 960 s by
      // the time it is checked.
      {"expires in 962 s",
       [](auto& t) { t.scriptSession(t.storage_->url("/o"), 962, R"({"Content-Type":"application/json"})"); },
       badSession},
      {"extra header",
       [](auto& t) {
         // A required header beyond Content-Type makes the whole session invalid; it is neither
         // sent on nor dropped in silence.
         t.scriptSession(t.storage_->url("/o"), 300, R"({"Content-Type":"application/json","x-ms-blob-type":"B"})");
       },
       badSession},
      {"method POST",
       [](auto& t) { t.scriptSession(t.storage_->url("/o"), 300, R"({"Content-Type":"application/json"})", "POST"); },
       badSession},
      {"plain http upload",
       [](auto& t) { t.scriptSession(t.core_.url("/o"), 300, R"({"Content-Type":"application/json"})"); }, badSession},
      {"storage 202", [](auto& t) { t.storage_->setStatus(202); }, "environment evidence upload failed with status 202"},
      {"storage 204", [](auto& t) { t.storage_->setStatus(204); }, ""},
      {"not verified", [](auto& t) { t.scriptConfirmation(R"("verified":false)"); },
       "environment evidence confirmation is invalid"},
      {"private only", [](auto& t) { t.scriptConfirmation(R"("verified":true)", "private"); },
       "environment evidence API response is not marked no-store"},
      {"undeclared field", [](auto& t) { t.scriptConfirmation(R"("verified":true,"extra":1)"); },
       "environment evidence API response is invalid"},
      {"expiry that is no time",
       [](auto& t) {
         // Written out by hand because scriptSession formats a real time. An expiry that cannot be
         // parsed is an invalid response, whereas one that parses but is out of range is an
         // invalid session.
         fakes::Reply reply = fakes::Reply::json(
             200, R"({"environment_build_uuid":"build-1","storage_object_uuid":"object-1","upload_url":")" +
                      t.storage_->url("/o") +
                      R"(","method":"PUT","required_headers":{"Content-Type":"application/json"},"expires_at":"soon"})");
         // Marked no-store so that a missing mark cannot be what gets this answer refused.
         reply.headers.push_back({"Cache-Control", "no-store"});
         t.core_.on("POST", t.base() + "/evidence-upload", reply);
       },
       "environment evidence API response is invalid"},
      {"rejection with a long body",
       [](auto& t) { t.core_.on("POST", t.base() + "/evidence-upload", fakes::Reply::json(503, std::string(2 << 20, 'x'))); },
       "environment evidence API rejected the request with status 503"},
      {"answer one byte over 1 MiB",
       [](auto& t) {
         // 1048576 + 1 = 1048577 bytes, the smallest body above the limit.
         fakes::Reply reply = fakes::Reply::json(200, std::string((1 << 20) + 1, ' '));
         reply.headers.push_back({"Cache-Control", "no-store"});
         t.core_.on("POST", t.base() + "/evidence-upload", reply);
       },
       "environment evidence API response is invalid"},
      {"redirect not followed",
       [](auto& t) { t.core_.on("POST", t.base() + "/evidence-upload", fakes::Reply::redirect(302, "/elsewhere")); },
       "environment evidence API rejected the request with status 302"},
  };
  for (const auto& c : cases) {
    // The order matters: SetUp restores the working script, then the row changes it. The other way
    // round would wipe out the change.
    SetUp();
    c.change(*this);
    EXPECT_EQ(upload(), c.want) << c.name;
  }
}

// These refusals come from create() itself, so a badly configured transport is never handed out.
TEST(EvidenceTransport, ConstructionChecks) {
  const auto tokens = auth::NewStaticTokenSource("api-token-1");
  // The host and path look usable, but there is no scheme.
  EXPECT_EQ(testkit::errorText(CoreAPIEnvironmentEvidenceTransport::create("core.example/api", tokens)),
            "environment evidence core API URL is invalid");
  // This URL is well formed, which leaves the missing token source as the reason for refusal.
  EXPECT_EQ(testkit::errorText(CoreAPIEnvironmentEvidenceTransport::create("https://api.example.com/", nullptr)),
            "environment evidence API token source is required");
  // A source whose token is blank gets a different message from a null one: "unavailable" rather
  // than "required".
  EXPECT_EQ(testkit::errorText(
                CoreAPIEnvironmentEvidenceTransport::create("https://api.example.com", auth::NewStaticTokenSource(" "))),
            "environment evidence API token source is unavailable");
}

}  // namespace
}  // namespace runner::environmentbuild
