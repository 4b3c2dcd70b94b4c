// A loopback Git server over HTTP or HTTPS for delivery tests: `git
// http-backend` serving the bare repositories below a root, optionally
// behind Basic authentication with one user and token. It records every
// request it gets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/http_server.h"

namespace fakes {

struct GitHttpOptions {
  std::string user;
  std::string token;  // empty: no authentication
  // Both set: HTTPS with this certificate chain and key (PEM files).
  std::string certificatePath;
  std::string keyPath;
};

class GitHttpServer {
 public:
  // Serves root/<owner>/<name>.git at baseURL() + "/<owner>/<name>.git".
  // With a token, every request without "Basic base64(user:token)" gets 401
  // and a Basic challenge. Throws std::runtime_error when it cannot listen.
  GitHttpServer(std::string root, GitHttpOptions options = {});
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  std::string baseURL() const;
  std::string host() const;  // "127.0.0.1:<port>"
  int port() const;
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const { return requests().size(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
