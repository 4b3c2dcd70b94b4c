/*
 * Moves artifact bundles between local disk and object storage, with the core API granting each
 * step. Upload, Materialize and Purge first check the artifact record, then call the core API
 * through core, which decodes what coreJSON fetched. Bytes travel apart from those calls: an
 * upload PUTs them to a session's URL and then has the core API confirm size and digest, while a
 * download reads ranges into a private directory under root_ and checks the digest itself. Each
 * decoded answer must name the same artifact before it is acted on.
 */
#include "runner/artifacts/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/json_record.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/tree.h"
#include "base/url.h"
#include "base/utf8.h"
#include "gitartifact/manifest.h"
#include "logging/logger.h"
#include "runner/artifacts/artifact_checks.h"
#include "runner/artifacts/private_root.h"
#include "runner/transfer_url.h"
#include "runner/artifacts/upload_headers.h"
#include "runner/core_api_url.h"

namespace runner::artifacts {

namespace fs = std::filesystem;
using runnerprotocol::CodingArtifact;

namespace {

// The core client may keep one byte more than this and cuts off the rest, so a body of 1048577
// bytes shows that the answer was too long.
constexpr size_t kMaxCoreAnswerBytes = 1048576;
// A longer storage answer is cut at this size without an error; uploads use the body only for the
// log excerpt.
constexpr size_t kMaxStorageAnswerBytes = 1048576;
// The extra byte makes a file that runs past 512 MiB hash differently from its first 512 MiB
// alone.
constexpr int64_t kMaxDigestReadBytes = 536870913;
constexpr int64_t kMaxPurgedObjects = 1024;
// This is 2 GiB, one more than a signed 32-bit integer can hold, so the byte total it bounds has
// to stay an int64_t.
constexpr int64_t kMaxPurgedBytes = 2147483648;
constexpr size_t kRejectionExcerptRunes = 300;
constexpr std::string_view kPathPrefix = "/api/app/runners/coding-artifacts/";
constexpr std::string_view kDownloadPrefix = ".coding-artifact-download-";
// Bytes not yet checked live under this name; the bundle name appears only through the rename at
// the end of downloadArtifact.
constexpr std::string_view kPartialName = "artifact.bundle.partial";

// What uploadWhole needs for its PUT. expires_at stays a raw JSON value because expiresLater does
// the parsing and treats null or bad text as expired. kFields ties the JSON names to the members,
// so a new or renamed member has to be entered there as well.
struct UploadSession {
  std::string artifact_uuid;
  std::string storage_object_uuid;
  std::string upload_url;
  std::string method;
  std::map<std::string, std::string> required_headers;
  base::json::Value expires_at;
  static constexpr std::string_view kName = "artifactUploadSession";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("artifact_uuid", &UploadSession::artifact_uuid),
      base::json::field("storage_object_uuid", &UploadSession::storage_object_uuid),
      base::json::field("upload_url", &UploadSession::upload_url), base::json::field("method", &UploadSession::method),
      base::json::field("required_headers", &UploadSession::required_headers),
      base::json::field("expires_at", &UploadSession::expires_at));
};

// The answer to three calls: the end of a whole upload, the end of one part, and the final
// composition. sha256 and size_bytes therefore describe either the whole bundle or a single part.
// verified starts as false, so a value that was never filled in fails the callers' checks.
struct UploadComplete {
  std::string artifact_uuid;
  std::string storage_object_uuid;
  std::string sha256;
  int64_t size_bytes = 0;
  bool verified = false;
  static constexpr std::string_view kName = "artifactUploadComplete";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &UploadComplete::artifact_uuid),
                      base::json::field("storage_object_uuid", &UploadComplete::storage_object_uuid),
                      base::json::field("sha256", &UploadComplete::sha256),
                      base::json::field("size_bytes", &UploadComplete::size_bytes),
                      base::json::field("verified", &UploadComplete::verified));
};

