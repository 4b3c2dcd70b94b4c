/*
 * Moves one execution's data between the runner, the core API and presigned storage URLs: the
 * source archive comes in, approvals are requested and polled, and bundles and manifests go out.
 * API requests pass through CoreAPISandboxTransport::call, which adds the execution's identity and
 * a bearer token and decodes the answer strictly; file contents use separate clients and carry no
 * token. An upload runs in a fixed order: session, bundle, manifest, completion, with the answers
 * checked against the local manifest. SandboxExecutionClient ties the transport to one execution
 * and holds its upload sequence and open approvals under a mutex that is released before network
 * calls.
 */
#include "runner/sandbox/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/transfer_url.h"
#include "runner/core_api_url.h"
#include "runnerprotocol/patterns.h"
#include "sandboxworkspace/digest.h"

namespace runner::sandbox {
namespace {

constexpr std::string_view kExecutionsPath = "/api/app/runners/sandbox-executions/";
// Bounds an API answer, and also serves as the margin by which a source download may overrun
// before it is cut off.
constexpr size_t kMaxAnswerBytes = 65536;
// Counts upload attempts of one execution, so a retry of the same package uses up a number too.
constexpr int kMaxSequence = 10;
constexpr size_t kMaxSandboxUploadHeaders = 8;
// The furthest ahead an expiry may lie and still be accepted by liveExpiry.
constexpr std::chrono::seconds kMaxExpiryAhead{360};
// The longest one Approve call waits; the margin below is the part of the caller's own deadline
// that it leaves unused.
constexpr std::chrono::seconds kApprovalWindow{240};
constexpr std::chrono::seconds kApprovalMargin{60};
constexpr std::chrono::seconds kMaxApprovalPoll{15};
// 512 MiB, the largest request body the transfer client will send.
constexpr int64_t kMaxBundleBytes = 536870912;

bool safeSandboxID(std::string_view id) { return runnerprotocol::kSafeOpaqueIdentifierPattern.matches(id); }
using sandboxworkspace::isSHA256Hex;

// ---- answers ----

struct SourceDownload {
  // The first three fields repeat what the assignment froze, and DownloadSource refuses the
  // session when one of them differs.
  std::string storage_object_uuid;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string download_url;
  // Kept as raw JSON so that parseArtifactTime decides which forms count as a time; into checks it
  // and expiryOf reads it again.
  base::json::Value expires_at;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("storage_object_uuid", &SourceDownload::storage_object_uuid),
                      base::json::field("sha256", &SourceDownload::sha256),
                      base::json::field("size_bytes", &SourceDownload::size_bytes),
                      base::json::field("download_url", &SourceDownload::download_url),
                      base::json::field("expires_at", &SourceDownload::expires_at));
};

// One answer covers two uploads: the bundle and the manifest share the expiry and the required
// headers.
struct PackageSession {
  std::string package_uuid;
  std::string bundle_upload_url;
  std::string manifest_upload_url;
  base::json::Value expires_at;
  std::map<std::string, std::string> required_headers;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("package_uuid", &PackageSession::package_uuid),
                      base::json::field("bundle_upload_url", &PackageSession::bundle_upload_url),
                      base::json::field("manifest_upload_url", &PackageSession::manifest_upload_url),
                      base::json::field("expires_at", &PackageSession::expires_at),
                      base::json::field("required_headers", &PackageSession::required_headers));
};

// The confirmation that ends an upload. It has no expiry, hence the separate specialisation of
// into below.
struct PackageStored {
  std::string package_uuid;
  std::string storage_object_uuid;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string manifest_storage_object_uuid;
  std::string manifest_sha256;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("package_uuid", &PackageStored::package_uuid),
      base::json::field("storage_object_uuid", &PackageStored::storage_object_uuid),
      base::json::field("sha256", &PackageStored::sha256), base::json::field("size_bytes", &PackageStored::size_bytes),
      base::json::field("manifest_storage_object_uuid", &PackageStored::manifest_storage_object_uuid),
      base::json::field("manifest_sha256", &PackageStored::manifest_sha256));
};

