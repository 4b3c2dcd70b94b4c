/*
 * Exercises the artifact transport from upload through download to purge. The core API fake hands
 * out sessions and takes completions, while the bundle bytes go straight between the transport and
 * an HTTPS object store. A fixture builds a bundle, manifest and record that agree with each
 * other; the tests then disturb one part and compare the request logs of both fakes, because the
 * number and order of calls matter as much as the result. Downloads leave state on disk that a
 * later call picks up, so several tests call the same transport repeatedly.
 */
#include "runner/artifacts/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "auth/token_source.h"
#include "base/timefmt.h"
#include "fakes/artifact_api.h"
#include "fakes/ranged_object_store.h"
#include "gitartifact/manifest.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace runner::artifacts {
namespace {

namespace fs = std::filesystem;
using testkit::ctx;

constexpr int64_t kMiB = 1 << 20;
constexpr std::string_view kArtifactToken = "artifact-api-token-0123456789";

// Bytes that differ from one position to the next, so a shifted or repeated
// range changes the digest.
std::string pattern(int64_t size, int seed = 7) {
  std::string out(static_cast<size_t>(size), '\0');
  uint32_t x = static_cast<uint32_t>(seed);
  for (auto& c : out) {
    // A linear congruential step in unsigned arithmetic, which wraps without undefined behaviour,
    // so a seed gives the same bytes on each run. The byte is taken from bits 16 to 23, as the
    // lowest bits of such a generator repeat after very short periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// One artifact with a bundle of the given size, its manifest and the fakes
// that store it.
struct TransportFixture {
  // Members are initialised in the order of declaration, and that order carries weight: the
  // authority must exist before its CA path is exported, the store before the API fake that is
  // built on it, and tmp before bundlePath.
  testkit::TempDir tmp;
  testkit::TestAuthority authority;
  testkit::ScopedEnv trust{{{"SSL_CERT_FILE", authority.caPath()}, {"SSL_CERT_DIR", std::nullopt}}};
  fakes::RangedObjectStore store{authority};
  fakes::ArtifactAPI api{store, "art-1", "obj-1"};
  std::string bundle;
  std::string bundlePath = tmp.join("artifact.bundle");
  std::string manifest;
  runnerprotocol::CodingArtifact artifact;
  std::shared_ptr<CoreAPIArtifactTransport> transport;

  // Derives the manifest and the record from the same values, so a test can break a single one and
  // know which check answers. The order is fixed by the digests: the manifest contains the digest
  // of the bundle, and the artifact contains the digest of the canonical manifest.
  explicit TransportFixture(int64_t size) : bundle(pattern(size)) {
    testkit::writeFile(bundlePath, bundle, 0600);
    // The bundle is patterned data and not a real git bundle, so the 3 objects and the
    // uncompressed size of size * 2 are nominal figures. The artifact below repeats them.
    gitartifact::Manifest m{1,
                            "art-1",
                            "org-1",
                            "repo-1",
                            "work-1",
                            "delivery-1",
                            "session-1",
                            "execution-1",
                            "lease-1",
                            "git_bundle_v3",
                            "sha1",
                            std::string(40, 'a'),
                            std::string(40, 'b'),
                            fakes::ArtifactAPI::sha256(bundle),
                            size,
                            3,
                            size * 2};
    manifest = MUST(m.CanonicalJSON());
    artifact.artifact_uuid = "art-1";
    artifact.organization_uuid = "org-1";
    artifact.repository_uuid = "repo-1";
    artifact.work_uuid = "work-1";
    artifact.delivery_uuid = "delivery-1";
    artifact.session_uuid = "session-1";
    artifact.execution_uuid = "execution-1";
    artifact.workspace_lease_uuid = "lease-1";
    // The state that Upload accepts; a record already marked available is refused.
    artifact.state = "uploading";
    artifact.format = "git_bundle_v3";
    artifact.manifest_version = 1;
    artifact.object_format = "sha1";
    artifact.base_oid = m.base_oid;
    artifact.head_oid = m.head_oid;
    artifact.manifest_sha256 = fakes::ArtifactAPI::sha256(manifest);
    artifact.artifact_sha256 = m.bundle_sha256;
    artifact.size_bytes = size;
    artifact.object_count = 3;
    artifact.uncompressed_bytes = size * 2;
    artifact.expires_at = base::formatRFC3339(base::now() + std::chrono::hours(24));
    api.setManifest(manifest, artifact.manifest_sha256);
    // The transport gets a directory of its own below tmp, apart from the source bundle, so the
    // download test can require it to be empty after cleanup.
    transport = MUST(CoreAPIArtifactTransport::createWithTokenSource(
        api.baseURL(), auth::NewStaticTokenSource(std::string(kArtifactToken)), tmp.join("transfer")));
  }

  // Gives a copy of the record as it stands after a finished upload, for the download and purge
  // tests. The fixture's own artifact stays in the uploading state.
  runnerprotocol::CodingArtifact stored() const {
    auto a = artifact;
    a.state = "available";
    a.storage_object_uuid = "obj-1";
    return a;
  }

  std::vector<std::string> coreCalls() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The range is added only when the request had one, so an upload reads "PUT
  // /bucket/obj-1?sig=up" and a download of 1000 bytes reads "GET /bucket/obj-1?sig=down
  // bytes=0-999".
  std::vector<std::string> storageCalls() const {
    std::vector<std::string> out;
    for (const auto& r : store.requests()) {
      out.push_back(r.method + " " + r.target + (r.header("Range").empty() ? "" : " " + r.header("Range")));
    }
    return out;
  }
  std::string prefix() const { return "/api/app/runners/coding-artifacts/art-1/"; }
};

// A bundle that fits into one part takes two core calls with a single PUT between them. The
// completion names the storage object, whose UUID is also what Upload returns.
TEST(CoreAPIArtifactTransport, SmallBundleGoesUpInOnePutWithOnlyTheStorageHeaders) {
  TransportFixture f(1000);
  auto stored = f.transport->Upload(ctx(), f.artifact, f.bundlePath, f.manifest);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, "obj-1");
  EXPECT_EQ(f.store.object("/bucket/obj-1"), f.bundle);

  const std::string p = f.prefix();
  // Comparing the whole list also rules out any part calls for a bundle this small.
  EXPECT_EQ(f.coreCalls(), (std::vector<std::string>{"POST " + p + "upload-session", "POST " + p + "upload-complete"}));
  const auto core = f.api.requests();
  EXPECT_EQ(core[0].body, "");
  EXPECT_EQ(core[1].body, R"({"storage_object_uuid":"obj-1"})");
  EXPECT_EQ(core[1].header("Content-Type"), "application/json");
  for (const auto& r : core) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kArtifactToken));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "quarnel-sabrel/artifact-broker-v1");
  }
  const auto puts = f.store.requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].target, "/bucket/obj-1?sig=up");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/x-git-bundle");
  EXPECT_EQ(puts[0].header("X-Ms-Blob-Type"), "BlockBlob");
  EXPECT_EQ(puts[0].header("Content-Length"), "1000");
  // The core API token must not leave the core API: storage gets its permission through the signed
  // URL and sees no Authorization header.
  EXPECT_FALSE(puts[0].header("Authorization").size());
}

