// HTTP/1.1 on the wire: the head of an answer and the framing of its body,
// with every length bounded, as a hostile server's bytes demand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace base::http::internal {

class Conn;
class Waiter;

// The most bytes of status line and header fields accepted.
inline constexpr std::size_t kMaxResponseHead = 1 << 20;

struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  bool keepAlive = true;  // HTTP/1.1 without "Connection: close", or 1.0 asking for it
};

// The final answer's head, interim 1xx answers skipped. `received` turns
// true at the first byte, so a caller can tell a connection that died
// unused ("EOF") from an answer cut short ("unexpected EOF").
Result<ResponseHead> readResponseHead(Waiter& w, Conn& conn, bool& received);

enum class Framing { None, Length, Chunked, UntilClose };

struct BodyFraming {
  Framing framing = Framing::None;
  std::uint64_t length = 0;  // for Framing::Length
};

Result<BodyFraming> bodyFraming(std::string_view method, const ResponseHead& head);

// Reads the body, handing each piece to deliver; false from deliver stops
// the reading (the connection is then not reusable). True when the whole
// body was read.
Result<bool> readBody(Waiter& w, Conn& conn, const BodyFraming& framing,
                      const std::function<bool(std::string_view)>& deliver);

}  // namespace base::http::internal
