/*
 * Runs the sandbox transport against two local fakes: an HTTP server acting as the platform API
 * and an object store holding the bytes. A download or upload first asks the API for a session
 * with short-lived URLs, then exchanges bytes with the store, and the tests check both the
 * returned error text and the requests each fake recorded. Answers must be scripted before the
 * transport call that consumes them. Time comes from a manual clock, so the expiry limits can be
 * tested to the second. Upload sequence numbers and a pending approval live in the per-execution
 * client, so tests that depend on that state reuse one client.
 */
#include "runner/sandbox/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "fakes/object_store.h"
#include "fakes/sandbox_api.h"
#include "testkit/manual_clock.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace runner::sandbox {
namespace {

using fakes::sandboxExecutionPath;
using fakes::sandboxReply;

// Equals 2027-01-15T08:00:00Z. The literal expiry times in the tests are offsets from this
// instant, so moving it means recalculating every one of them.
const base::SystemTime kNow = base::SystemTime(std::chrono::seconds(1800000000));
constexpr const char* kExpiry = "2027-01-15T08:05:00Z";  // kNow + 300 s

// The three ids travel differently: exec-1 becomes part of the request path, while inst-1 and wt-1
// are sent in the JSON body of a POST or in the query of a GET.
const SandboxExecutionRef kRef{"exec-1", "inst-1", "wt-1"};

// Each test, and each row of the tables that talk to a server, builds a fresh harness, so scripted
// answers and recorded requests do not leak from one case to the next. Members are built in
// declaration order and destroyed in reverse, so the transport goes away before the servers it
// talks to.
struct TransportHarness {
  testkit::TempDir dir;
  fakes::HttpServer api;
  fakes::ObjectStore store;
  // Must stay below store, whose CA file it reads during initialisation. The variable is what
  // makes the store's https certificate verifiable.
  testkit::ScopedEnv trust{"SSL_CERT_FILE", store.caFile()};
  std::shared_ptr<CoreAPISandboxTransport> transport;
  TransportHarness() {
    // Created in the constructor body, after the CA variable is set. The 1 ms approval poll keeps
    // tests that read a pending status several times fast.
    transport = MUST(
        CoreAPISandboxTransport::create(api.url("/api/"), auth::NewStaticTokenSource("api-token"),
                                        SandboxTransportOptions{.Time = std::make_shared<testkit::ManualClock>(kNow),
                                                                .ApprovalPoll = std::chrono::milliseconds(1)}));
  }
};

// Gets the digest from the external sha256sum tool, so the expected value does not come from the
// code under test. It leaves a file named digest-input in the directory, a name tests must not
// reuse for their own files.
std::string sha256Hex(const std::string& bytes, const testkit::TempDir& dir) {
  testkit::writeFile(dir.join("digest-input"), bytes);
  base::ProcessOptions options;
  options.argv = {"sha256sum", dir.join("digest-input")};
  // The tool prints the digest first and the file name after it; a SHA-256 digest is 32 bytes,
  // hence 64 hex characters.
  return MUST(base::runProcess(testkit::ctx(), options)).stdoutData.substr(0, 64);
}

// Builds the API's answer to a download request for obj-1. Callers vary the size, URL or expiry to
// break one property at a time.
std::string downloadSession(const TransportHarness&, const std::string& sha, int64_t size, const std::string& url,
                            const std::string& expiry = kExpiry) {
  // %q stands without quotes around it in the JSON, so the formatter has to supply them; %d leaves
  // the size a bare number.
  return base::sprintf(
      R"({"storage_object_uuid":"obj-1","sha256":%q,"size_bytes":%d,"download_url":%q,"expires_at":%q})", sha, size,
      url, expiry);
}

// The success path, checked from both sides: the file that results, then the one API request and
// the one storage request. The size 13 used throughout is the length of "archive bytes" (7 + 1 +
// 5).
TEST(SandboxTransport, DownloadsTheFrozenSourceIntoAPrivateFile) {
  TransportHarness h;
  std::string archive = "archive bytes";
  std::string sha = sha256Hex(archive, h.dir);
  h.store.put("/src", archive);
  h.api.on("POST", sandboxExecutionPath("exec-1", "source-download"),
           sandboxReply(downloadSession(h, sha, 13, h.store.url("/src?sig=abc"))));
  // This path must not exist yet, because the transport refuses a destination that is already
  // there.
  std::string dest = h.dir.join("upload.zip");
  auto done = h.transport->DownloadSource(testkit::ctx(), kRef, {"obj-1", sha, 13}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(testkit::readFile(dest), archive);
  // Owner read and write only; no access for group or others.
  EXPECT_EQ(testkit::fileMode(dest), 0600);

  auto calls = h.api.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"runner_instance_uuid":"inst-1","worktree_uuid":"wt-1"})");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer api-token");
  EXPECT_EQ(calls[0].header("Accept"), "application/json");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("User-Agent"), "quarnel-sabrel/sandbox-broker-v1");
  auto fetched = h.store.requests();
  ASSERT_EQ(fetched.size(), 1u);
  // The storage URL carries its own signature in the query. The API token must not be sent along
  // to the storage host.
  EXPECT_FALSE(fetched[0].hasHeader("Authorization"));
}