// The border lies exactly at 8 MiB: 8388608 bytes still go up in one PUT, one byte more makes
// parts of 8388608 and 1, and 20 MiB make parts of 8, 8 and 4 MiB.
TEST(CoreAPIArtifactTransport, LargeBundlesGoUpInEightMiBParts) {
  struct Case {
    int64_t size;
    std::vector<size_t> putSizes;
  };
  const Case cases[] = {
      {8388608, {8388608}},
      {8388609, {8388608, 1}},
      {20 * kMiB, {8388608, 8388608, 4194304}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TransportFixture f(c.size);
    auto stored = f.transport->Upload(ctx(), f.artifact, f.bundlePath, f.manifest);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(f.store.object("/bucket/obj-1"), f.bundle);
    std::vector<size_t> sizes;
    for (const auto& r : f.store.requests()) sizes.push_back(r.bodySize);
    EXPECT_EQ(sizes, c.putSizes);
    // Part calls exist only on the multi-part route. Part numbers start at 1, and a part is
    // announced with its digest and size before its bytes are sent; the completion repeats these
    // fields and adds the storage object. The bodies are compared as whole strings, so the sorted
    // order of the keys is checked too.
    if (c.putSizes.size() > 1) {
      const auto core = f.api.requests();
      EXPECT_EQ(core[0].body, R"({"part_number":1,"sha256":")" +
                                  fakes::ArtifactAPI::sha256(f.bundle.substr(0, 8388608)) +
                                  R"(","size_bytes":8388608})");
      EXPECT_EQ(core[1].body, R"({"part_number":1,"sha256":")" +
                                  fakes::ArtifactAPI::sha256(f.bundle.substr(0, 8388608)) +
                                  R"(","size_bytes":8388608,"storage_object_uuid":"obj-1"})");
      // Finalizing comes after the last part has been completed, since it turns the parts into the
      // one object compared above.
      EXPECT_EQ(f.coreCalls().back(), "POST " + f.prefix() + "upload-parts/finalize");
      // Parts travel as plain octets, whereas a bundle sent in one PUT is labelled
      // application/x-git-bundle.
      EXPECT_EQ(f.store.requests()[0].header("Content-Type"), "application/octet-stream");
    }
  }
}

