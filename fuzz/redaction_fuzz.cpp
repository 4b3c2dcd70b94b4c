// A secret planted in arbitrary text, in one of the shapes a peer or a
// command prints it (a named assignment, a header, URL user information
// well-formed or mistyped, a remembered token as it was or altered), at any
// place around the cuts of a bounded detail: no piece of it survives the
// redaction, the one-line summary or the bounded details (stored or logged).
//
// The secret's letters hold a 'Q' at every third place and the text around
// it holds no 'Q' or 'q': any six bytes of the secret found in an output
// can only come from the planted one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secrets.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/redaction.h"

namespace {

// Reads the input front to back; past its end, zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
    at_ = size_;
    return r;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string secretFrom(Input& in) {
  static constexpr std::string_view kLetters = "abcdefghijklmnoprstuvwxyzABCDEFGHIJKLMNOPRSTUVWXYZ0123456789-_.";
  const size_t size = 12 + in.byte() % 29;
  std::string s;
  for (size_t i = 0; i < size; ++i) s += i % 3 == 0 ? 'Q' : kLetters[in.byte() % kLetters.size()];
  return s;
}

// The filler: the input's bytes without a 'Q' or 'q' (nor their escaped
// or encoded forms, which the altered-secret view decodes).
std::string fillerFrom(std::string_view bytes) {
  std::string s(bytes);
  for (char& c : s) {
    if (c == 'Q' || c == 'q') c = 'x';
  }
  for (const std::string_view encoded : {"%51", "%71", "\\u0051", "\\u0071"}) {
    for (size_t at = s.find(encoded); at != std::string::npos; at = s.find(encoded, at)) s[at] = 'x';
  }
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    out += '%';
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The blank between a name and its ':' or '=' (and after it).
std::string_view blank(uint8_t b) {
  static constexpr std::string_view kBlanks[] = {"", " ", "\t", "\u00a0", "\u2003", "\u3000", "\n"};
  return kBlanks[b % std::size(kBlanks)];
}

// The secret as it is printed.
std::string planted(Input& in, const std::string& secret) {
  const uint8_t shape = in.byte();
  const std::string sp(blank(in.byte()));
  switch (shape % 20) {
    case 0: return "token" + sp + "=" + sp + secret;
    case 1: return "Password" + sp + ":" + sp + secret;
    case 2: return R"({"control_token")" + sp + ":" + sp + "\"" + secret + "\"}";
    case 3: return R"(/"token":")" + secret + "\"";
    case 4: return "api_key" + sp + "=" + secret;
    case 5: return "X-Api-Key:" + sp + secret;
    case 6: return "access_key=" + sp + secret;
    case 7: return "passwd" + sp + "=" + secret;
    case 8: return "Authorization:" + sp + "Bearer " + secret;
    case 9: return "bearer " + sp + secret;
    case 10: return "https://deploy:" + secret + "@host.test/x";
    case 11: return "https:/deploy:" + secret + "@127.0.0.1:9/";
    case 12: return "https:\\\\deploy:" + secret + "@127.0.0.1:9/";
    case 13: return "deploy:" + secret + "@127.0.0.1:9/";
    case 14: return "https://deploy:se/" + secret + "@host.test/x";
    default: break;
  }
  if (shape % 20 == 19) {
    // A secret holding a '/', echoed JSON-escaped.
    base::secrets::remember(secret.substr(0, 4) + "/" + secret.substr(4));
    return secret.substr(0, 4) + "\\/" + secret.substr(4);
  }
  base::secrets::remember(secret);
  switch (shape % 20) {
    case 15: return secret;
    case 16: return upper(secret);
    case 17: return percentEncoded(secret);
    default: return secret.substr(0, 5) + "\n  " + secret.substr(5);
  }
}

// Where a piece of six bytes of the secret is in text; npos when none.
size_t piece(std::string_view text, const std::string& secret) {
  for (size_t i = 0; i + 6 <= secret.size(); ++i) {
    if (const size_t at = text.find(secret.substr(i, 6)); at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

void check(const std::string& out, const std::string& secret, const char* where) {
  const size_t at = piece(out, secret);
  if (at == std::string::npos) return;
  const size_t from = at > 80 ? at - 80 : 0;
  std::fprintf(stderr, "secret %s survives %s: ...%s...\n", secret.c_str(), where, out.substr(from, 160).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::string secret = secretFrom(in);
  const std::string shape = planted(in, secret);
  // Where the shape starts: near the head's cut, near the tail's, or at
  // the start of a short text.
  const uint8_t where = in.byte();
  const size_t offset = in.byte() % 96;
  const std::string filler = fillerFrom(in.rest());
  const auto fill = [&](size_t n) {
    std::string out;
    if (filler.empty()) return std::string(n, ' ');
    while (out.size() < n) out += filler;
    out.resize(n);
    return out;
  };
  constexpr size_t kTotal = 12000;
  const size_t head = (runner::kMaxDetailBytes - 16) / 2;
  std::string text;
  switch (where % 3) {
    case 0: text = fill(head - offset) + shape; break;
    case 1: text = fill(kTotal - head - offset) + shape; break;
    default: text = fill(offset) + shape; break;
  }
  text += fill(text.size() < kTotal ? kTotal - text.size() : offset);

  check(runnerprotocol::RedactSecrets(text), secret, "RedactSecrets");
  check(runnerprotocol::RedactDiagnostic(text), secret, "RedactDiagnostic");
  check(runner::RedactedDiagnosticDetail(base::Error(text)), secret, "RedactedDiagnosticDetail");
  check(runnerprotocol::RedactCredentials(text), secret, "RedactCredentials");
  check(runner::DiagnosticDetail(base::Error(text)), secret, "DiagnosticDetail");
  return 0;
}