// Each row changes one thing about the frozen source, the session or the stored bytes. The
// messages show the order of the checks: contract before any request, then session, then status
// and declared length, and the digest after the body is read.
TEST(SandboxTransport, RefusesADownloadThatDoesNotMatchWhatWasFrozen) {
  std::string archive = "archive bytes";
  struct Case {
    std::string name;
    // "UPPER" is a marker too: the loop replaces it with the real digest in capitals, so that the
    // letter case is what gets the row refused.
    runnerprotocol::SandboxSource source;  // sha filled below when empty
    // A function rather than a string, because the URLs in the session are known only once that
    // row's harness has started its servers.
    std::function<std::string(TransportHarness&, const std::string& sha)> session;
    std::function<void(TransportHarness&)> store;
    // Empty means the download must succeed and leave the file in place.
    std::string want;
    // False for rows refused on the caller's own arguments, where the API must not be contacted at
    // all.
    bool requested = true;
  };
  auto good = [&](TransportHarness& h, const std::string& sha) { return downloadSession(h, sha, 13, h.store.url("/src")); };
  auto stored = [&](TransportHarness& h) { h.store.put("/src", archive); };
  std::vector<Case> cases = {
      {"size zero", {"obj-1", "", 0}, good, stored, "sandbox source download contract is invalid", false},
      {"size over 512 MiB",
       {"obj-1", "", 536870913},
       good,
       stored,
       "sandbox source download contract is invalid",
       false},
      {"upper-case digest", {"obj-1", "UPPER", 13}, good, stored, "sandbox source download contract is invalid", false},
      {"other object",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) {
         // Written out here because downloadSession always names obj-1, and this row needs an
         // otherwise valid session for a different object.
         return base::sprintf(
             R"({"storage_object_uuid":"obj-2","sha256":%q,"size_bytes":13,"download_url":%q,"expires_at":%q})", sha,
             h.store.url("/src"), kExpiry);
       },
       stored,
       "sandbox source download session is invalid"},
      {"other size",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) { return downloadSession(h, sha, 14, h.store.url("/src")); },
       stored,
       "sandbox source download session is invalid"},
      {"plain http",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) { return downloadSession(h, sha, 13, h.api.url("/src")); },
       stored,
       "sandbox source download session is invalid"},
      {"user information",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) { return downloadSession(h, sha, 13, "https://u:p@127.0.0.1:1/src"); },
       stored,
       "sandbox source download session is invalid"},
      {"expiry 361 s ahead",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) {
         // 08:06:01 is 361 s after kNow, one second past the longest lifetime accepted.
         return downloadSession(h, sha, 13, h.store.url("/src"), "2027-01-15T08:06:01Z");
       },
       stored,
       "sandbox source download session is invalid"},
      {"expiry now",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) {
         // Equal to kNow, so zero seconds remain; an expiry has to lie strictly in the future.
         return downloadSession(h, sha, 13, h.store.url("/src"), "2027-01-15T08:00:00Z");
       },
       stored,
       "sandbox source download session is invalid"},
      {"expiry exactly 360 s ahead, in the HTTP date form",
       {"obj-1", "", 13},
       [&](TransportHarness& h, const std::string& sha) {
         // 08:06:00 is exactly 360 s after kNow, so the upper limit is inclusive. The row also
         // shows that a date in HTTP form is parsed as well as the ISO form.
         return downloadSession(h, sha, 13, h.store.url("/src"), "Fri, 15 Jan 2027 08:06:00 GMT");
       },
       stored,
       ""},
      {"missing object", {"obj-1", "", 13}, good, [](TransportHarness&) {}, "sandbox source download failed with status 404"},
      {"one byte more, no length",
       {"obj-1", "", 13},
       good,
       [&](TransportHarness& h) {
         // The false leaves out the declared length, so 14 bytes arrive where 13 were frozen and
         // the excess can be noticed only while reading. That is why the error is about the digest
         // and not the size.
         h.store.answer("/src", {200, archive + "!", false});
       },
       "sandbox source download does not match the frozen digest"},
      {"declared length differs",
       {"obj-1", "", 13},
       good,
       [&](TransportHarness& h) {
         // Same 14 bytes as the row above, now with a declared length. 14 against 13 is refused
         // with the size message, before the digest comes into play.
         h.store.answer("/src", {200, archive + "!"});
       },
       "sandbox source download size does not match the frozen size"},
      {"declared length differs on a long body",
       {"obj-1", "", 13},
       good,
       [&](TransportHarness& h) {
         // 13 + 300000 bytes with a declared length. A large unread body must not turn the size
         // error into a connection error.
         h.store.answer("/src", {200, archive + std::string(300000, '!')});
       },
       "sandbox source download size does not match the frozen size"},
      {"long error page",
       {"obj-1", "", 13},
       good,
       [&](TransportHarness& h) {
         // The status has to be reported even though the error page is long and is of no use to
         // the caller.
         h.store.answer("/src", {403, std::string(300000, 'x')});
       },
       "sandbox source download failed with status 403"},
      {"long body, no length",
       {"obj-1", "", 13},
       good,
       [&](TransportHarness& h) {
         // 300013 bytes without a declared length: the error must be the same as for a single
         // extra byte.
         h.store.answer("/src", {200, archive + std::string(300000, '!'), false});
       },
       "sandbox source download does not match the frozen digest"},
      {"other bytes",
       {"obj-1", "", 13},
       good,
       [&](TransportHarness& h) { h.store.put("/src", "ARCHIVE BYTES"); },
       "sandbox source download does not match the frozen digest"},
  };
  // Taken by non-const reference because the digest is filled into the row itself.
  for (auto& c : cases) {
    TransportHarness h;
    std::string sha = sha256Hex(archive, h.dir);
    if (c.source.sha256.empty()) c.source.sha256 = sha;
    if (c.source.sha256 == "UPPER") {
      c.source.sha256 = sha;
      for (auto& ch : c.source.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The session always carries the lower-case digest, even in the row whose source has it in
    // capitals.
    h.api.on("POST", sandboxExecutionPath("exec-1", "source-download"), sandboxReply(c.session(h, sha)));
    c.store(h);
    std::string dest = h.dir.join("upload.zip");
    auto done = h.transport->DownloadSource(testkit::ctx(), kRef, c.source, dest);
    EXPECT_EQ(done ? "" : done.error().text(), c.want) << c.name;
    // The file exists exactly when success is expected, so a failure partway through the body must
    // also remove what was written.
    EXPECT_EQ(std::filesystem::exists(dest), c.want.empty()) << c.name;
    // One session request per download, and no retry after a refused session or a failed fetch.
    EXPECT_EQ(h.api.requestCount(), c.requested ? 1u : 0u) << c.name;
  }
}

// Covers bodies too large to arrive in a single read, first with the right content and then with
// too much of it.
TEST(SandboxTransport, StreamsALargeSourceInManyChunks) {
  TransportHarness h;
  std::string archive;
  // Counting up gives "0,1,2,..." until 3,000,000 bytes are reached. The text does not repeat in
  // blocks, so chunks written in the wrong order would change the result, which a constant fill
  // would hide.
  for (int i = 0; archive.size() < 3000000; ++i) archive += std::to_string(i) + ",";
  std::string sha = sha256Hex(archive, h.dir);
  auto size = static_cast<int64_t>(archive.size());
  h.store.put("/big", archive);
  h.api.on("POST", sandboxExecutionPath("exec-1", "source-download"),
           sandboxReply(downloadSession(h, sha, size, h.store.url("/big"))));
  std::string dest = h.dir.join("upload.zip");
  auto done = h.transport->DownloadSource(testkit::ctx(), kRef, {"obj-1", sha, size}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(testkit::readFile(dest), archive);

  // Twice the frozen size is cut off early and leaves nothing behind.
  h.store.answer("/big", {200, archive + archive, false});
  // A second path is needed because the first file now exists and would be refused for that reason
  // instead.
  std::string second = h.dir.join("second.zip");
  auto oversized = h.transport->DownloadSource(testkit::ctx(), kRef, {"obj-1", sha, size}, second);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().text(), "sandbox source download does not match the frozen digest");
  EXPECT_FALSE(std::filesystem::exists(second));
}

// Size, digest and session are all valid here, so the file already present is the one obstacle.
// Its content must survive both the attempt and the cleanup that follows a failure.
TEST(SandboxTransport, NeverTouchesAnExistingDestination) {
  TransportHarness h;
  std::string sha = sha256Hex("archive bytes", h.dir);
  h.store.put("/src", "archive bytes");
  h.api.on("POST", sandboxExecutionPath("exec-1", "source-download"),
           sandboxReply(downloadSession(h, sha, 13, h.store.url("/src"))));
  std::string dest = h.dir.join("upload.zip");
  testkit::writeFile(dest, "mine");
  auto done = h.transport->DownloadSource(testkit::ctx(), kRef, {"obj-1", sha, 13}, dest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "sandbox source destination is unavailable");
  EXPECT_EQ(testkit::readFile(dest), "mine");
}

// Drives call() directly with a GET and a small decoder. A row passes only with status 200, a
// no-store marking, a body within the size limit, a single JSON value and a decoder that accepts
// it.
TEST(SandboxTransport, ChecksEveryAPIAnswerBeforeUsingIt) {
  const std::string path = sandboxExecutionPath("exec-1", "package-approvals/ap-1");
  const std::string valid = R"({"approval_uuid":"ap-1","status":"approved"})";
  // An empty value means the header is absent altogether, not present with empty content.
  auto withCacheControl = [](std::string body, std::string value) {
    fakes::Reply r = fakes::Reply::json(200, std::move(body));
    if (!value.empty()) r.headers.emplace_back("Cache-Control", value);
    return r;
  };
  struct Case {
    std::string name;
    fakes::Reply reply;
    std::string want;
  };
  // Pads with spaces to exactly 65536 bytes. White space after a JSON value is legal, so the
  // padding does not count as trailing data, and one more space in the next row exceeds the limit
  // by a single byte.
  std::string exact = valid + std::string(65536 - valid.size(), ' ');
  std::vector<Case> cases = {
      {"ok", sandboxReply(valid), ""},
      {"201", sandboxReply(valid, 201), "sandbox API rejected the request with status 201"},
      {"204", sandboxReply("", 204), "sandbox API rejected the request with status 204"},
      {"302 is not followed", fakes::Reply::redirect(302, "/elsewhere"),
       "sandbox API rejected the request with status 302"},
      {"no cache control", withCacheControl(valid, ""), "sandbox API response is not marked no-store"},
      {"no-cache only", withCacheControl(valid, "no-cache"), "sandbox API response is not marked no-store"},
      {"capitals among others", withCacheControl(valid, "private, NO-STORE, max-age=0"), ""},
      {"exactly 65536 bytes", sandboxReply(exact), ""},
      {"65537 bytes", sandboxReply(exact + " "), "sandbox API response is invalid"},
      {"undeclared key", sandboxReply(R"({"status":"approved","extra":1})"), "sandbox API response is invalid"},
      {"not JSON", sandboxReply("<html>"), "sandbox API response is invalid"},
      {"bad expiry", sandboxReply(R"({"status":"approved","expires_at":42})"), "sandbox API response is invalid"},
      {"two objects", sandboxReply(valid + valid), "sandbox API response has trailing data"},
      {"both 409 markers", sandboxReply("SANDBOX_PACKAGE_DIGEST_MISMATCH SANDBOX_PACKAGE_NEEDS_APPROVAL", 409),
       "sandbox package needs the requester's approval"},
      {"409 digest", sandboxReply(R"({"code":"SANDBOX_PACKAGE_DIGEST_MISMATCH"})", 409),
       "the platform refused the sandbox package: digest mismatch"},
      {"other 409", sandboxReply("{}", 409), "sandbox API rejected the request with status 409"},
      {"refusal with a long error page", sandboxReply(std::string(200000, 'x'), 500),
       "sandbox API rejected the request with status 500"},
      {"409 marker ahead of a long body", sandboxReply("SANDBOX_PACKAGE_NEEDS_APPROVAL" + std::string(200000, ' '), 409),
       "sandbox package needs the requester's approval"},
  };
  for (const auto& c : cases) {
    TransportHarness h;
    h.api.on("GET", path, c.reply);
    std::string status;
    // The decoder's own messages, "undeclared" and "time", never reach the caller: call() reports
    // any decoder failure as an invalid response.
    auto done = h.transport->call(testkit::ctx(), "GET", "package-approvals/ap-1", {}, kRef,
                                  [&](const base::json::Value& v) -> base::Result<> {
                                    if (v.contains("extra") || !v.contains("status")) return base::fail("undeclared");
                                    if (v.contains("expires_at") && !v["expires_at"].is_string())
                                      return base::fail("time");
                                    return {};
                                  });
    EXPECT_EQ(done ? "" : done.error().text(), c.want) << c.name;
    // With both markers in the body the approval wins, although the digest marker comes first. The
    // error is also compared by identity, so code can recognise it without relying on the message.
    if (c.name == "both 409 markers") {
      EXPECT_TRUE(base::is(done.error(), errSandboxApprovalNeeded()));
    }
    auto calls = h.api.requests();
    // Exactly one request also proves that the redirect was not followed and that the 500 was not
    // retried.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    // A GET has no body, so the instance and worktree ids have to go into the query.
    EXPECT_EQ(calls[0].query, "runner_instance_uuid=inst-1&worktree_uuid=wt-1") << c.name;
    EXPECT_EQ(calls[0].body, "") << c.name;
  }
  TransportHarness h;
  // The slash in "exec/1" would add a segment to the request path, so the id is refused before
  // anything is sent.
  auto invalid = h.transport->call(testkit::ctx(), "GET", "x", {}, {"exec/1", "inst-1", "wt-1"},
                                   [](const base::json::Value&) -> base::Result<> { return {}; });
  EXPECT_EQ(invalid.error().text(), "sandbox API request is invalid");
  EXPECT_EQ(h.api.requestCount(), 0u);
}

// Checks the header map on its own, without a server. Names are compared without regard to case
// and come out in canonical form, such as X-Amz-Acl for x-amz-acl.
TEST(SandboxTransport, BuildsUploadHeadersFromTheSessionsRequirements) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Headers required;
    std::string want;  // "k=v;..." or the error
  };
  // A std::map iterates in key order, so the joined text is the same on each run and can be
  // compared as one string.
  auto show = [](const base::Result<Headers>& r) {
    if (!r) return r.error().text();
    std::string out;
    for (const auto& [k, v] : *r) out += k + "=" + v + ";";
    return out;
  };
  Headers nine;
  // Nine distinct keys, x-amz-meta-0 to x-amz-meta-8, with a plain value, so the number of headers
  // is the point of the row.
  for (int i = 0; i < 9; ++i) nine["x-amz-meta-" + std::to_string(i)] = "v";
  // With no requirements the defaults are a content type and the blob type. The blob type is not
  // added once the session names headers of its own, and a required content type replaces the
  // default. A line break in a value would end the header early and start another one.
  std::vector<Case> cases = {
      {"none", {}, "Content-Type=application/octet-stream;X-Ms-Blob-Type=BlockBlob;"},
      {"lone amazon header", {{"x-amz-acl", "private"}}, "Content-Type=application/octet-stream;X-Amz-Acl=private;"},
      {"own content type",
       {{"content-TYPE", "application/zip"}, {"x-goog-meta-a", "1"}},
       "Content-Type=application/zip;X-Goog-Meta-A=1;"},
      {"nine", nine, "sandbox upload headers are invalid"},
      {"empty value", {{"x-ms-blob-type", ""}}, "sandbox upload headers are invalid"},
      {"line break", {{"x-ms-blob-type", "a\r\nb"}}, "sandbox upload headers are invalid"},
      {"cache control", {{"Cache-Control", "no-store"}}, "sandbox upload headers are invalid"},
      {"authorization", {{"Authorization", "Bearer x"}}, "sandbox upload headers are invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(sandboxUploadHeaders(c.required)), c.want) << c.name;
}

// A package that meets the upload contract, for tests to use as it is or to spoil in one place.
// The two digests are 64 characters each and differ, so swapping bundle and manifest would show
// up. The two commands feed the count in the approval summary.
struct PackageFixture {
  sandboxworkspace::Package package;
  explicit PackageFixture(const testkit::TempDir& dir) {
    package.BundlePath = dir.join("result.bundle");
    // 12 bytes, which has to agree with BundleSizeBytes below; Upload compares the file with its
    // manifest.
    testkit::writeFile(package.BundlePath, "bundle bytes");
    package.Manifest.BundleSHA256 = std::string(64, 'b');
    package.Manifest.BundleSizeBytes = 12;
    package.Manifest.Commands.resize(2);
    package.ManifestJSON = R"({"manifest":true})";
    package.ManifestSHA256 = std::string(64, 'c');
  }
};

// headers is spliced in raw before the closing brace, so text passed here must begin with a comma.
// The two URLs differ in path, which lets tests tell the bundle's upload from the manifest's.
std::string packageSession(TransportHarness& h, const std::string& headers = "") {
  return base::sprintf(R"({"package_uuid":"pkg-1","bundle_upload_url":%q,"manifest_upload_url":%q,"expires_at":%q%s})",
                       h.store.url("/b?sig=1"), h.store.url("/m?sig=2"), kExpiry, headers);
}

// Follows a whole upload: open a session, put the bundle, put the manifest, confirm. The
// confirmation must repeat the package's digests and size.
TEST(SandboxTransport, UploadsBundleThenManifestAndConfirms) {
  TransportHarness h;
  PackageFixture f(h.dir);
  h.api.on(
      "POST", sandboxExecutionPath("exec-1", "packages"),
      sandboxReply(packageSession(h, R"(,"required_headers":{"x-ms-blob-type":"BlockBlob","x-ms-meta-run":"1"})")));
  h.api.on(
      "POST", sandboxExecutionPath("exec-1", "packages/pkg-1/complete"),
      sandboxReply(base::sprintf(
          R"({"package_uuid":"pkg-1","storage_object_uuid":"obj-b","sha256":%q,"size_bytes":12,"manifest_storage_object_uuid":"obj-m","manifest_sha256":%q})",
          std::string(64, 'b'), std::string(64, 'c'))));
  auto client = h.transport->ForExecution(kRef);
  auto stored = client->Upload(testkit::ctx(), f.package);
  ASSERT_TRUE(stored) << stored.error().text();
  // The result is the bundle's object id, not the manifest's obj-m from the same answer.
  EXPECT_EQ(*stored, "obj-b");

  auto calls = h.api.requests();
  ASSERT_EQ(calls.size(), 2u);
  // Compared as exact text, so the alphabetical key order matters. The 17 is the length of
  // {"manifest":true}, and the first upload of a client has sequence 1.
  EXPECT_EQ(
      calls[0].body,
      base::sprintf(
          R"({"artifact_sha256":%q,"manifest_sha256":%q,"manifest_size_bytes":17,"runner_instance_uuid":"inst-1","sequence":1,"size_bytes":12,"worktree_uuid":"wt-1"})",
          std::string(64, 'b'), std::string(64, 'c')));
  EXPECT_EQ(calls[1].body, R"({"runner_instance_uuid":"inst-1","worktree_uuid":"wt-1"})");
  auto puts = h.store.requests();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/b");
  EXPECT_EQ(puts[0].body, "bundle bytes");
  EXPECT_EQ(puts[1].path, "/m");
  EXPECT_EQ(puts[1].body, R"({"manifest":true})");
  // The session's required headers apply to both uploads, and neither carries the API token.
  for (const auto& put : puts) {
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("X-Ms-Blob-Type"), "BlockBlob");
    EXPECT_EQ(put.header("X-Ms-Meta-Run"), "1");
    EXPECT_FALSE(put.hasHeader("Authorization"));
  }
}