// Read both when an approval is requested and each time its status is polled.
struct ApprovalState {
  std::string approval_uuid;
  std::string status;
  base::json::Value expires_at;
  static constexpr auto kFields = std::make_tuple(base::json::field("approval_uuid", &ApprovalState::approval_uuid),
                                                  base::json::field("status", &ApprovalState::status),
                                                  base::json::field("expires_at", &ApprovalState::expires_at));
};

// Decodes strictly into out; an "expires_at" must read as a transfer time.
template <class T>
CoreAPISandboxTransport::Decode into(T& out) {
  // Holds out by reference, so the target must outlive the decoder; callers pass a local variable
  // that call fills before it returns. A failed time check can leave out already assigned, so its
  // content counts only after call succeeds.
  return [&out](const base::json::Value& value) -> base::Result<> {
    out = TRY(base::json::fromValue<T>(value, base::json::Strictness::Strict));
    TRY(runner::parseArtifactTime(out.expires_at));
    return {};
  };
}

template <>
CoreAPISandboxTransport::Decode into(PackageStored& out) {
  return [&out](const base::json::Value& value) -> base::Result<> {
    out = TRY(base::json::fromValue<PackageStored>(value, base::json::Strictness::Strict));
    return {};
  };
}

// An unreadable time becomes the earliest possible one, which liveExpiry rejects as past.
base::SystemTime expiryOf(const base::json::Value& value) {
  auto t = runner::parseArtifactTime(value);
  return t ? *t : base::SystemTime::min();
}

// Escapes the execution id but takes the suffix as it is, so callers must escape identifiers they
// place in it.
std::string executionPath(const std::string& baseURL, const SandboxExecutionRef& ref, std::string_view suffix) {
  return baseURL + std::string(kExecutionsPath) + base::url::pathEscape(ref.RunnerExecutionUUID) + "/" +
         std::string(suffix);
}

