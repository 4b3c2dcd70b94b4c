#include "base/http_wire.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/http_conn.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace base::http::internal {

const Error& endOfData() {
  static const Error e("EOF");
  return e;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldValue(std::string_view v) {
  return std::ranges::none_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

namespace {

constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailers = 64 * 1024;
constexpr std::string_view kStatusPrefix = "HTTP/";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Error cutShort(bool received) { return received ? Error("unexpected EOF") : endOfData(); }

Error malformedLine(std::string_view line) { return errorf("malformed MIME header line: %q", line.substr(0, 64)); }

Result<ResponseHead> parseHead(std::string_view text) {
  ResponseHead head;
  auto lineEnd = text.find('\n');
  std::string_view statusLine = trimBlanks(text.substr(0, lineEnd));
  text.remove_prefix(lineEnd + 1);
  // "HTTP/1.1 404 Not Found"
  const bool http11 = statusLine.starts_with("HTTP/1.1 ");
  const bool http10 = statusLine.starts_with("HTTP/1.0 ");
  if (!http11 && !http10) return fail(errorf("malformed HTTP status line %q", statusLine.substr(0, 64)));
  std::string_view rest = statusLine.substr(9);
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return fail(errorf("malformed HTTP status code %q", rest.substr(0, 16)));
  }
  head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (head.status < 100) return fail(errorf("malformed HTTP status code %q", rest.substr(0, 3)));
  head.reason = rest.size() > 4 ? std::string(trimBlanks(rest.substr(4))) : "";
  // Refused as a field value with them is: the reason may reach a terminal.
  if (!validFieldValue(head.reason)) return fail(errorf("malformed HTTP status line %q", statusLine.substr(0, 64)));
  head.http10 = http10;
  // Collected first, so a folded line extends its field in place: a head
  // of many fields and folds stays linear.
  std::vector<Header> fields;
  while (!text.empty()) {
    lineEnd = text.find('\n');
    std::string_view raw = text.substr(0, lineEnd);
    text = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) break;
    if ((raw.front() == ' ' || raw.front() == '\t') && !fields.empty()) {
      // A folded line continues the field before it.
      fields.back().value += " ";
      fields.back().value += trimBlanks(raw);
      continue;
    }
    // "Name: value": a token and its colon, nothing between them.
    const auto colon = raw.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
      return fail(malformedLine(raw));
    }
    if (fields.size() == kMaxResponseFields) {
      return fail(errorf("server response has more than %d header fields", static_cast<int>(kMaxResponseFields)));
    }
    fields.push_back({std::string(raw.substr(0, colon)), std::string(trimBlanks(raw.substr(colon + 1)))});
  }
  // A NUL or a CR inside a value would end it early for one reader and not
  // for another.
  for (const Header& f : fields) {
    if (!validFieldValue(f.value)) return fail(malformedLine(f.name + ": " + f.value));
  }
  for (Header& f : fields) head.headers.add(std::move(f.name), std::move(f.value));
  bool close = false, keepAlive = false;
  for (const std::string& v : head.headers.values("Connection")) {
    std::string_view tokens = v;
    while (!tokens.empty()) {
      const auto comma = tokens.find(',');
      const std::string token = toLowerASCII(trimBlanks(tokens.substr(0, comma)));
      tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
      close = close || token == "close";
      keepAlive = keepAlive || token == "keep-alive";
    }
  }
  head.keepAlive = !close && (http11 || keepAlive);
  return head;
}

enum class LineEnd { CRLF, AnyLF };

// One line of a chunked body, without its line end. The framing lines end
// in CRLF: a bare LF is read as a line end by some and not by others.
Result<std::string> readLine(Waiter& w, Conn& conn, std::size_t max, LineEnd end) {
  for (;;) {
    std::string& buf = conn.pending();
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      } else if (end == LineEnd::CRLF) {
        return fail(Error("malformed chunked encoding"));
      }
      return line;
    }
    if (buf.size() > max) return fail(Error("malformed chunked encoding"));
    if (TRY(conn.fill(w)) == 0) return fail(Error("unexpected EOF"));
  }
}

// Reads exactly count bytes (or to the peer's close when untilClose).
Result<bool> readCounted(Waiter& w, Conn& conn, std::uint64_t count, bool untilClose,
                         const std::function<bool(std::string_view)>& deliver) {
  char buf[32768];
  while (untilClose || count > 0) {
    const std::size_t want = untilClose ? sizeof buf : static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof buf));
    const std::size_t n = TRY(conn.read(w, buf, want));
    if (n == 0) {
      // Over TLS only close_notify ends such a body: a bare close may be
      // anyone's on the path.
      if (untilClose && !conn.cutShort()) return true;
      return fail(Error("unexpected EOF"));
    }
    count -= untilClose ? 0 : n;
    if (!deliver(std::string_view(buf, n))) return false;
  }
  return true;
}

// Hex digits from the line's start; blanks only after them.
Result<std::uint64_t> chunkSize(std::string_view line) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.size() > 15) return fail(Error("malformed chunked encoding"));
  std::uint64_t size = 0;
  for (char c : line) {
    const int digit = hexDigitValue(static_cast<unsigned char>(c));
    if (digit < 0) return fail(Error("malformed chunked encoding"));
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return size;
}