// 20 MiB make three parts, of which the first is already stored. The first attempt skips the PUT
// of part 1, loses the connection on part 2 and stops there; the second skips part 1 again and
// sends parts 2 and 3.
TEST(CoreAPIArtifactTransport, DroppedConnectionResendsOnlyTheUnconfirmedParts) {
  TransportFixture f(20 * kMiB);
  f.store.putObject(f.api.partPath(1), f.bundle.substr(0, 8388608));  // an earlier attempt stored part 1
  // Part 1 needs no PUT, so the next one, which is dropped, belongs to part 2.
  f.store.dropNextPut();
  auto first = f.transport->Upload(ctx(), f.artifact, f.bundlePath, f.manifest);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "coding artifact upload failed");

  auto second = f.transport->Upload(ctx(), f.artifact, f.bundlePath, f.manifest);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(f.store.object("/bucket/obj-1"), f.bundle);
  // The dropped PUT is in the store's log as well, which is why part 2 appears twice.
  EXPECT_EQ(f.storageCalls(),
            (std::vector<std::string>{"PUT /bucket/obj-1/part-2?sig=part", "PUT /bucket/obj-1/part-2?sig=part",
                                      "PUT /bucket/obj-1/part-3?sig=part"}));
  // A verified part still gets its completion: part 1 in both attempts.
  int completions = 0;
  for (const auto& call : f.coreCalls()) completions += call.ends_with("upload-parts/complete");
  // The first attempt completes part 1 only and the second completes parts 1, 2 and 3, which gives
  // 1 + 3 = 4.
  EXPECT_EQ(completions, 4);
}

TEST(CoreAPIArtifactTransport, StorageRejectionNamesItsStatus) {
  TransportFixture f(100);
  // The store answers with a body of 5000 bytes, yet the returned error carries nothing but the
  // status.
  f.store.rejectNextPut(403, std::string(5000, 'x'));
  auto stored = f.transport->Upload(ctx(), f.artifact, f.bundlePath, f.manifest);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "coding artifact upload was rejected with status 403");
  EXPECT_EQ(f.coreCalls().size(), 1u);  // no completion after a rejection
}