// Deletes the file on destruction unless kept.
struct PartialFile {
  // The destructor's body runs before the members are destroyed, so an abandoned file is unlinked
  // while fd may still be open; the descriptor is closed right after.
  std::string path;
  base::UniqueFd fd;
  bool keep = false;
  ~PartialFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

// All three identifiers go into request URLs or bodies, so the operations below check this before
// they send anything.
bool SandboxExecutionRef::valid() const {
  return safeSandboxID(RunnerExecutionUUID) && safeSandboxID(RunnerInstanceUUID) && safeSandboxID(WorktreeUUID);
}

// Returned by call for a 409 answer that carries the approval marker.
const base::Error& errSandboxApprovalNeeded() {
  static const base::Error err("sandbox package needs the requester's approval");
  return err;
}

// A single shared error that callers match with base::is rather than by its text; the packager
// uses it to tell a final denial from an approval that is still open.
const base::Error& errSandboxPackageDenied() {
  static const base::Error err("the requester denied storing this sandbox package");
  return err;
}

// ---- the transport ----

CoreAPISandboxTransport::CoreAPISandboxTransport(std::string baseURL,
                                                 std::shared_ptr<const auth::TokenSource> tokenSource,
                                                 SandboxTransportOptions options)
    : baseURL_(std::move(baseURL)),
      tokenSource_(std::move(tokenSource)),
      // One byte past the bound tells an oversized 200 answer apart; any
      // other status is judged on what was read, as a refused request's
      // error page may be long.
      coreClient_(base::http::Options{.timeout = std::chrono::seconds(60),
                                      .redirects = base::http::Redirects::Return,
                                      .maxResponseBody = kMaxAnswerBytes + 1,
                                      .overflow = base::http::Overflow::Truncate}),
      // An upload's answer is read up to the bound and the rest dropped.
      transferClient_(base::http::Options{.timeout = std::chrono::seconds(1800),
                                          .redirects = base::http::Redirects::Return,
                                          .maxRequestBody = static_cast<size_t>(kMaxBundleBytes),
                                          .maxResponseBody = kMaxAnswerBytes,
                                          .overflow = base::http::Overflow::Truncate}),
      options_(std::move(options)) {
  // liveExpiry uses the time source without a null check, so a missing one is replaced here.
  if (!options_.Time) options_.Time = base::realTime();
}

base::Result<std::shared_ptr<CoreAPISandboxTransport>> CoreAPISandboxTransport::create(
    std::string_view coreAPIURL, std::shared_ptr<const auth::TokenSource> tokenSource,
    SandboxTransportOptions options) {
  // Both checks happen before construction, because call uses the base URL and dereferences the
  // token source without checking them again.
  auto baseURL = runner::normalizeCoreAPIBaseURL(coreAPIURL);
  if (!baseURL) return base::fail("sandbox core API URL is invalid");
  if (!tokenSource) return base::fail("sandbox API token source is required");
  return std::shared_ptr<CoreAPISandboxTransport>(
      new CoreAPISandboxTransport(std::move(*baseURL), std::move(tokenSource), std::move(options)));
}

std::shared_ptr<SandboxExecutionClient> CoreAPISandboxTransport::ForExecution(const SandboxExecutionRef& ref) const {
  // The client shares ownership of the transport, so it can outlive the caller's pointer. This
  // needs a transport already owned by a shared_ptr, as create returns.
  return std::make_shared<SandboxExecutionClient>(shared_from_this(), ref);
}

SandboxPackaging CoreAPISandboxTransport::Packaging(const SandboxExecutionRef& ref) const {
  // Both places hold the same client, so uploads and approvals of an execution share one identity,
  // mutex and state.
  auto client = ForExecution(ref);
  return {client, client};
}

// Accepts a time after now and at most 360 seconds ahead. With the clock at 1000 s, 1001 and 1360
// pass, while 1000 and 1361 do not.
bool CoreAPISandboxTransport::liveExpiry(base::SystemTime t) const {
  if (runner::isZeroArtifactTime(t)) return false;
  // Compared before subtracting: a time near either end of the range minus
  // now would overflow.
  const auto wall = options_.Time->wall();
  return t > wall && t - wall <= kMaxExpiryAhead;
}

base::Result<> CoreAPISandboxTransport::call(const base::Context& ctx, const std::string& method,
                                             const std::string& suffix, base::json::Value entries,
                                             const SandboxExecutionRef& ref, const Decode& decode) const {
  if (!ref.valid()) return base::fail("sandbox API request is invalid");
  base::http::Request request;
  request.method = method;
  request.url = executionPath(baseURL_, ref, suffix);
  // A GET has no body here, so the identity goes into the query and entries is ignored; other
  // methods carry it in the JSON body.
  if (method == "GET") {
    request.url += "?runner_instance_uuid=" + base::url::queryEscape(ref.RunnerInstanceUUID) +
                   "&worktree_uuid=" + base::url::queryEscape(ref.WorktreeUUID);
  } else {
    // A null or other non-object value becomes an empty object so that fields can be set. The
    // identity is written last and replaces entries of the same name.
    if (!entries.is_object()) entries = base::json::Value::object();
    entries["runner_instance_uuid"] = ref.RunnerInstanceUUID;
    entries["worktree_uuid"] = ref.WorktreeUUID;
    auto body = base::json::encode(entries, {.keys = base::json::ObjectKeys::Sorted});
    if (!body) return base::fail("sandbox API request is invalid");
    request.body = std::move(*body);
    request.headers.set("Content-Type", "application/json");
  }
  // Asked for on each request instead of being kept here, so renewal is left to the token source.
  auto token = tokenSource_->Token();
  if (!token) return base::fail("sandbox API token source is unavailable");
  request.bearerToken = *token;
  request.headers.set("Accept", "application/json");
  request.headers.set("User-Agent", "quarnel-sabrel/sandbox-broker-v1");
  auto response = coreClient_.send(ctx, request);
  if (!response) {
    // The context's own error takes precedence, so a caller can tell a cancelled or timed-out call
    // from an API that cannot be reached.
    if (auto ended = ctx.err()) return base::fail(*ended);
    return base::fail("sandbox API is unavailable");
  }
  if (response->status == 200) {
    // Answers may contain presigned URLs, which grant access by themselves, so an answer that does
    // not forbid storing it is refused before its body is parsed.
    if (base::toLowerUnicode(response->headers.get("Cache-Control")).find("no-store") == std::string::npos) {
      return base::fail("sandbox API response is not marked no-store");
    }
    // The client cuts the body at 65537 bytes, so a length above 65536 means the answer was too
    // long and is incomplete.
    if (response->body.size() > kMaxAnswerBytes) return base::fail("sandbox API response is invalid");
    // Parses one value and leaves the remainder, where nothing but white space may follow. decode
    // has already run by then, so the target can be filled even though the call fails.
    auto first = base::json::parseFirst(response->body);
    if (!first || !decode(first->value)) return base::fail("sandbox API response is invalid");
    if (!base::trimSpace(first->rest).empty()) return base::fail("sandbox API response has trailing data");
    return {};
  }
  // The marker is searched for in the raw text, so the refusal is recognised without relying on
  // the shape of the error body.
  if (response->status == 409 && response->body.find("SANDBOX_PACKAGE_NEEDS_APPROVAL") != std::string::npos) {
    return base::fail(errSandboxApprovalNeeded());
  }
  if (response->status == 409 && response->body.find("SANDBOX_PACKAGE_DIGEST_MISMATCH") != std::string::npos) {
    return base::fail("the platform refused the sandbox package: digest mismatch");
  }
  // Redirects are returned rather than followed, so they end here along with other statuses than
  // 200. The status is attached as a payload because approvalStatus needs to recognise 405.
  return base::fail(
      base::Error::withPayload(base::sprintf("sandbox API rejected the request with status %d", response->status), {},
                               SandboxStatusError{response->status}));
}

base::Result<> CoreAPISandboxTransport::DownloadSource(const base::Context& ctx, const SandboxExecutionRef& ref,
                                                       const runnerprotocol::SandboxSource& source,
                                                       const std::string& destination) const {
  // The lower bound of one byte rules out an empty archive, and the upper bound keeps the size
  // arithmetic below within range.
  if (!ref.valid() || !safeSandboxID(source.storage_object_uuid) || !isSHA256Hex(source.sha256) ||
      source.size_bytes < 1 || source.size_bytes > runnerprotocol::kMaxSandboxSourceBytes) {
    return base::fail("sandbox source download contract is invalid");
  }
  SourceDownload session;
  TRY(call(ctx, "POST", "source-download", base::json::Value::object(), ref, into(session)));
  // The session must name exactly the frozen object, have a near expiry and offer an acceptable
  // URL before a file is created.
  if (session.storage_object_uuid != source.storage_object_uuid || session.sha256 != source.sha256 ||
      session.size_bytes != source.size_bytes || !liveExpiry(expiryOf(session.expires_at)) ||
      !runner::validateTransferURL(session.download_url)) {
    return base::fail("sandbox source download session is invalid");
  }
  PartialFile file{destination};
  // O_EXCL makes the open fail if anything already has this name, a symbolic link included, so an
  // existing file is never overwritten. Mode 0600 keeps the archive private to the runner's user.
  file.fd.reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.fd) {
    file.keep = true;  // whatever is there is not ours
    return base::fail("sandbox source destination is unavailable");
  }
  // The body streams into the file and the digest in one pass; bytes past
  // one over the frozen size are not kept. The answer is cut off a little
  // further on (well past the sink's last kept byte, as chunks are far
  // smaller than that margin), so an oversized body ends early while its
  // status and declared length are still judged first.
  const auto limit = static_cast<size_t>(source.size_bytes) + 1;
  base::Sha256 hash;
  size_t copied = 0;
  std::optional<base::Error> writeFailed;
  base::http::Request request;
  request.url = session.download_url;
  request.bodySink = [&](std::string_view chunk) {
    // Keeps one byte beyond the expected size as proof of an overrun. For a size of 10 the limit
    // is 11: after a chunk of 8, a second chunk of 8 keeps 3 bytes, copied becomes 11 and the
    // final size check fails.
    std::string_view kept = chunk.substr(0, limit - copied);
    hash.update(kept);
    // The error is saved outside the sink, since returning false can do no more than stop the
    // transfer.
    if (auto written = base::wrapped("write " + destination, base::writeAll(file.fd.get(), kept)); !written) {
      writeFailed = written.error();
      return false;
    }
    copied += kept.size();
    return true;
  };
  // Starts from the transfer client's options to keep its timeout and redirect handling, and
  // changes just the answer bounds for this source.
  base::http::Options bounded = transferClient_.options();
  bounded.maxResponseBody = limit + kMaxAnswerBytes;
  bounded.overflow = base::http::Overflow::Truncate;
  auto response = base::http::Client(bounded).send(ctx, request);
  // Judged before the response, because a transfer stopped by the sink would otherwise be reported
  // as an unavailable download or a wrong digest.
  if (writeFailed) return base::fail(base::errorf("sandbox source download was interrupted: %w", *writeFailed));
  if (!response) return base::fail("sandbox source download is unavailable");
  if (response->status != 200) {
    return base::fail(base::sprintf("sandbox source download failed with status %d", response->status));
  }
  // A missing length is accepted, as a chunked answer has none; one that is present must be the
  // exact decimal text of the size.
  if (std::string declared = response->headers.get("Content-Length");
      !declared.empty() && declared != std::to_string(source.size_bytes)) {
    return base::fail("sandbox source download size does not match the frozen size");
  }
  if (static_cast<int64_t>(copied) != source.size_bytes || hash.hexDigest() != source.sha256) {
    return base::fail("sandbox source download does not match the frozen digest");
  }
  // The data is flushed and the close checked before keep is set, so a late write error still
  // fails the download and removes the file.
  if (::fsync(file.fd.get()) != 0) return base::fail("sandbox source download could not be persisted");
  if (!file.fd.close()) return base::fail("sandbox source download could not be persisted");
  file.keep = true;
  return {};
}

