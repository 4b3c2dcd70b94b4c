// A loopback object storage over TLS for presigned transfers by ranges: PUT stores an
// object at its path, GET serves it whole or by one byte range (206 with
// Content-Range). Every request is recorded (bodies by size only), and the
// test can have the next PUT rejected or dropped, or the next GET cut.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/test_authority.h"

namespace fakes {

struct StorageRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  size_t bodySize = 0;

  // The first value of name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
};

class RangedObjectStore {
 public:
  // Serves with the authority's certificate. Throws std::runtime_error when
  // it cannot listen.
  explicit RangedObjectStore(const testkit::TestAuthority& authority);
  ~RangedObjectStore();
  RangedObjectStore(const RangedObjectStore&) = delete;
  RangedObjectStore& operator=(const RangedObjectStore&) = delete;

  // "https://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path) const;

  void putObject(const std::string& path, std::string bytes);
  std::optional<std::string> object(const std::string& path) const;
  std::vector<std::string> objectPaths() const;
  std::vector<StorageRequest> requests() const;

  // The next PUT is answered with status and body; nothing is stored.
  void rejectNextPut(int status, std::string body);
  // The next PUT is not stored and its connection closes before the answer
  // ends.
  void dropNextPut();
  // The next GET sends this many body bytes, then closes the connection.
  void cutNextGetAfter(size_t bytes);
  // The next GET is answered with status and a short body.
  void rejectNextGet(int status);
  // The next GET is answered 307 with this Location.
  void redirectNextGet(std::string location);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
