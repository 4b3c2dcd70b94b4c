// A loopback HTTP proxy that answers every CONNECT by tunnelling to one
// loopback port, whatever host was asked for, and records the targets asked
// for. Stands in for an operator's egress proxy, so that a child process
// reaching a public host over TLS lands on a loopback fake that holds a
// certificate for that host.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakes {

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 with an ephemeral port and answers a CONNECT with
  // established before it tunnels. Throws std::runtime_error when it cannot
  // listen.
  explicit ConnectProxy(int targetPort, std::string established = "HTTP/1.1 200 Connection established\r\n\r\n");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  // The CONNECT targets ("github.com:443"), in arrival order.
  std::vector<std::string> targets() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