// These checks run before any network traffic, as the empty call log after the loop shows for all
// four cases. One added space leaves the manifest valid JSON but changes its digest, and that is
// enough for a refusal.
TEST(CoreAPIArtifactTransport, UploadRefusesWhatDoesNotMatchTheRecord) {
  TransportFixture f(100);
  auto wrongState = f.artifact;
  wrongState.state = "available";
  auto wrongSize = f.artifact;
  // 3 bytes on disk against the 100 that the record states.
  testkit::writeFile(f.tmp.join("short.bundle"), "abc", 0600);
  struct Case {
    std::string name;
    runnerprotocol::CodingArtifact artifact;
    std::string bundle;
    std::string manifest;
    std::string error;
  } cases[] = {
      {"state", wrongState, f.bundlePath, f.manifest, "coding artifact transfer state is invalid"},
      {"manifest byte", f.artifact, f.bundlePath, f.manifest + " ", "coding artifact manifest digest does not match"},
      {"missing bundle", f.artifact, f.tmp.join("nope"), f.manifest, "coding artifact bundle is unavailable"},
      {"short bundle", f.artifact, f.tmp.join("short.bundle"), f.manifest,
       "coding artifact bundle does not match frozen size"},
  };
  for (const auto& c : cases) {
    auto r = f.transport->Upload(ctx(), c.artifact, c.bundle, c.manifest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(f.coreCalls().empty());
}

// Upload validates the session answer in full before it opens a connection to storage, so the
// store's log has to stay empty whichever way the answer is wrong.
TEST(CoreAPIArtifactTransport, CoreAnswersAreCheckedBeforeAnyBytesMove) {
  struct Case {
    std::string name;
    fakes::Reply reply;
    std::string error;
  };
  // Adds no-store unless a case asks for something else, because an answer without that marker is
  // refused and would hide the fault the case is about.
  auto json = [](std::string body, std::string cacheControl = "no-store") {
    fakes::Reply r = fakes::Reply::json(200, std::move(body));
    r.headers.push_back({"Cache-Control", cacheControl});
    return r;
  };
  // Ten minutes ahead, so that an expired session cannot be the reason for a refusal.
  const std::string later = base::formatRFC3339(base::now() + std::chrono::minutes(10));
  // A fragment of an object, without braces and with a trailing comma. The cases join it with a
  // method, the headers and an expiry, and alter one of these at a time.
  const std::string good =
      R"("artifact_uuid":"art-1","storage_object_uuid":"obj-1","upload_url":"https://127.0.0.1:1/x",)";
  const std::string headers = R"("required_headers":{"Content-Type":"application/x-git-bundle"})";
  // Redirects are reported by status and not followed, the method is compared with regard to
  // letter case, and a second JSON value after the first is trailing data. In the oversized case
  // the string value alone has 1048576 characters, so the JSON around it pushes the body over 1
  // MiB.
  const Case cases[] = {
      {"private", json("{}", "private"), "coding artifact API response is not marked no-store"},
      {"redirect", fakes::Reply::redirect(302, "https://elsewhere/"),
       "coding artifact API rejected the request with status 302"},
      {"extra key", json("{" + good + R"("method":"PUT",)" + headers + R"(,"expires_at":")" + later + R"(","x":1})"),
       "coding artifact API response is invalid (POST /api/app/runners/coding-artifacts/art-1/upload-session): "
       "json: unknown field \"x\""},
      {"trailing", json("{" + good + R"("method":"PUT",)" + headers + R"(,"expires_at":")" + later + R"("} {})"),
       "coding artifact API response has trailing data"},
      {"oversized", json(R"({"artifact_uuid":")" + std::string(1048576, 'a') + R"("})"),
       "coding artifact API response is invalid"},
      {"lower-case method", json("{" + good + R"("method":"put",)" + headers + R"(,"expires_at":")" + later + R"("})"),
       "coding artifact upload session identity is invalid"},
      {"null expiry", json("{" + good + R"("method":"PUT",)" + headers + R"(,"expires_at":null})"),
       "coding artifact upload session identity is invalid"},
      {"http url",
       json(R"({"artifact_uuid":"art-1","storage_object_uuid":"obj-1","upload_url":"http://127.0.0.1:1/x",)"
            R"("method":"PUT",)" +
            headers + R"(,"expires_at":")" + later + R"("})"),
       "coding artifact transfer URL is invalid"},
      {"header with parameters",
       json("{" + good +
            R"("method":"PUT","required_headers":{"Content-Type":"application/x-git-bundle; v=1"},)"
            R"("expires_at":")" +
            later + R"("})"),
       "coding artifact upload headers are invalid"},
  };
  for (const auto& c : cases) {
    TransportFixture f(100);
    // The prepared reply answers the first core call of a 100-byte upload, the one that would
    // supply the storage URL.
    f.api.server().once("POST", f.api.path("upload-session"), c.reply);
    auto r = f.transport->Upload(ctx(), f.artifact, f.bundlePath, f.manifest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_TRUE(f.store.requests().empty()) << c.name;
  }
}

// The other side of the oversized case above: a body of 1048576 bytes is still accepted, so the
// limit itself is included.
TEST(CoreAPIArtifactTransport, AnswerOfExactlyOneMiBIsRead) {
  TransportFixture f(100);
  // Padding inside a value keeps the body valid JSON of exactly 1 MiB.
  const std::string head = R"({"artifact_uuid":"art-1","deleted_object_count":1,"deleted_bytes":100,"purged":true})";
  // The spaces follow the closing brace. JSON allows whitespace there, so they are not taken for
  // trailing data.
  std::string body = head + std::string(1048576 - head.size(), ' ');
  fakes::Reply reply = fakes::Reply::json(200, body);
  // The marker has to be found within a list of directives and in any letter case.
  reply.headers.push_back({"Cache-Control", "private, No-Store"});
  f.api.server().once("POST", f.api.path("purge"), reply);
  auto a = f.stored();
  a.state = "deletion_pending";
  // Purge wants the retention to have ended, while the deletion lease set below must still be
  // running.
  a.expires_at = base::formatRFC3339(base::now() - std::chrono::hours(1));
  a.deletion_worker_uuid = "worker-1";
  a.deletion_lease_uuid = "dl-1";
  a.deletion_expires_at = base::formatRFC3339(base::now() + std::chrono::minutes(5));
  auto purged = f.transport->Purge(ctx(), a, "worker-1", "dl-1");
  ASSERT_TRUE(purged) << purged.error().text();
  EXPECT_EQ(purged->DeletedObjectCount, 1);
  EXPECT_EQ(purged->DeletedBytes, 100);
}

// Purge checks the record before it calls the API: with retention still running, or under the name
// of another worker, it fails and the core log stays empty. Moving expires_at an hour into the
// past is the one change that then lets the same call through.
TEST(CoreAPIArtifactTransport, PurgeSendsSortedKeysOnlyOnceRetentionRanOut) {
  TransportFixture f(100);
  f.store.putObject("/bucket/obj-1", f.bundle);
  auto a = f.stored();
  a.state = "deletion_pending";
  a.deletion_worker_uuid = "worker-1";
  a.deletion_lease_uuid = "dl-1";
  a.deletion_expires_at = base::formatRFC3339(base::now() + std::chrono::minutes(5));

  auto early = f.transport->Purge(ctx(), a, "worker-1", "dl-1");  // expires_at is a day ahead
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "coding artifact purge lease is invalid");
  auto stranger = f.transport->Purge(ctx(), a, "worker-2", "dl-1");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "coding artifact purge identity is invalid");
  EXPECT_TRUE(f.coreCalls().empty());

  a.expires_at = base::formatRFC3339(base::now() - std::chrono::hours(1));
  auto purged = f.transport->Purge(ctx(), a, "worker-1", "dl-1");
  ASSERT_TRUE(purged) << purged.error().text();
  EXPECT_EQ(purged->DeletedObjectCount, 1);
  EXPECT_EQ(purged->DeletedBytes, 100);
  const auto core = f.api.requests();
  ASSERT_EQ(core.size(), 1u);
  EXPECT_EQ(core[0].path, f.prefix() + "purge");
  EXPECT_EQ(core[0].body, R"({"lease_uuid":"dl-1","worker_uuid":"worker-1"})");

  // A 200 answer alone does not prove a deletion. A receipt that claims 1025 objects, or one whose
  // purged flag is false, is refused with the same error.
  for (std::string receipt :
       {R"({"artifact_uuid":"art-1","deleted_object_count":1025,"deleted_bytes":1,"purged":true})",
        R"({"artifact_uuid":"art-1","deleted_object_count":1,"deleted_bytes":1,"purged":false})"}) {
    fakes::Reply r = fakes::Reply::json(200, receipt);
    r.headers.push_back({"Cache-Control", "no-store"});
    f.api.server().once("POST", f.api.path("purge"), r);
    auto refused = f.transport->Purge(ctx(), a, "worker-1", "dl-1");
    ASSERT_FALSE(refused) << receipt;
    EXPECT_EQ(refused.error().text(), "coding artifact purge response is invalid");
  }
}

