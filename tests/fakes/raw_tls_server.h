// A loopback TLS listener that hands each connection, handshake done, to the
// test, for answers no well-formed HTTPS server gives: bytes past the
// body in the same stream, a peer that hangs up mid-upload.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "testkit/test_authority.h"

namespace fakes {

// The server's end of one TLS connection.
class RawTlsPeer {
 public:
  // Reads until the end of a request head (an empty line) or of the stream,
  // and returns every byte read.
  std::string readRequestHead();
  // Sends bytes as one TLS record (up to 16 KiB); false when the peer went
  // away first.
  bool sendRecord(std::string_view bytes);
  // Ends the stream as TLS means it to end: with a close_notify alert.
  void closeNotify();
  // The socket under TLS, for raw socket calls (a shutdown, a zero linger).
  int fd() const { return fd_; }

 private:
  friend class RawTlsServer;
  RawTlsPeer(void* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  void* ssl_;
  int fd_;
};

class RawTlsServer {
 public:
  // Listens on 127.0.0.1 at a free port with authority's certificate and,
  // on a thread of its own, accepts connections one after another, shakes
  // hands and calls serve with the peer. Each connection is closed, without
  // a close_notify, when serve returns.
  RawTlsServer(const testkit::TestAuthority& authority, std::function<void(RawTlsPeer&)> serve);
  // Stops accepting and joins the thread (after the serve under way).
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  // https://127.0.0.1:<port>
  std::string origin() const;

 private:
  int port_ = 0;  // set by listener_'s making, so declared first
  base::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace fakes
