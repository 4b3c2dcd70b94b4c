// The core API's coding-artifact endpoints for one artifact, on a loopback
// HttpServer, backed by an RangedObjectStore: sessions hand out presigned URLs of
// the store, confirmations report what the store really holds (its SHA-256
// and size), and parts are composed into the object at finalisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_server.h"
#include "fakes/ranged_object_store.h"

namespace fakes {

class ArtifactAPI {
 public:
  ArtifactAPI(RangedObjectStore& store, std::string artifactUUID, std::string storageObjectUUID);

  HttpServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::string baseURL() const { return server_.url(); }
  // "/api/app/runners/coding-artifacts/<artifact>/" followed by suffix.
  std::string path(std::string_view suffix) const;
  // The store path of the whole object and of part n.
  std::string objectPath() const;
  std::string partPath(int64_t n) const;

  // What download-session hands out with the download URL.
  void setManifest(std::string manifestJSON, std::string manifestSHA256);

  // Lower-case hex SHA-256, for the fake's own confirmations.
  static std::string sha256(std::string_view bytes);

 private:
  RangedObjectStore& store_;
  std::string artifact_;
  std::string storageObject_;
  std::string manifestJSON_;
  std::string manifestSHA256_;
  HttpServer server_;
};

}  // namespace fakes