// Digest and size are announced before any byte of the part is sent, so the session can answer
// that the part needs no PUT.
struct PartUploadRequest {
  int64_t part_number = 0;
  std::string sha256;
  int64_t size_bytes = 0;
  static constexpr std::string_view kName = "artifactPartUploadRequest";
  static constexpr auto kFields = std::make_tuple(base::json::field("part_number", &PartUploadRequest::part_number),
                                                  base::json::field("sha256", &PartUploadRequest::sha256),
                                                  base::json::field("size_bytes", &PartUploadRequest::size_bytes));
};

struct PartUploadSession {
  std::string artifact_uuid;
  std::string storage_object_uuid;
  int64_t part_number = 0;
  std::string upload_url;
  std::string method;
  std::map<std::string, std::string> required_headers;
  base::json::Value expires_at;
  // True means that uploadParts skips the PUT for this part; the completion call is made all the
  // same.
  bool verified = false;
  static constexpr std::string_view kName = "artifactPartUploadSession";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &PartUploadSession::artifact_uuid),
                      base::json::field("storage_object_uuid", &PartUploadSession::storage_object_uuid),
                      base::json::field("part_number", &PartUploadSession::part_number),
                      base::json::field("upload_url", &PartUploadSession::upload_url),
                      base::json::field("method", &PartUploadSession::method),
                      base::json::field("required_headers", &PartUploadSession::required_headers),
                      base::json::field("expires_at", &PartUploadSession::expires_at),
                      base::json::field("verified", &PartUploadSession::verified));
};

// Repeats the number, digest and length from PartUploadRequest and adds the storage object named
// by the session, so both calls describe the same part.
struct PartUploadCompleteRequest {
  int64_t part_number = 0;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string storage_object_uuid;
  static constexpr std::string_view kName = "artifactPartUploadCompleteRequest";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("part_number", &PartUploadCompleteRequest::part_number),
                      base::json::field("sha256", &PartUploadCompleteRequest::sha256),
                      base::json::field("size_bytes", &PartUploadCompleteRequest::size_bytes),
                      base::json::field("storage_object_uuid", &PartUploadCompleteRequest::storage_object_uuid));
};

struct DownloadSession {
  std::string artifact_uuid;
  std::string storage_object_uuid;
  std::string download_url;
  base::json::Value expires_at;
  // The manifest travels inside the session as text; Materialize validates it against the artifact
  // record and hands the same text to its caller.
  std::string manifest_json;
  std::string manifest_sha256;
  static constexpr std::string_view kName = "artifactDownloadSession";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &DownloadSession::artifact_uuid),
                      base::json::field("storage_object_uuid", &DownloadSession::storage_object_uuid),
                      base::json::field("download_url", &DownloadSession::download_url),
                      base::json::field("expires_at", &DownloadSession::expires_at),
                      base::json::field("manifest_json", &DownloadSession::manifest_json),
                      base::json::field("manifest_sha256", &DownloadSession::manifest_sha256));
};

// The numbers are signed and come from outside the process, so Purge checks them for negative and
// oversized values before passing them on.
struct PurgeResponse {
  std::string artifact_uuid;
  int64_t deleted_object_count = 0;
  int64_t deleted_bytes = 0;
  bool purged = false;
  static constexpr std::string_view kName = "artifactPurgeResponse";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("artifact_uuid", &PurgeResponse::artifact_uuid),
                      base::json::field("deleted_object_count", &PurgeResponse::deleted_object_count),
                      base::json::field("deleted_bytes", &PurgeResponse::deleted_bytes),
                      base::json::field("purged", &PurgeResponse::purged));
};

// An expiry strictly later than now; null, a bad text or a past time is not.
bool expiresLater(const base::json::Value& value) {
  auto t = parseArtifactTime(value);
  return t && *t > base::now();
}

// A compact object of text to text, keys sorted.
std::string sortedTextObject(std::map<std::string, std::string> members) {
  base::json::Value v = base::json::Value::object();
  for (auto& [k, val] : members) v[k] = val;
  return MUST(base::json::encode(v));
}

