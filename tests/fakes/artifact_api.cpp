/*
 * Plays the server side of one artifact's upload, download and purge through handlers registered
 * in the constructor. Content does not pass through them: a session answers with a URL of the
 * store, and a later confirmation reads the store itself. Parts sit beneath the object's path
 * until the finalize handler joins them. The handlers read the members at request time, so
 * setManifest has to come before the download session that should show it.
 */
#include "fakes/artifact_api.h"

#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

std::string expiresSoon() { return base::formatRFC3339(base::now() + std::chrono::minutes(15)); }

// Confirmations also answer 200 when nothing was stored, so a caller must look at "verified" and
// not at the status.
Reply answer(const Json& body) {
  Reply r = Reply::json(200, body.dump());
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

}  // namespace

std::string ArtifactAPI::sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's length, 32 bytes for SHA-256, so the result has 64
  // characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xaf becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string ArtifactAPI::path(std::string_view suffix) const {
  return "/api/app/runners/coding-artifacts/" + artifact_ + "/" + std::string(suffix);
}

std::string ArtifactAPI::objectPath() const { return "/bucket/" + storageObject_; }

std::string ArtifactAPI::partPath(int64_t n) const { return objectPath() + "/part-" + std::to_string(n); }

void ArtifactAPI::setManifest(std::string manifestJSON, std::string manifestSHA256) {
  manifestJSON_ = std::move(manifestJSON);
  manifestSHA256_ = std::move(manifestSHA256);
}

// The store is held by reference and must outlive this object. The handlers capture this, and
// server_ is the last member, so it is destroyed before the strings they read.
ArtifactAPI::ArtifactAPI(RangedObjectStore& store, std::string artifactUUID, std::string storageObjectUUID)
    : store_(store), artifact_(std::move(artifactUUID)), storageObject_(std::move(storageObjectUUID)) {
  const Json headers = {{"Content-Type", "application/x-git-bundle"}, {"x-ms-blob-type", "BlockBlob"}};
  server_.on("POST", path("upload-session"), [this, headers](const RecordedRequest&) {
    return answer({{"artifact_uuid", artifact_},
                   {"storage_object_uuid", storageObject_},
                   {"upload_url", store_.url(objectPath() + "?sig=up")},
                   {"method", "PUT"},
                   {"required_headers", headers},
                   {"expires_at", expiresSoon()}});
  });
  // The handlers below copy this lambda, since the local ends with the constructor. For a missing
  // object it reports an empty hash, size 0 and verified false.
  auto confirm = [this](const std::string& at) {
    const auto bytes = store_.object(at);
    return Json{{"artifact_uuid", artifact_},
                {"storage_object_uuid", storageObject_},
                {"sha256", bytes ? sha256(*bytes) : ""},
                {"size_bytes", bytes ? bytes->size() : 0},
                {"verified", bytes.has_value()}};
  };
  server_.on("POST", path("upload-complete"),
             [this, confirm](const RecordedRequest&) { return answer(confirm(objectPath())); });
  server_.on("POST", path("upload-parts/session"), [this](const RecordedRequest& req) {
    const Json body = Json::parse(req.body);
    const int64_t n = body["part_number"];
    // A part that is already stored with the announced hash is reported as verified when its
    // session opens, before any upload through the new URL.
    const auto held = store_.object(partPath(n));
    return answer({{"artifact_uuid", artifact_},
                   {"storage_object_uuid", storageObject_},
                   {"part_number", n},
                   {"upload_url", store_.url(partPath(n) + "?sig=part")},
                   {"method", "PUT"},
                   {"required_headers", {{"Content-Type", "application/octet-stream"}}},
                   {"expires_at", expiresSoon()},
                   {"verified", held && sha256(*held) == body["sha256"].get<std::string>()}});
  });
  server_.on("POST", path("upload-parts/complete"), [this, confirm](const RecordedRequest& req) {
    return answer(confirm(partPath(Json::parse(req.body)["part_number"].get<int64_t>())));
  });
  server_.on("POST", path("upload-parts/finalize"), [this, confirm](const RecordedRequest&) {
    std::string whole;
    // Numbering starts at 1 and the first gap ends the object: with parts 1, 2 and 4 stored, only
    // 1 and 2 are joined.
    for (int64_t n = 1;; ++n) {
      auto part = store_.object(partPath(n));
      if (!part) break;
      whole += *part;
    }
    store_.putObject(objectPath(), std::move(whole));
    // The confirmation reads the joined object back from the store, so its hash covers the whole
    // and not a single part.
    return answer(confirm(objectPath()));
  });
  server_.on("GET", path("download-session"), [this](const RecordedRequest&) {
    return answer({{"artifact_uuid", artifact_},
                   {"storage_object_uuid", storageObject_},
                   {"download_url", store_.url(objectPath() + "?sig=down")},
                   {"expires_at", expiresSoon()},
                   {"manifest_json", manifestJSON_},
                   {"manifest_sha256", manifestSHA256_}});
  });
  server_.on("POST", path("purge"), [this](const RecordedRequest&) {
    // With no object stored both counts are 0.
    const auto bytes = store_.object(objectPath());
    return answer({{"artifact_uuid", artifact_},
                   {"deleted_object_count", bytes ? 1 : 0},
                   {"deleted_bytes", bytes ? bytes->size() : 0},
                   {"purged", true}});
  });
}

}  // namespace fakes
