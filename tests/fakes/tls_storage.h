// A loopback HTTPS fake of presigned object storage: it answers every PUT
// with a scripted status and records what was stored and with which headers.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakes {

struct StoredObject {
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class TlsStorage {
 public:
  // Serves with the process's test authority (testkit::TestAuthority).
  TlsStorage();
  ~TlsStorage();
  TlsStorage(const TlsStorage&) = delete;
  TlsStorage& operator=(const TlsStorage&) = delete;

  // "https://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  const std::string& caPath() const;
  void setStatus(int status);
  std::vector<StoredObject> objects() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