// Ranges are up to 8 MiB long and start at the length of the partial file. The bundle has 20971520
// bytes; with 10485760 on disk, the next range ends at 10485760 + 8388608 - 1 = 18874367, and the
// last one fetches the remaining 2097152 bytes up to 20971519.
TEST(CoreAPIArtifactTransport, DownloadResumesAtThePartialLengthAfterACut) {
  TransportFixture f(20 * kMiB);
  f.store.putObject("/bucket/obj-1", f.bundle);
  f.store.cutNextGetAfter(1000);
  auto cut = f.transport->Materialize(ctx(), f.stored());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "coding artifact ranged download failed");
  const std::string dir = f.transport->downloadDirectory(f.stored());
  EXPECT_EQ(testkit::fileMode(dir), 0700);
  // The 1000 bytes that arrived before the cut are not kept, so the partial file does not end in
  // the middle of a range. Its length can therefore serve as the point to resume from.
  EXPECT_EQ(fs::file_size(dir + "/artifact.bundle.partial"), 0u);

  // An earlier run left 10 MiB.
  testkit::writeFile(dir + "/artifact.bundle.partial", f.bundle.substr(0, 10 * kMiB), 0600);
  auto material = f.transport->Materialize(ctx(), f.stored());
  ASSERT_TRUE(material) << material.error().text();
  EXPECT_EQ(f.storageCalls(), (std::vector<std::string>{
                                  "GET /bucket/obj-1?sig=down bytes=0-8388607",
                                  "GET /bucket/obj-1?sig=down bytes=10485760-18874367",
                                  "GET /bucket/obj-1?sig=down bytes=18874368-20971519",
                              }));
  EXPECT_EQ(material->BundlePath, dir + "/artifact.bundle");
  EXPECT_EQ(testkit::readFile(material->BundlePath), f.bundle);
  EXPECT_EQ(material->ManifestJSON, f.manifest);

  // A completed download is handed out again without storage traffic.
  auto again = f.transport->Materialize(ctx(), f.stored());
  ASSERT_TRUE(again);
  // Still the three requests listed above, one from the cut attempt and two from the resumed one.
  EXPECT_EQ(f.store.requests().size(), 3u);

  // Cleanup removes the directory of this artifact and leaves the transfer root in place, still
  // private.
  ASSERT_TRUE(material->Cleanup());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(testkit::fileMode(f.tmp.join("transfer")), 0700);
  EXPECT_TRUE(fs::is_empty(f.tmp.join("transfer")));
}

