// A loopback HTTPS server for the services reached only over TLS (Azure AD,
// the container registry's token exchange, the Kubernetes API): one handler
// answers every request, and every request is recorded; a reply's `stall`
// and `chunked` act as in HttpServer (its `delay` does not). TestAuthority makes
// the certificate authority and the 127.0.0.1 certificate it serves with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/http_server.h"
#include "testkit/test_authority.h"

namespace fakes {


class TlsServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Serves GET, POST and PUT on host (a loopback address) with an ephemeral
  // port. Throws std::runtime_error when it cannot listen.
  TlsServer(const testkit::TestAuthority& authority, Handler handler, std::string host = "127.0.0.1");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const;
  std::string origin() const;  // "https://127.0.0.1:<port>", "https://[::1]:<port>"
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