Result<bool> readChunked(Waiter& w, Conn& conn, const std::function<bool(std::string_view)>& deliver) {
  for (;;) {
    const std::uint64_t size = TRY(chunkSize(TRY(readLine(w, conn, kMaxChunkLine, LineEnd::CRLF))));
    if (size == 0) break;
    if (!TRY(readCounted(w, conn, size, false, deliver))) return false;
    if (!TRY(readLine(w, conn, kMaxChunkLine, LineEnd::CRLF)).empty()) return fail(Error("malformed chunked encoding"));
  }
  std::size_t trailers = 0;
  for (;;) {
    const std::string line = TRY(readLine(w, conn, kMaxTrailers, LineEnd::AnyLF));
    if (line.empty()) return true;
    trailers += line.size();
    if (trailers > kMaxTrailers) return fail(Error("malformed chunked encoding"));
  }
}

}  // namespace

std::size_t headEnd(std::string_view buf, std::size_t from) {
  for (std::size_t pos = buf.find('\n', from); pos != std::string_view::npos; pos = buf.find('\n', pos + 1)) {
    if (pos + 1 < buf.size() && buf[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < buf.size() && buf[pos + 1] == '\r' && buf[pos + 2] == '\n') return pos + 3;
  }
  return std::string_view::npos;
}

Result<ResponseHead> readResponseHead(Waiter& w, Conn& conn, bool& received) {
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimAnswers) return fail(Error("net/http: too many 1xx informational responses"));
    std::string& buf = conn.pending();
    std::size_t end = std::string::npos;
    // What was searched already is not searched again: a peer sending its
    // head a byte at a time costs linear time, not quadratic.
    std::size_t searched = 0;
    for (;;) {
      if (!buf.empty()) received = true;
      // Bytes that cannot start a status line fail at once, whatever follows.
      const std::size_t compared = std::min(buf.size(), kStatusPrefix.size());
      if (std::string_view(buf).substr(0, compared) != kStatusPrefix.substr(0, compared)) {
        return fail(Error("received HTTP/0.9 when not allowed"));
      }
      end = headEnd(buf, searched);
      if (end != std::string::npos) break;
      searched = buf.size() > 2 ? buf.size() - 2 : 0;
      if (buf.size() > kMaxResponseHead) {
        return fail(errorf("server response headers exceeded %d bytes", static_cast<int>(kMaxResponseHead)));
      }
      if (TRY(conn.fill(w)) == 0) return fail(cutShort(received));
    }
    const std::string text = buf.substr(0, end);
    buf.erase(0, end);
    ResponseHead head = TRY(parseHead(text));
    // 101 switches protocols and is final; other 1xx answers precede one.
    if (head.status >= 200 || head.status == 101) return head;
  }
}

Result<BodyFraming> bodyFraming(std::string_view method, const ResponseHead& head) {
  if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) return BodyFraming{};
  const auto fields = head.headers.values("Transfer-Encoding");
  // HTTP/1.0 has no transfer codings: such an answer's framing is faulty,
  // whatever length it gives, and only the close ends it.
  if (head.http10 && !fields.empty()) return BodyFraming{Framing::UntilClose, 0};
  if (!fields.empty()) {
    // One list over all the fields; chunked must be its only member, for we
    // decode no other coding and it must be the last.
    std::vector<std::string> codings;
    std::string listed;
    for (const std::string& field : fields) {
      listed += (listed.empty() ? "" : ", ") + field;
      std::string_view rest = field;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view coding = trimBlanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!coding.empty()) codings.push_back(toLowerASCII(coding));
      }
    }
    if (codings.size() != 1 || codings.front() != "chunked") {
      return fail(errorf("unsupported transfer encoding: %q", std::string_view(listed).substr(0, 64)));
    }
    return BodyFraming{Framing::Chunked, 0};
  }
  const auto lengths = head.headers.values("Content-Length");
  if (lengths.empty()) return BodyFraming{Framing::UntilClose, 0};
  std::optional<std::uint64_t> length;
  for (const std::string& raw : lengths) {
    const std::string_view v = trimBlanks(raw);
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(errorf("invalid Content-Length %q", raw));
    }
    const std::uint64_t n = std::stoull(std::string(v));
    if (length && *length != n) return fail(Error("conflicting Content-Length values"));
    length = n;
  }
  return BodyFraming{Framing::Length, *length};
}

Result<bool> readBody(Waiter& w, Conn& conn, const BodyFraming& framing,
                      const std::function<bool(std::string_view)>& deliver) {
  switch (framing.framing) {
    case Framing::None:
      return true;
    case Framing::Length:
      return readCounted(w, conn, framing.length, false, deliver);
    case Framing::Chunked:
      return readChunked(w, conn, deliver);
    case Framing::UntilClose:
      return readCounted(w, conn, 0, true, deliver);
  }
  return true;
}

}  // namespace base::http::internal
