// TLS for the HTTP client over a non-blocking socket, through the system's
// libssl (libssl.so.3), opened on the first https connection of the
// process: a program that speaks plain HTTP or none never loads it. Peers
// are always verified, against the named roots or the system's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"

namespace base::http::internal {

class Waiter;
struct TlsSettings;

// Loads libssl once; its failure ("load TLS library: <the loader's
// reason>") is the answer of every later call.
Result<> loadTlsLibrary();

class TlsStream {
 public:
  // Shakes hands over fd (which stays the caller's) and verifies the
  // peer's certificate for host (a name or a literal address).
  static Result<std::unique_ptr<TlsStream>> open(Waiter& w, int fd, const std::string& host,
                                                 const TlsSettings& settings);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // 0 bytes: the peer closed, then cutShort() tells whether it did so
  // without close_notify.
  Result<size_t> read(Waiter& w, char* out, size_t size);
  Result<size_t> write(Waiter& w, const char* data, size_t size);
  // Bytes the peer sent that libssl holds and no read took yet.
  bool buffered() const;
  bool cutShort() const { return cutShort_; }

 private:
  TlsStream(void* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  void* ssl_;
  int fd_;
  bool cutShort_ = false;
};

}  // namespace base::http::internal