// Rows either spoil the package, which must be noticed before upload, or script a bad answer from
// the API or the store. The message shows at which step the upload stopped.
TEST(SandboxTransport, RefusesUploadsThatBreakTheContract) {
  struct Case {
    std::string name;
    // Runs after the fixture and harness exist, since some rows need the servers' URLs or the
    // temporary directory.
    std::function<void(sandboxworkspace::Package&, TransportHarness&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"short digest", [](auto& p, auto&) { p.Manifest.BundleSHA256 = "abc"; },
       "sandbox package upload contract is invalid"},
      {"no manifest", [](auto& p, auto&) { p.ManifestJSON.clear(); }, "sandbox package upload contract is invalid"},
      {"size differs", [](auto& p, auto&) { p.Manifest.BundleSizeBytes = 13; },
       "sandbox package bundle does not match its manifest"},
      {"bundle is a link",
       [](auto& p, auto& h) {
         // The link leads to the correct 12-byte bundle, so the link itself is the reason for the
         // refusal, not the content or size behind it.
         std::filesystem::create_symlink(p.BundlePath, h.dir.join("link"));
         p.BundlePath = h.dir.join("link");
       },
       "sandbox package bundle does not match its manifest"},
      {"expired session",
       [](auto&, auto& h) {
         // Both URLs are https and the expiry is null, so a missing expiry must not be read as no
         // limit.
         h.api.on(
             "POST", sandboxExecutionPath("exec-1", "packages"),
             sandboxReply(
                 R"({"package_uuid":"pkg-1","bundle_upload_url":"https://127.0.0.1/b","manifest_upload_url":"https://127.0.0.1/m","expires_at":null})"));
       },
       "sandbox package upload session is invalid"},
      {"storage refuses",
       [](auto&, auto& h) {
         h.api.on("POST", sandboxExecutionPath("exec-1", "packages"), sandboxReply(packageSession(h)));
         h.store.answer("/b", {403, "denied"});
       },
       "sandbox package upload was rejected with status 403"},
      {"storage refuses with a long answer",
       [](auto&, auto& h) {
         h.api.on("POST", sandboxExecutionPath("exec-1", "packages"), sandboxReply(packageSession(h)));
         h.store.answer("/b", {403, std::string(200000, 'x')});
       },
       "sandbox package upload was rejected with status 403"},
      {"confirmation names another digest",
       [](auto&, auto& h) {
         // Both uploads succeed here. The confirmation then names a digest of all d where the
         // package has all b, so success in storage alone is not enough.
         h.api.on("POST", sandboxExecutionPath("exec-1", "packages"), sandboxReply(packageSession(h)));
         h.api.on(
             "POST", sandboxExecutionPath("exec-1", "packages/pkg-1/complete"),
             sandboxReply(base::sprintf(
                 R"({"package_uuid":"pkg-1","storage_object_uuid":"obj-b","sha256":%q,"size_bytes":12,"manifest_storage_object_uuid":"obj-m","manifest_sha256":%q})",
                 std::string(64, 'd'), std::string(64, 'c'))));
       },
       "sandbox package confirmation is invalid"},
  };
  for (const auto& c : cases) {
    TransportHarness h;
    PackageFixture f(h.dir);
    c.change(f.package, h);
    auto stored = h.transport->ForExecution(kRef)->Upload(testkit::ctx(), f.package);
    EXPECT_EQ(stored ? "" : stored.error().text(), c.want) << c.name;
  }
}

// A sequence number is spent when an upload is attempted, not when it succeeds: ten failures with
// 503 use up 1 to 10.
TEST(SandboxTransport, SpendsAtMostTenUploadSequences) {
  TransportHarness h;
  PackageFixture f(h.dir);
  h.api.on("POST", sandboxExecutionPath("exec-1", "packages"), sandboxReply("{}", 503));
  auto client = h.transport->ForExecution(kRef);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(client->Upload(testkit::ctx(), f.package).error().text(),
              "sandbox API rejected the request with status 503");
  }
  // The eleventh attempt fails locally; the ten recorded calls below show that it sent nothing.
  EXPECT_EQ(client->Upload(testkit::ctx(), f.package).error().text(), "sandbox package sequence is exhausted");
  auto calls = h.api.requests();
  ASSERT_EQ(calls.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // The comma after the number matters: without it, a search for sequence 1 would also match 10.
    EXPECT_NE(calls[i].body.find("\"sequence\":" + std::to_string(i + 1) + ","), std::string::npos) << calls[i].body;
  }
  // A new client starts again from 1.
  (void)h.transport->ForExecution(kRef)->Upload(testkit::ctx(), f.package);
  EXPECT_NE(h.api.requests().back().body.find("\"sequence\":1,"), std::string::npos);
}

// Approve posts a request and, while the answer is pending, reads the status until it is final. An
// answer that is approved already in reply to the request is refused, whereas a refusal there is
// taken at once.
TEST(SandboxTransport, WaitsForTheRequestersAnswer) {
  const std::string request = sandboxExecutionPath("exec-1", "package-approvals");
  const std::string status = sandboxExecutionPath("exec-1", "package-approvals/ap-1");
  struct Case {
    std::string name;
    std::function<void(fakes::HttpServer&)> script;
    std::string want;
    // Expected number of GETs on the status path; zero where the first answer already settles the
    // matter.
    size_t statusReads;
  };
  std::vector<Case> cases = {
      {"pending then approved",
       [&](auto& api) {
         api.on("POST", request, sandboxReply(R"({"approval_uuid":"ap-1","status":"pending"})"));
         // Answers given with once are used up first, then the lasting one applies: pending,
         // pending, approved, hence three reads.
         api.once("GET", status, sandboxReply(R"({"status":"pending"})"));
         api.once("GET", status, sandboxReply(R"({"status":"pending"})"));
         api.on("GET", status, sandboxReply(R"({"approval_uuid":"ap-1","status":"approved"})"));
       },
       "", 3},
      {"refused at once", [&](auto& api) { api.on("POST", request, sandboxReply(R"({"status":"refused"})")); },
       "the requester denied storing this sandbox package", 0},
      {"approved at once",
       [&](auto& api) { api.on("POST", request, sandboxReply(R"({"status":"approved","approval_uuid":"ap-1"})")); },
       "sandbox package approval response is invalid", 0},
      {"denied",
       [&](auto& api) {
         api.on("POST", request, sandboxReply(R"({"approval_uuid":"ap-1","status":"pending"})"));
         api.on("GET", status, sandboxReply(R"({"status":"denied"})"));
       },
       "the requester denied storing this sandbox package", 1},
      {"expired",
       [&](auto& api) {
         api.on("POST", request, sandboxReply(R"({"approval_uuid":"ap-1","status":"pending"})"));
         api.on("GET", status, sandboxReply(R"({"status":"expired"})"));
       },
       "sandbox package approval is expired", 1},
      {"unknown status",
       [&](auto& api) {
         api.on("POST", request, sandboxReply(R"({"approval_uuid":"ap-1","status":"pending"})"));
         api.on("GET", status, sandboxReply(R"({"status":"maybe"})"));
       },
       "sandbox package approval status is invalid", 1},
      {"GET not allowed, read by POST",
       [&](auto& api) {
         api.on("POST", request, sandboxReply(R"({"approval_uuid":"ap-1","status":"pending"})"));
         // A 405 on the GET makes the client read the same path by POST, so one GET is counted
         // although two status requests are made.
         api.on("GET", status, sandboxReply("", 405));
         api.on("POST", status, sandboxReply(R"({"status":"approved"})"));
       },
       "", 1},
  };
  for (const auto& c : cases) {
    TransportHarness h;
    PackageFixture f(h.dir);
    c.script(h.api);
    auto approved = h.transport->ForExecution(kRef)->Approve(testkit::ctx(), f.package);
    EXPECT_EQ(approved ? "" : approved.error().text(), c.want) << c.name;
    size_t reads = 0;
    // The comparison yields 0 or 1, and && binds tighter than +=, so this adds one for each
    // matching GET.
    for (const auto& r : h.api.requests()) reads += r.path == status && r.method == "GET";
    EXPECT_EQ(reads, c.statusReads) << c.name;
    if (c.name == "pending then approved") {
      // The J delimiter is required: the summary ends in a parenthesis followed by a quote, which
      // would close a plain raw string too early.
      EXPECT_EQ(
          h.api.requests()[0].body,
          base::sprintf(
              R"J({"artifact_sha256":%q,"manifest_sha256":%q,"runner_instance_uuid":"inst-1","size_bytes":12,"summary":"Sandbox package %s (12 bytes, 2 commands recorded)","worktree_uuid":"wt-1"})J",
              std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'b')));
    }
  }
}

