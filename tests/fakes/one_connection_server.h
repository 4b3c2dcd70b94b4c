// A raw loopback listener that hands its one connection to the test, for
// answers no well-formed HTTP server gives (garbage, a body that breaks off)
// and for reading a request head byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"

namespace fakes {

class OneConnectionServer {
 public:
  // Listens on 127.0.0.1 at a free port and, on a thread of its own, accepts
  // one connection and calls serve with it; the connection is closed when
  // serve returns (serve may set socket options first, e.g. a zero linger).
  explicit OneConnectionServer(std::function<void(int client)> serve);
  // Stops waiting for a connection that never came and joins the thread.
  ~OneConnectionServer();
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string url() const;
  // Returns once serve has returned (at once if no connection came and the
  // server is being stopped), so what it recorded can be read.
  void wait();

 private:
  int port_ = 0;  // set by listener_'s making, so declared first
  base::UniqueFd listener_;
  std::thread thread_;
};

// A TCP socket listening on 127.0.0.1 at a free port, which it stores in
// port. Throws std::runtime_error ("<who> cannot listen") when it cannot.
base::UniqueFd listenOnLoopback(int& port, int backlog, const std::string& who);

// Reads from client until the end of a request head (an empty line) or of
// the stream, and returns every byte read.
std::string readRequestHead(int client);

// Sends every byte to a socket (no SIGPIPE from a peer that hung up); false
// when the peer went away first.
bool sendAll(int fd, std::string_view bytes);

}  // namespace fakes