TEST(CoreAPIArtifactTransport, DownloadOfOtherBytesIsDiscarded) {
  TransportFixture f(3 * kMiB);
  // Same length but another seed, so only the digest can tell these bytes from the expected ones.
  f.store.putObject("/bucket/obj-1", pattern(3 * kMiB, 99));
  auto wrong = f.transport->Materialize(ctx(), f.stored());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "coding artifact downloaded bytes do not match");
  // The whole directory has to go. If wrong bytes stayed behind, a later call would resume from
  // them or find them as a finished download.
  EXPECT_FALSE(fs::exists(f.transport->downloadDirectory(f.stored())));

  // A completed file of the right size but another digest is removed too.
  const std::string dir = f.transport->downloadDirectory(f.stored());
  fs::create_directories(dir);
  // Written under the final name and not the .partial one, so Materialize takes it for a finished
  // download and has to verify it before handing it out.
  testkit::writeFile(dir + "/artifact.bundle", pattern(3 * kMiB, 5), 0600);
  auto conflict = f.transport->Materialize(ctx(), f.stored());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "coding artifact completed download identity conflicts");
  EXPECT_FALSE(fs::exists(dir));

  f.store.putObject("/bucket/obj-1", f.bundle);
  // The rejection applies to one GET only. The call after it downloads normally, so a rejected
  // attempt leaves nothing behind that would block a retry.
  f.store.rejectNextGet(403);
  auto rejected = f.transport->Materialize(ctx(), f.stored());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "coding artifact ranged download was rejected");
  auto fresh = f.transport->Materialize(ctx(), f.stored());
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(testkit::readFile(fresh->BundlePath), f.bundle);
}

