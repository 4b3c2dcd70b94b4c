// A loopback TLS object store for presigned transfers: PUT keeps the body
// under the request path, GET answers it, and a test may script one answer
// per path. Its certificate comes from a test authority made once per
// process; a test trusts it by naming caFile() in SSL_CERT_FILE, so nothing
// else does. Requests are recorded with their headers and bodies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.h"

namespace fakes {

struct StoredAnswer {
  int status = 200;
  std::string body;
  bool declareLength = true;  // else the connection's end marks the body's
};

class ObjectStore {
 public:
  // Listens on 127.0.0.1. Throws std::runtime_error when it cannot.
  ObjectStore();
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // "https://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  // The authority's certificate file.
  const std::string& caFile() const;

  void put(const std::string& path, std::string body);
  void answer(const std::string& path, StoredAnswer answer);
  std::optional<std::string> object(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