// Running out of time must not lose the approval. The client remembers ap-1, so the next call
// continues with it and does not bother the requester again.
TEST(SandboxTransport, APendingApprovalOutlivesADeadlineAndIsPolledAgain) {
  TransportHarness h;
  PackageFixture f(h.dir);
  const std::string request = sandboxExecutionPath("exec-1", "package-approvals");
  const std::string status = sandboxExecutionPath("exec-1", "package-approvals/ap-1");
  h.api.on("POST", request, sandboxReply(R"({"approval_uuid":"ap-1","status":"pending"})"));
  h.api.on("GET", status, sandboxReply(R"({"status":"pending"})"));
  // A first wait far longer than the time left, so the deadline always ends
  // the wait, never a request in flight.
  auto transport =
      MUST(CoreAPISandboxTransport::create(h.api.url("/api/"), auth::NewStaticTokenSource("api-token"),
                                           SandboxTransportOptions{.Time = std::make_shared<testkit::ManualClock>(kNow),
                                                                   .ApprovalPoll = std::chrono::seconds(30)}));
  // The same client must serve both calls, because it holds the pending approval.
  auto client = transport->ForExecution(kRef);
  // The approval keeps 60 s of the caller's time for itself: 1 s remains.
  auto ctx = base::Context::withTimeout(testkit::ctx(), std::chrono::seconds(61));
  auto pending = client->Approve(ctx, f.package);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), "sandbox package approval is still pending: context deadline exceeded");

  // Replaces the lasting pending answer, as if the requester had agreed between the two calls.
  h.api.on("GET", status, sandboxReply(R"({"status":"approved"})"));
  auto approved = client->Approve(testkit::ctx(), f.package);
  ASSERT_TRUE(approved) << approved.error().text();
  size_t approvalRequests = 0;
  for (const auto& r : h.api.requests()) approvalRequests += r.path == request;
  // One request across both calls proves that the second went straight to the status of ap-1.
  EXPECT_EQ(approvalRequests, 1u);
}

}  // namespace
}  // namespace runner::sandbox