base::Result<std::map<std::string, std::string>> sandboxUploadHeaders(
    const std::map<std::string, std::string>& required) {
  // No required headers means the defaults for a block blob. Once the API names headers, the blob
  // type is no longer added and must come from its list.
  if (required.empty())
    return std::map<std::string, std::string>{{"Content-Type", "application/octet-stream"},
                                              {"X-Ms-Blob-Type", "BlockBlob"}};
  auto invalid = [] { return base::fail("sandbox upload headers are invalid"); };
  if (required.size() > kMaxSandboxUploadHeaders) return invalid();
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : required) {
    // A line break in a value would let it start another header, so such values are refused along
    // with empty ones.
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return invalid();
    std::string canonical = runner::canonicalHeaderName(name);
    if (canonical != "Content-Type" && !runner::hasArtifactUploadHeaderPrefix(name)) return invalid();
    // Names that share a canonical form end up as one entry, and the later one in the map's order
    // wins.
    out[canonical] = value;
  }
  // Adds the content type if the list did not give one; an existing value is left as it is.
  out.try_emplace("Content-Type", "application/octet-stream");
  return out;
}

// ---- one execution ----

SandboxExecutionClient::SandboxExecutionClient(std::shared_ptr<const CoreAPISandboxTransport> transport,
                                               SandboxExecutionRef ref)
    : transport_(std::move(transport)), ref_(std::move(ref)) {}

