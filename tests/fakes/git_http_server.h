// A loopback Git server: serves a bare repository on disk over Git's dumb
// HTTP protocol and answers 401 with a Basic challenge until a request
// carries exactly the expected Authorization value. Stands in for the hosting
// provider, so that Git must obtain its credential through askpass.
#pragma once

#include <string>

#include "fakes/http_server.h"

namespace fakes {

class FakeGitHttpServer {
 public:
  // authorization: the whole header value, e.g. "Basic <base64>".
  FakeGitHttpServer(std::string bareRepository, std::string authorization);

  // The clone URL.
  std::string url() const { return server_.url("/"); }
  HttpServer& server() { return server_; }
  // Refreshes the listing dumb HTTP clients read; call after every push.
  void refresh() const;

 private:
  Reply serve(const RecordedRequest& request) const;

  std::string repository_;
  std::string authorization_;
  HttpServer server_;
};

}  // namespace fakes
