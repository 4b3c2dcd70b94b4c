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
// The most header fields of one answer (folded lines count with their field),
// several times what any of our peers sends: a head of many tiny fields
// fails before it costs more than its bytes.
inline constexpr std::size_t kMaxResponseFields = 256;
// The most interim (1xx) answers before the final one, as our peers allow.
inline constexpr int kMaxInterimAnswers = 5;

// The connection closed before a byte of the answer came; its text is "EOF".
const Error& endOfData();

// A character of an RFC 9110 token (a method, a field name).
bool isTokenChar(unsigned char c);
// No control byte but the horizontal tab: a field value is one line of text.
bool validFieldValue(std::string_view v);

struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  bool keepAlive = true;  // HTTP/1.1 without "Connection: close", or 1.0 asking for it
  bool http10 = false;
};

// Position after the blank line ending a head (its lines ending in CRLF or
// a bare LF), or npos; the search starts at from (a line end before it is
// still seen).
std::size_t headEnd(std::string_view buf, std::size_t from);

// The final answer's head, up to kMaxInterimAnswers interim 1xx answers
// skipped. Field lines are read strictly: a name that is no token or is not
// followed at once by its colon, a line without a colon, a value (or the
// status line's reason) with a control byte, more than kMaxResponseFields
// fields all fail. `received` turns
// true at the first byte, so a caller can tell a connection that died
// unused (endOfData()) from an answer cut short ("unexpected EOF").
Result<ResponseHead> readResponseHead(Waiter& w, Conn& conn, bool& received);

enum class Framing { None, Length, Chunked, UntilClose };

struct BodyFraming {
  Framing framing = Framing::None;
  std::uint64_t length = 0;  // for Framing::Length
};

// Transfer-Encoding, every field of it, must list "chunked" alone: no other
// coding is decoded, so none is accepted. In an HTTP/1.0 answer it makes
// the body last until the close, undecoded.
Result<BodyFraming> bodyFraming(std::string_view method, const ResponseHead& head);

// Reads the body, handing each piece to deliver; false from deliver stops
// the reading (the connection is then not reusable). True when the whole
// body was read. A body that lasts until the close, over TLS, fails with
// "unexpected EOF" when the close came without close_notify.
Result<bool> readBody(Waiter& w, Conn& conn, const BodyFraming& framing,
                      const std::function<bool(std::string_view)>& deliver);

}  // namespace base::http::internal