// A redirect to plain http ends the download, while one to another https URL is followed and its
// bytes are accepted after the usual comparison.
TEST(CoreAPIArtifactTransport, StorageRedirectsAreFollowedOnlyOnHttps) {
  TransportFixture f(1000);
  f.store.putObject("/bucket/obj-1", f.bundle);
  // Cuts the five letters of "https" and puts "http" in front of the rest, which keeps host, port
  // and path the same. Only the scheme can then be the reason for the refusal.
  const std::string plain = "http" + f.store.url("/bucket/obj-1?sig=moved").substr(5);
  f.store.redirectNextGet(plain);
  auto downgraded = f.transport->Materialize(ctx(), f.stored());
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().text(), "coding artifact ranged download failed");
  EXPECT_EQ(f.store.requests().size(), 1u);  // nothing went to the http URL

  f.store.redirectNextGet(f.store.url("/bucket/obj-1?sig=moved"));
  auto moved = f.transport->Materialize(ctx(), f.stored());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(testkit::readFile(moved->BundlePath), f.bundle);
  // The Range header is sent along to the new URL; for 1000 bytes it asks for 0 to 999, as both
  // ends are inclusive.
  EXPECT_EQ(f.storageCalls().back(), "GET /bucket/obj-1?sig=moved bytes=0-999");
}

// Each row spoils one input and leaves the others usable, so the error text shows which check
// answered. A missing token source and one that yields only a blank token get different errors, so
// the token is already looked at during construction.
TEST(CoreAPIArtifactTransport, ConstructionChecksItsInputs) {
  testkit::TempDir tmp;
  const auto token = auth::NewStaticTokenSource("t");
  struct Case {
    std::string url;
    std::shared_ptr<const auth::TokenSource> source;
    std::string root, error;
  } cases[] = {
      {"https://core.example/api", nullptr, tmp.join("r"), "coding artifact core API token source is required"},
      {"https://core.example/api", auth::NewStaticTokenSource(" "), tmp.join("r"),
       "coding artifact core API token source is unavailable"},
      {"not a url", token, tmp.join("r"), "coding artifact core API URL is invalid"},
      {"http://core.example", token, tmp.join("r"), "coding artifact core API URL is invalid"},
      {"https://core.example/api", token, " ", "coding artifact private root is required"},
  };
  for (const auto& c : cases) {
    auto t = CoreAPIArtifactTransport::createWithTokenSource(c.url, c.source, c.root);
    ASSERT_FALSE(t) << c.url;
    EXPECT_EQ(t.error().text(), c.error) << c.url;
  }
  // Plain http is accepted for the loopback address, although the table above has it refused for
  // core.example. A trailing slash on the URL does no harm.
  auto t = CoreAPIArtifactTransport::createWithTokenSource("http://127.0.0.1:9/api/", token, tmp.join("a/b"));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(testkit::fileMode(tmp.join("a/b")), 0700);
  EXPECT_EQ(testkit::fileMode(tmp.join("a")), 0700);  // a missing parent is private from the start
}

// Runs of whitespace shrink to one space, and a body of nothing else is reported as having no
// content. The limit counts characters and not bytes: "é" takes 2 bytes in UTF-8, so 301 of them
// are cut to 300, which is 600 bytes, followed by three dots. Exactly 300 characters come back
// unchanged, without the dots.
TEST(UploadRejectionExcerpt, FoldsSpaceAndCutsAtThreeHundredCharacters) {
  EXPECT_EQ(uploadRejectionExcerpt(" \n\t "), "no response body");
  EXPECT_EQ(uploadRejectionExcerpt("<Error>\n  <Code>Denied</Code>\n</Error>"), "<Error> <Code>Denied</Code> </Error>");
  std::string accents;
  for (int i = 0; i < 301; ++i) accents += "é";
  EXPECT_EQ(uploadRejectionExcerpt(accents), accents.substr(0, 600) + "...");
  EXPECT_EQ(uploadRejectionExcerpt(accents.substr(0, 600)), accents.substr(0, 600));
}

}  // namespace
}  // namespace runner::artifacts