namespace {

// One presigned upload of size bytes taken from source.
base::Result<> put(const base::Context& ctx, const base::http::Client& client, const std::string& url,
                   const std::map<std::string, std::string>& headers,
                   std::function<std::ptrdiff_t(char*, std::size_t)> source, int64_t size) {
  base::http::Request request;
  request.method = "PUT";
  request.url = url;
  request.bodySource = std::move(source);
  request.bodySourceSize = size;
  for (const auto& [name, value] : headers) request.headers.set(name, value);
  auto response = client.send(ctx, request);
  // The client refuses a body over its request bound, which is reported as an invalid request
  // instead of an unavailable service.
  if (!response && base::is(response.error(), base::http::requestTooLarge())) {
    return base::fail("sandbox package upload request is invalid");
  }
  if (!response) return base::fail("sandbox package upload is unavailable");
  // Accepts the whole 2xx range, since storage services commonly answer a created object with 201.
  if (response->status < 200 || response->status > 299) {
    return base::fail(base::sprintf("sandbox package upload was rejected with status %d", response->status));
  }
  return {};
}

// The body of an upload: a file read as it goes, or bytes in memory.
std::function<std::ptrdiff_t(char*, std::size_t)> readerOf(int fd) {
  // Borrows the descriptor, which must stay open until the upload ends. A read interrupted by a
  // signal is repeated; otherwise the result of read is passed on, with 0 at the end and a
  // negative value on failure.
  return [fd](char* out, std::size_t room) -> std::ptrdiff_t {
    while (true) {
      ssize_t n = ::read(fd, out, room);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
}

std::function<std::ptrdiff_t(char*, std::size_t)> readerOf(const std::string& bytes) {
  // Refers to the caller's string, which must outlive the upload, and keeps its own position. The
  // position never passes the end, so copy returns 0 there instead of throwing.
  return [&bytes, offset = std::size_t{0}](char* out, std::size_t room) mutable -> std::ptrdiff_t {
    std::size_t n = bytes.copy(out, room, offset);
    offset += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

}  // namespace

base::Result<std::string> SandboxExecutionClient::Upload(const base::Context& ctx,
                                                         const sandboxworkspace::Package& package) {
  const auto& manifest = package.Manifest;
  if (!ref_.valid() || !isSHA256Hex(manifest.BundleSHA256) || !isSHA256Hex(package.ManifestSHA256) ||
      package.ManifestJSON.empty()) {
    return base::fail("sandbox package upload contract is invalid");
  }
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused, as is a file whose size no
  // longer matches the manifest.
  if (::lstat(package.BundlePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != manifest.BundleSizeBytes) {
    return base::fail("sandbox package bundle does not match its manifest");
  }
  int attempt = 0;
  {
    // The number is taken under the lock and the lock released before the network calls. It stays
    // spent if the attempt fails: after ten attempts the next is refused, even for the same
    // package.
    std::lock_guard lock(mu_);
    if (sequence_ >= kMaxSequence) return base::fail("sandbox package sequence is exhausted");
    attempt = ++sequence_;
  }
  PackageSession session;
  base::json::Value entries = {{"artifact_sha256", manifest.BundleSHA256},
                               {"manifest_sha256", package.ManifestSHA256},
                               {"size_bytes", manifest.BundleSizeBytes},
                               {"manifest_size_bytes", static_cast<int64_t>(package.ManifestJSON.size())},
                               {"sequence", attempt}};
  TRY(transport_->call(ctx, "POST", "packages", std::move(entries), ref_, into(session)));
  auto headers = sandboxUploadHeaders(session.required_headers);
  // Everything in the session is checked before the first byte is sent, so a bad manifest URL
  // cannot leave a bundle uploaded alone.
  if (!headers || !safeSandboxID(session.package_uuid) || !transport_->liveExpiry(expiryOf(session.expires_at)) ||
      !runner::validateTransferURL(session.bundle_upload_url) ||
      !runner::validateTransferURL(session.manifest_upload_url)) {
    return base::fail("sandbox package upload session is invalid");
  }
  // O_NOFOLLOW repeats the link check at the moment of opening, as the path could have changed
  // since lstat.
  base::UniqueFd bundle(::open(package.BundlePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (bundle.get() < 0) return base::fail("sandbox package bundle is unavailable");
  // Bundle first, then manifest; a failure in either returns before completion is requested, so
  // the platform is not told of a partial upload.
  TRY(put(ctx, transport_->transferClient(), session.bundle_upload_url, *headers, readerOf(bundle.get()),
          manifest.BundleSizeBytes));
  TRY(put(ctx, transport_->transferClient(), session.manifest_upload_url, *headers, readerOf(package.ManifestJSON),
          static_cast<int64_t>(package.ManifestJSON.size())));
  PackageStored stored;
  TRY(transport_->call(ctx, "POST", "packages/" + base::url::pathEscape(session.package_uuid) + "/complete",
                       base::json::Value::object(), ref_, into(stored)));
  // The confirmation must repeat the package id, both digests and the bundle size. The value
  // returned is the storage id of the bundle, not of the manifest.
  if (stored.package_uuid != session.package_uuid || !safeSandboxID(stored.storage_object_uuid) ||
      !safeSandboxID(stored.manifest_storage_object_uuid) || stored.sha256 != manifest.BundleSHA256 ||
      stored.size_bytes != manifest.BundleSizeBytes || stored.manifest_sha256 != package.ManifestSHA256) {
    return base::fail("sandbox package confirmation is invalid");
  }
  return stored.storage_object_uuid;
}

// An empty approval id means forget: the digest's entry is erased, and the next Approve for that
// bundle makes a new request.
void SandboxExecutionClient::remember(const std::string& digest, const std::string& approvalID) {
  std::lock_guard lock(mu_);
  if (approvalID.empty()) {
    approvals_.erase(digest);
  } else {
    approvals_[digest] = approvalID;
  }
}

base::Result<std::string> SandboxExecutionClient::approvalStatus(const base::Context& ctx,
                                                                 const std::string& approvalID) {
  std::string suffix = "package-approvals/" + base::url::pathEscape(approvalID);
  ApprovalState state;
  auto read = transport_->call(ctx, "GET", suffix, {}, ref_, into(state));
  if (!read) {
    // A 405 means the GET is not accepted for this path, so the same status is asked for by POST.
    // Other failures are returned unchanged.
    const auto* status = base::find<SandboxStatusError>(read.error());
    if (status == nullptr || status->Status != 405) return base::fail(read.error());
    TRY(transport_->call(ctx, "POST", suffix, base::json::Value::object(), ref_, into(state)));
  }
  return state.status;
}

// Waits for the requester's decision on one bundle, identified by its digest. The approval id is
// remembered while it is pending, so calling again after a timeout resumes the same request
// instead of asking twice.
base::Result<> SandboxExecutionClient::Approve(const base::Context& ctx, const sandboxworkspace::Package& package) {
  const auto& manifest = package.Manifest;
  if (!ref_.valid() || !isSHA256Hex(manifest.BundleSHA256)) {
    return base::fail("sandbox package approval contract is invalid");
  }
  auto deadline = base::Clock::now() + kApprovalWindow;
  // Takes the earlier of the two ends. With 200 s left to the caller the wait ends after 140 s;
  // with 600 s left it ends after the full 240 s. With under 60 s left the deadline has already
  // passed.
  if (auto callerDeadline = ctx.deadline(); callerDeadline && *callerDeadline - kApprovalMargin < deadline) {
    deadline = *callerDeadline - kApprovalMargin;
  }
  base::Context bounded = base::Context::withDeadline(ctx, deadline);
  std::string digest = manifest.BundleSHA256;
  std::string approvalID;
  {
    std::lock_guard lock(mu_);
    if (auto it = approvals_.find(digest); it != approvals_.end()) approvalID = it->second;
  }
  if (approvalID.empty()) {
    ApprovalState state;
    base::json::Value entries = {
        {"artifact_sha256", digest},
        {"manifest_sha256", package.ManifestSHA256},
        {"size_bytes", manifest.BundleSizeBytes},
        {"summary", base::sprintf("Sandbox package %s (%d bytes, %d commands recorded)", digest,
                                  manifest.BundleSizeBytes, static_cast<int64_t>(manifest.Commands.size()))}};
    TRY(transport_->call(bounded, "POST", "package-approvals", std::move(entries), ref_, into(state)));
    // A refusal at the request itself counts as a denial, so the caller treats it like one given
    // later.
    if (state.status == "refused") return base::fail(errSandboxPackageDenied());
    if (state.status != "pending" || !safeSandboxID(state.approval_uuid)) {
      return base::fail("sandbox package approval response is invalid");
    }
    approvalID = state.approval_uuid;
    // Stored before polling starts, so an interrupted wait does not lose the request.
    remember(digest, approvalID);
  }
  std::chrono::nanoseconds wait = transport_->approvalPoll();
  while (true) {
    // Polls before the first sleep, so a decision already made for a resumed approval is returned
    // without delay.
    std::string status = TRY(approvalStatus(bounded, approvalID));
    if (status == "approved") {
      // The approval is forgotten once it has been granted, so a later call for the same bundle
      // asks again.
      remember(digest, "");
      return {};
    }
    if (status == "denied") return base::fail(errSandboxPackageDenied());
    // Neither state can still turn into an approval here, so the id is dropped and the next call
    // starts a new request.
    if (status == "expired" || status == "consumed") {
      remember(digest, "");
      return base::fail(base::sprintf("sandbox package approval is %s", status));
    }
    if (status != "pending") return base::fail("sandbox package approval status is invalid");
    // The sleep ends early when the deadline passes or the caller cancels. The id stays
    // remembered, which lets a retry go on from here.
    if (auto slept = bounded.sleep(wait); !slept) {
      return base::fail(base::errorf("sandbox package approval is still pending: %w", slept.error()));
    }
    // Each wait is half as long again as the last, up to 15 s. Starting from 2 s, the waits would
    // be 2, 3, 4.5, 6.75, 10.125 and then 15.
    wait = std::min<std::chrono::nanoseconds>(wait * 3 / 2, kMaxApprovalPoll);
  }
}

}  // namespace runner::sandbox
