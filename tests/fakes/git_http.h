// A loopback Git server over HTTP for delivery tests: `git http-backend`
// behind the recording HttpServer, serving the bare repositories below a
// root, optionally behind Basic authentication with one user and token.
#pragma once

#include <memory>
#include <string>

#include "fakes/http_server.h"

namespace fakes {

class GitHttpServer {
 public:
  // Serves root/<owner>/<name>.git at url("/<owner>/<name>.git"). With a
  // non-empty token, every request without "Basic base64(user:token)" gets
  // 401 and a Basic challenge.
  GitHttpServer(std::string root, std::string user = "", std::string token = "");

  HttpServer& server() { return server_; }
  std::string baseURL() const { return server_.url(); }
  std::string host() const;

 private:
  std::string root_;
  std::string authorization_;
  HttpServer server_;
};

}  // namespace fakes