// Reads exactly length bytes at offset; nullopt on an error or short read.
std::optional<std::string> readRange(int fd, int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < out.size()) {
    // pread takes its own offset and leaves the file position alone, so the same range can be read
    // twice. If the file has shrunk since its size was checked, a read returns 0 before length
    // bytes have arrived and the result is nullopt.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

// The lower-case hex SHA-256 of a file's first 512 MiB and one byte; ""
// when it cannot be opened or read, which never equals a digest.
std::string fileSHA256(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return "";
  base::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  int64_t left = kMaxDigestReadBytes;
  while (left > 0) {
    // With full reads, 512 rounds of 1 MiB bring left down to 1, and the last read asks for that
    // single byte.
    const ssize_t n = ::read(file.get(), buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    left -= n;
  }
  return hash.hexDigest();
}

void removeTree(const std::string& path) { (void)removePrivateTree(path); }

// Plain http is accepted only for a loopback host, because coreJSON sends the bearer token with
// its requests to this base URL. Either check fails with the same message. The normalized form is
// returned, so callers must use it and not their input.
base::Result<std::string> checkedBaseURL(std::string_view url) {
  auto normalized = runner::normalizeCoreAPIBaseURL(url);
  if (!normalized) return base::fail("coding artifact core API URL is invalid");
  const std::string scheme = base::toLowerUnicode(normalized->substr(0, normalized->find(':')));
  if (scheme != "https" && !(scheme == "http" && runner::hasLoopbackHost(*normalized))) {
    return base::fail("coding artifact core API URL is invalid");
  }
  return *normalized;
}

}  // namespace

// Shortens a storage error body for the log. Each run of white space becomes one space, written
// only when another character follows, so "  a   b  " gives "a b". Bytes that do not decode are
// kept as they are. A folded text of 300 code points is returned whole; with 301, the first 300
// are kept and "..." is added.
std::string uploadRejectionExcerpt(std::string_view body) {
  std::string folded;
  bool gap = false;
  for (size_t pos = 0; pos < body.size();) {
    const auto d = base::utf8::decode(body, pos);
    if (base::isUnicodeSpace(d.rune) && d.valid) {
      gap = !folded.empty();
    } else {
      if (gap) folded += ' ';
      gap = false;
      folded.append(body.substr(pos, d.width));
    }
    pos += d.width;
  }
  if (folded.empty()) return "no response body";
  size_t pos = 0;
  // pos advances by whole decoded characters, so the cut does not fall inside a multi-byte
  // sequence.
  for (size_t runes = 0; pos < folded.size(); ++runes) {
    if (runes == kRejectionExcerptRunes) return folded.substr(0, pos) + "...";
    pos += base::utf8::decode(folded, pos).width;
  }
  return folded;
}

// Checks nothing itself; createWithTokenSource does that beforehand. The three clients differ in
// their rules. The core client hands redirects back, so a 3xx fails the status check in coreJSON
// and the token does not follow it to another host. The storage clients get two hours instead of
// 60 seconds. The download client may keep one byte more than a part, so that an answer longer
// than a full part can be noticed.
CoreAPIArtifactTransport::CoreAPIArtifactTransport(std::string baseURL, std::shared_ptr<const auth::TokenSource> source,
                                                   std::string root)
    : baseURL_(std::move(baseURL)),
      source_(std::move(source)),
      root_(std::move(root)),
      coreClient_(base::http::Options{.timeout = std::chrono::seconds(60),
                                      .redirects = base::http::Redirects::Return,
                                      .maxResponseBody = kMaxCoreAnswerBytes + 1,
                                      .overflow = base::http::Overflow::Truncate,
                                      .userAgent = std::string(kArtifactUserAgent)}),
      // Storage redirects are followed, but only to https.
      uploadClient_(base::http::Options{.timeout = std::chrono::hours(2),
                                        .redirects = base::http::Redirects::Follow,
                                        .httpsRedirectsOnly = true,
                                        .maxRequestBody = static_cast<size_t>(kArtifactPartBytes),
                                        .maxResponseBody = kMaxStorageAnswerBytes,
                                        .overflow = base::http::Overflow::Truncate}),
      downloadClient_(base::http::Options{.timeout = std::chrono::hours(2),
                                          .redirects = base::http::Redirects::Follow,
                                          .httpsRedirectsOnly = true,
                                          .maxResponseBody = static_cast<size_t>(kArtifactPartBytes) + 1,
                                          .overflow = base::http::Overflow::Truncate}) {}

// The token is fetched here only to prove that the source works; coreJSON asks for it again on
// each request. The directory is prepared last, so a missing token or a refused URL creates
// nothing on disk.
base::Result<std::shared_ptr<CoreAPIArtifactTransport>> CoreAPIArtifactTransport::createWithTokenSource(
    std::string_view coreAPIURL, std::shared_ptr<const auth::TokenSource> source, const std::string& root) {
  if (!source) return base::fail("coding artifact core API token source is required");
  if (!source->Token()) return base::fail("coding artifact core API token source is unavailable");
  std::string baseURL = TRY(checkedBaseURL(coreAPIURL));
  std::string resolved = TRY(preparePrivateRoot(root));
  return std::shared_ptr<CoreAPIArtifactTransport>(
      new CoreAPIArtifactTransport(std::move(baseURL), std::move(source), std::move(resolved)));
}

// Sends one authenticated request and returns the parsed JSON. It fails unless the status is
// exactly 200, the answer is marked no-store, the body is within the limit, and one JSON value is
// found with nothing left after it. Without a body no Content-Type is set, which is how the
// upload-session and finalize POSTs go out.
base::Result<base::json::Value> CoreAPIArtifactTransport::coreJSON(const base::Context& ctx, std::string_view method,
                                                                   const std::string& path,
                                                                   const std::optional<std::string>& body) const {
  base::http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + path;
  // Asking on each request lets a source that renews its token serve an upload that runs for
  // hours.
  auto token = source_->Token();
  if (!token) return base::fail("coding artifact API token source is unavailable");
  req.bearerToken = *token;
  req.headers.set("Accept", "application/json");
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  auto res = coreClient_.send(ctx, req);
  if (!res) return base::fail("coding artifact API is unavailable");
  if (res->status != 200) {
    return base::fail(base::sprintf("coding artifact API rejected the request with status %d", {res->status}));
  }
  // The directive is searched for in the lower-cased header, at any position, so "private,
  // No-Store" passes.
  if (base::toLowerUnicode(res->headers.get("Cache-Control")).find("no-store") == std::string::npos) {
    return base::fail("coding artifact API response is not marked no-store");
  }
  if (res->body.size() > kMaxCoreAnswerBytes) return base::fail("coding artifact API response is invalid");
  auto first = base::json::parseFirst(res->body);
  if (!first) {
    logging::logf(logging::Level::Warn, "coding artifact API response could not be decoded (%s %s): %v", method, path,
                  first.error());
    return base::fail(
        base::errorf("coding artifact API response is invalid (%s %s): %w", {method, path, first.error()}));
  }
  if (!first->rest.empty()) return base::fail("coding artifact API response has trailing data");
  return std::move(first->value);
}

// Adds the artifact's path and typed decoding to coreJSON. For the suffix "purge", the path is
// kPathPrefix, the escaped artifact UUID and "/purge". A decoding error is logged and returned
// with method and path, which tells the failing step. Whether the answer belongs to this artifact
// is not checked here: callers must compare the UUIDs themselves.
template <class T>
base::Result<T> CoreAPIArtifactTransport::core(const base::Context& ctx, std::string_view method,
                                               const CodingArtifact& artifact, std::string_view suffix,
                                               const std::optional<std::string>& body) const {
  const std::string path =
      std::string(kPathPrefix) + base::url::pathEscape(artifact.artifact_uuid) + "/" + std::string(suffix);
  const base::json::Value value = TRY(coreJSON(ctx, method, path, body));
  auto decoded = base::json::fromValue<T>(value, base::json::Strictness::Strict);
  if (!decoded) {
    logging::logf(logging::Level::Warn, "coding artifact API response could not be decoded (%s %s): %v", method, path,
                  decoded.error());
    return base::fail(
        base::errorf("coding artifact API response is invalid (%s %s): %w", {method, path, decoded.error()}));
  }
  return decoded;
}

// Sends a frozen bundle and returns the storage object UUID that the core API confirmed. The
// record must be in state "uploading" and the manifest must fit it before the file is opened. The
// size is taken from the open descriptor that the upload then reads, so putting another file at
// bundlePath afterwards has no effect on this upload.
base::Result<std::string> CoreAPIArtifactTransport::Upload(const base::Context& ctx, const CodingArtifact& artifact,
                                                           const std::string& bundlePath,
                                                           std::string_view manifestJSON) {
  TRY(validateArtifactTransferIdentity({"uploading"}, artifact, base::now()));
  TRY(validateArtifactManifest(manifestJSON, artifact));
  base::UniqueFd bundle(::open(bundlePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (bundle.get() < 0) return base::fail("coding artifact bundle is unavailable");
  struct stat st {};
  if (::fstat(bundle.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != artifact.size_bytes) {
    return base::fail("coding artifact bundle does not match frozen size");
  }
  // A bundle of exactly kArtifactPartBytes still goes as one PUT; one byte more makes two parts.
  // The same bound keeps the body within the upload client's request limit.
  if (artifact.size_bytes <= kArtifactPartBytes) return uploadWhole(ctx, artifact, bundle.get());
  return uploadParts(ctx, artifact, bundle.get());
}

// The session must come first, since it names the storage object and the URL; it is checked before
// the bundle is read into memory. A successful PUT is not enough: the result counts only when the
// core API confirms the same storage object with the digest and size of the artifact record.
base::Result<std::string> CoreAPIArtifactTransport::uploadWhole(const base::Context& ctx,
                                                                const CodingArtifact& artifact, int fd) const {
  const auto session = TRY(core<UploadSession>(ctx, "POST", artifact, "upload-session"));
  if (session.artifact_uuid != artifact.artifact_uuid || !isSafeOpaqueIdentifier(session.storage_object_uuid) ||
      session.method != "PUT" || !expiresLater(session.expires_at)) {
    return base::fail("coding artifact upload session identity is invalid");
  }
  TRY(validateTransferURL(session.upload_url));
  auto headers = TRY(validateArtifactUploadHeaders(session.required_headers, "application/x-git-bundle"));
  auto bytes = readRange(fd, 0, artifact.size_bytes);
  if (!bytes) return base::fail("coding artifact bundle does not match frozen size");
  TRY(putArtifact(ctx, session.upload_url, headers, std::move(*bytes)));
  const auto done = TRY(core<UploadComplete>(ctx, "POST", artifact, "upload-complete",
                                             sortedTextObject({{"storage_object_uuid", session.storage_object_uuid}})));
  if (done.artifact_uuid != artifact.artifact_uuid || done.storage_object_uuid != session.storage_object_uuid ||
      done.sha256 != artifact.artifact_sha256 || done.size_bytes != artifact.size_bytes || !done.verified) {
    return base::fail("coding artifact upload confirmation identity is invalid");
  }
  return done.storage_object_uuid;
}

// Handles the parts one after another, then asks for their composition. No progress is stored
// locally: a repeated upload starts again at part 1, and session.verified tells which parts need
// no second PUT. The first failure ends the upload.
base::Result<std::string> CoreAPIArtifactTransport::uploadParts(const base::Context& ctx,
                                                                const CodingArtifact& artifact, int fd) const {
  // Rounds up. With P for kArtifactPartBytes, a size of 2P + 5 gives (3P + 4) / P = 3 parts, the
  // last at offset 2P with length 5. A size of 2P gives (3P - 1) / P = 2, so there is no empty
  // third part.
  const int64_t parts = (artifact.size_bytes + kArtifactPartBytes - 1) / kArtifactPartBytes;
  for (int64_t number = 1; number <= parts; ++number) {
    const int64_t offset = (number - 1) * kArtifactPartBytes;
    const int64_t length = std::min(kArtifactPartBytes, artifact.size_bytes - offset);
    std::string digest;
    {
      auto bytes = readRange(fd, offset, length);
      if (!bytes) return base::fail("coding artifact part could not be hashed");
      digest = gitartifact::digestBytes(*bytes);
    }
    const PartUploadRequest request{number, digest, length};
    const auto session =
        TRY(core<PartUploadSession>(ctx, "POST", artifact, "upload-parts/session", MUST(base::json::encode(request))));
    if (session.artifact_uuid != artifact.artifact_uuid || !isSafeOpaqueIdentifier(session.storage_object_uuid) ||
        session.part_number != number || session.method != "PUT" || !expiresLater(session.expires_at)) {
      return base::fail("coding artifact part session identity is invalid");
    }
    // URL and headers are checked even when the part is already verified, so such a session must
    // still carry valid ones.
    TRY(validateTransferURL(session.upload_url));
    auto headers = TRY(validateArtifactUploadHeaders(session.required_headers, "application/octet-stream"));
    if (!session.verified) {
      // Read a second time: the part is never held across the session call.
      auto bytes = readRange(fd, offset, length);
      if (!bytes) return base::fail("coding artifact part could not be hashed");
      TRY(putArtifact(ctx, session.upload_url, headers, std::move(*bytes)));
    }
    const PartUploadCompleteRequest complete{number, digest, length, session.storage_object_uuid};
    const auto done =
        TRY(core<UploadComplete>(ctx, "POST", artifact, "upload-parts/complete", MUST(base::json::encode(complete))));
    // The comparison uses the digest computed here from the file, since the artifact's own digest
    // covers the whole bundle. If the file changed between the two reads, the bytes sent do not
    // have this digest.
    if (done.artifact_uuid != artifact.artifact_uuid || done.storage_object_uuid != session.storage_object_uuid ||
        done.sha256 != digest || done.size_bytes != length || !done.verified) {
      return base::fail("coding artifact part confirmation identity is invalid");
    }
  }
  // The composed object's UUID can only be checked for its form, because no earlier answer
  // announced it; digest and size are compared with the artifact record.
  const auto final = TRY(core<UploadComplete>(ctx, "POST", artifact, "upload-parts/finalize"));
  if (final.artifact_uuid != artifact.artifact_uuid || !isSafeOpaqueIdentifier(final.storage_object_uuid) ||
      final.sha256 != artifact.artifact_sha256 || final.size_bytes != artifact.size_bytes || !final.verified) {
    return base::fail("coding artifact final composition identity is invalid");
  }
  return final.storage_object_uuid;
}

// Sends one body, a whole small bundle or one part. The body is taken by value and moved on, which
// spares a copy of a large buffer. Any status from 200 to 299 is a success. On a rejection the
// excerpt of the storage answer goes to the log only, and the returned error carries just the
// status.
base::Result<> CoreAPIArtifactTransport::putArtifact(const base::Context& ctx, const std::string& url,
                                                     const base::http::Headers& headers, std::string body) const {
  base::http::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers = headers;
  req.body = std::move(body);
  auto res = uploadClient_.send(ctx, req);
  if (!res) return base::fail("coding artifact upload failed");
  if (res->status < 200 || res->status > 299) {
    logging::logf(logging::Level::Warn, "coding artifact upload was rejected with status %d: %s", res->status,
                  uploadRejectionExcerpt(res->body));
    return base::fail(base::sprintf("coding artifact upload was rejected with status %d", {res->status}));
  }
  return {};
}

// The name depends only on artifact UUID and digest, so a later Materialize finds the partial or
// finished file of an earlier one, while a changed digest leads to another directory. Hashing also
// keeps the UUID's text out of the path.
std::string CoreAPIArtifactTransport::downloadDirectory(const CodingArtifact& artifact) const {
  const std::string digest = gitartifact::digestBytes(artifact.artifact_uuid + ":" + artifact.artifact_sha256);
  return root_ + "/" + std::string(kDownloadPrefix) + digest.substr(0, 32);
}

// Fetches a download session, checks it against the artifact record, and returns the local bundle
// with its manifest and a cleanup function. The manifest and URL are checked before the download,
// so a bad session costs no transfer and creates no directory. The session is requested even when
// the finished bundle is already on disk, because the manifest comes from it.
base::Result<GitArtifactMaterial> CoreAPIArtifactTransport::Materialize(const base::Context& ctx,
                                                                        const CodingArtifact& artifact) {
  TRY(validateArtifactTransferIdentity({"available", "verifying", "verified"}, artifact, base::now()));
  const auto session = TRY(core<DownloadSession>(ctx, "GET", artifact, "download-session"));
  if (session.artifact_uuid != artifact.artifact_uuid || session.storage_object_uuid != artifact.storage_object_uuid ||
      session.manifest_sha256 != artifact.manifest_sha256 || !expiresLater(session.expires_at)) {
    return base::fail("coding artifact download session identity is invalid");
  }
  TRY(validateArtifactManifest(session.manifest_json, artifact));
  TRY(validateTransferURL(session.download_url));
  std::string bundle = TRY(downloadArtifact(ctx, artifact, session.download_url));
  const std::string dir = downloadDirectory(artifact);
  // dir is captured by value, so the cleanup works after this call has returned and does not need
  // the transport object. It deletes the bundle along with the directory, so the caller must be
  // done with the path first.
  return GitArtifactMaterial{std::move(bundle), session.manifest_json, [dir]() -> base::Result<> {
                               if (!base::removeTree(dir)) {
                                 return base::fail("coding artifact private download cleanup failed");
                               }
                               return {};
                             }};
}

namespace {

// Creates the directory or accepts an existing one with its contents, since a partial download in
// it is wanted for resuming. lstat does not follow a link at the name, so a link is refused as not
// being a directory.
base::Result<> preparePrivateDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fail("coding artifact private download path is unavailable");
    if (::mkdir(dir.c_str(), 0700) != 0) return base::fail("coding artifact private download could not be created");
  } else if (!S_ISDIR(st.st_mode)) {
    return base::fail("coding artifact private download path is invalid");
  }
  // The umask can take bits away from the mkdir mode, and an existing directory may have another
  // mode, so it is set in both cases.
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail("coding artifact private download permissions failed");
  return {};
}

// The completed bundle when present and intact; nullopt when absent.
base::Result<std::optional<std::string>> completedBundle(const std::string& dir, const CodingArtifact& artifact) {
  const std::string path = dir + "/" + std::string(kBundleFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail("coding artifact completed download is unavailable");
  }
  // The cheap type and size tests come first, so the file is hashed only when they hold.
  if (S_ISREG(st.st_mode) && st.st_size == artifact.size_bytes && fileSHA256(path) == artifact.artifact_sha256) {
    return std::optional<std::string>(path);
  }
  // This call still fails, but with the directory cleared the next one can start the download
  // afresh.
  removeTree(dir);
  return base::fail("coding artifact completed download identity conflicts");
}

}  // namespace

// Returns the path of a bundle whose digest matches, reusing a finished one without a storage
// request. Otherwise it extends the partial file range by range. The rule behind every step is
// that the partial file holds a prefix of the bundle, so its length alone tells where to resume.
base::Result<std::string> CoreAPIArtifactTransport::downloadArtifact(const base::Context& ctx,
                                                                     const CodingArtifact& artifact,
                                                                     const std::string& url) const {
  const std::string dir = downloadDirectory(artifact);
  TRY(preparePrivateDirectory(dir));
  if (auto done = TRY(completedBundle(dir, artifact))) return *done;
  const std::string partialPath = dir + "/" + std::string(kPartialName);
  // O_TRUNC is left out on purpose of resuming: bytes from an earlier attempt must survive the
  // open.
  base::UniqueFd partial(::open(partialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (partial.get() < 0) return base::fail("coding artifact private partial download is unavailable");
  struct stat st {};
  // A file longer than the artifact cannot be a prefix of it. One of equal length passes, skips
  // the loop and goes straight to the digest check.
  if (::fstat(partial.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > artifact.size_bytes) {
    partial.reset();
    removeTree(dir);
    return base::fail("coding artifact partial download identity conflicts");
  }
  // Seeking to the end yields the resume offset and also puts the file position where the next
  // write has to go.
  const off_t resumeAt = ::lseek(partial.get(), 0, SEEK_END);
  if (resumeAt < 0) return base::fail("coding artifact partial download could not resume");
  int64_t offset = resumeAt;
  while (offset < artifact.size_bytes) {
    // end is exclusive while HTTP ranges are inclusive, hence end - 1. Resuming a 10-byte artifact
    // at 4, within one part, asks for "bytes=4-9" and expects "bytes 4-9/10".
    const int64_t end = std::min(artifact.size_bytes, offset + kArtifactPartBytes);
    base::http::Request req;
    req.url = url;
    req.headers.set("Range", base::sprintf("bytes=%d-%d", {offset, end - 1}));
    auto res = downloadClient_.send(ctx, req);
    if (!res) return base::fail("coding artifact ranged download failed");
    // A plain 200 is refused too: it would carry the file from its start, and those bytes must not
    // be appended at offset.
    if (res->status != 206 ||
        res->headers.get("Content-Range") != base::sprintf("bytes %d-%d/%d", {offset, end - 1, artifact.size_bytes})) {
      return base::fail("coding artifact ranged download was rejected");
    }
    const auto want = static_cast<size_t>(end - offset);
    // An overlong answer adds nothing: the partial file must stay a prefix
    // of the bundle for the next resume. A short one keeps what came.
    if (res->body.size() != want) {
      // If 10 bytes were wanted and 3 came, the 3 are written and the next attempt resumes 3 bytes
      // further on. The call fails in either case, so the outcome of this write is ignored.
      const bool kept = res->body.size() > want || base::writeAll(partial.get(), res->body).has_value();
      (void)kept;
      ::fsync(partial.get());
      partial.reset();
      return base::fail("coding artifact ranged download was interrupted");
    }
    if (!base::writeAll(partial.get(), res->body)) {
      ::fsync(partial.get());
      return base::fail("coding artifact ranged download was interrupted");
    }
    // offset moves on only after the range has been synced, so a sync error ends the call before
    // another range is requested.
    if (::fsync(partial.get()) != 0) return base::fail("coding artifact partial download could not be synced");
    offset = end;
  }
  if (!partial.close()) return base::fail("coding artifact partial download could not be closed");
  // The digest is taken from the file because it must also cover bytes from earlier attempts. On a
  // mismatch the directory has to go: a full-length partial file would skip the loop and fail here
  // again on the next call.
  if (fileSHA256(partialPath) != artifact.artifact_sha256) {
    removeTree(dir);
    return base::fail("coding artifact downloaded bytes do not match");
  }
  const std::string bundlePath = dir + "/" + std::string(kBundleFileName);
  // Both names lie in the same directory, so the rename takes effect in one step and the bundle
  // name does not show a half-written file.
  if (::rename(partialPath.c_str(), bundlePath.c_str()) != 0) {
    return base::fail("coding artifact completed download could not be committed");
  }
  return bundlePath;
}

// Asks the core API to delete the stored objects; nothing on local disk is touched. Worker and
// lease UUIDs are checked together with the artifact before they are sent. A receipt with zero
// objects and zero bytes is accepted as long as purged is true. The janitor reports the two
// returned numbers when it completes the deletion, so their order in the result matters.
base::Result<CodingArtifactPurgeResult> CoreAPIArtifactTransport::Purge(const base::Context& ctx,
                                                                        const CodingArtifact& artifact,
                                                                        std::string_view workerUUID,
                                                                        std::string_view leaseUUID) {
  TRY(validateArtifactPurgeIdentity(workerUUID, leaseUUID, artifact, base::now()));
  const std::string body =
      sortedTextObject({{"worker_uuid", std::string(workerUUID)}, {"lease_uuid", std::string(leaseUUID)}});
  const auto receipt = TRY(core<PurgeResponse>(ctx, "POST", artifact, "purge", body));
  if (receipt.artifact_uuid != artifact.artifact_uuid || !receipt.purged || receipt.deleted_object_count < 0 ||
      receipt.deleted_object_count > kMaxPurgedObjects || receipt.deleted_bytes < 0 ||
      receipt.deleted_bytes > kMaxPurgedBytes) {
    return base::fail("coding artifact purge response is invalid");
  }
  return CodingArtifactPurgeResult{receipt.deleted_object_count, receipt.deleted_bytes};
}

}  // namespace runner::artifacts
