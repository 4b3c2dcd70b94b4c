#include "base/secret_forms.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace base::secrets {
namespace {

// What one stretch of the text stands for.
enum class Kind { Byte, Break, Blank, Other };

struct Unit {
  Kind kind;
  char byte;     // for Byte
  size_t width;  // source bytes the unit takes
};

// Longest source stretch a unit may take: positions keep widths in a byte.
constexpr size_t kMaxWidth = 255;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexPairAt(std::string_view s, size_t at) {
  return at + 1 < s.size() && hexValue(s[at]) >= 0 && hexValue(s[at + 1]) >= 0;
}

// The unit a decoded code point gives.
Unit unitOf(char32_t rune, size_t width) {
  if (rune == '\n' || rune == '\r' || rune == 0x85 || rune == 0x2028 || rune == 0x2029) {
    return {Kind::Break, 0, width};
  }
  if (rune == ' ' || rune == '\t' || (rune >= 0x80 && isUnicodeSpace(rune))) return {Kind::Blank, ' ', width};
  if (rune < 0x80) return {Kind::Byte, static_cast<char>(rune), width};
  return {Kind::Other, 0, width};
}

// %XX, with each "%25" before it one more round of encoding.
Unit percentUnit(std::string_view s, size_t i) {
  size_t at = i + 1;
  int value = hexValue(s[at]) * 16 + hexValue(s[at + 1]);
  while (value == '%' && hexPairAt(s, at + 2) && at + 4 - i < kMaxWidth) {
    at += 2;
    value = hexValue(s[at]) * 16 + hexValue(s[at + 1]);
  }
  // A byte above 0x7f is one byte of a character: it stays a byte.
  if (value >= 0x80) return {Kind::Byte, static_cast<char>(value), at + 2 - i};
  return unitOf(static_cast<char32_t>(value), at + 2 - i);
}

// A run of backslashes and the escape it ends in: JSON escaped once or
// more (each round doubles the backslashes).
std::optional<Unit> escapeUnit(std::string_view s, size_t i) {
  size_t at = i;
  while (at < s.size() && s[at] == '\\' && at - i < kMaxWidth - 6) ++at;
  if (at >= s.size()) return std::nullopt;
  const char c = s[at];
  if (c == 'n' || c == 'r') return Unit{Kind::Break, 0, at + 1 - i};
  if (c == '/' || c == '"') return Unit{Kind::Byte, c, at + 1 - i};
  if (c == 'u' && at + 4 < s.size() && hexPairAt(s, at + 1) && hexPairAt(s, at + 3)) {
    const auto rune = static_cast<char32_t>(hexValue(s[at + 1]) << 12 | hexValue(s[at + 2]) << 8 |
                                            hexValue(s[at + 3]) << 4 | hexValue(s[at + 4]));
    const Unit u = unitOf(rune, at + 5 - i);
    if (u.kind != Kind::Other) return u;
  }
  if (at - i >= 2) return Unit{Kind::Byte, '\\', 2};
  return std::nullopt;
}

// &#NN; &#xHH; or one of the names an encoder uses for ASCII.
std::optional<Unit> entityUnit(std::string_view s, size_t i) {
  const size_t semi = s.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 10) return std::nullopt;
  const std::string_view name = s.substr(i + 1, semi - i - 1);
  const size_t width = semi + 1 - i;
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    char32_t rune = 0;
    for (const char d : digits) {
      const int v = hexValue(d);
      if (v < 0 || (!hex && v > 9)) return std::nullopt;
      rune = rune * (hex ? 16 : 10) + static_cast<char32_t>(v);
    }
    const Unit u = unitOf(rune, width);
    return u.kind == Kind::Other ? std::nullopt : std::optional<Unit>(u);
  }
  static constexpr std::array<std::pair<std::string_view, char32_t>, 12> kNames{{
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"sol", '/'},
      {"plus", '+'}, {"equals", '='}, {"percnt", '%'}, {"num", '#'}, {"nbsp", 0xA0}, {"NewLine", '\n'},
  }};
  for (const auto& [known, rune] : kNames) {
    if (name == known) return unitOf(rune, width);
  }
  return std::nullopt;
}

Unit unitAt(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == '%' && hexPairAt(s, i + 1)) return percentUnit(s, i);
  if (c == '\\') {
    if (auto u = escapeUnit(s, i)) return *u;
  } else if (c == '&') {
    if (auto u = entityUnit(s, i)) return *u;
  } else if (static_cast<unsigned char>(c) >= 0x80) {
    const auto d = utf8::decode(s, i);
    if (d.valid) return unitOf(d.rune, d.width);
    return {Kind::Byte, c, 1};
  }
  return unitOf(static_cast<unsigned char>(c), 1);
}

}  // namespace

Folded fold(std::string_view text, Positions positions) {
  const bool keep = positions == Positions::Keep;
  Folded out;
  out.bytes.reserve(text.size());
  if (keep) {
    out.begins.reserve(text.size());
    out.widths.reserve(text.size());
  }
  const auto emit = [&](char b, size_t at, size_t width) {
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    out.bytes.push_back(b);
    if (keep) {
      out.begins.push_back(static_cast<uint32_t>(at));
      out.widths.push_back(static_cast<uint8_t>(width));
    }
  };
  bool afterBreak = false;
  for (size_t i = 0; i < text.size();) {
    const Unit u = unitAt(text, i);
    if (u.kind == Kind::Break) {
      afterBreak = true;
    } else if (u.kind == Kind::Blank && afterBreak) {
      // the indent of a continued line
    } else if (u.kind == Kind::Byte || u.kind == Kind::Blank) {
      afterBreak = false;
      emit(u.byte, i, u.width);
    } else {
      // Any other character stays as its bytes: a value may hold it.
      afterBreak = false;
      for (size_t k = 0; k < u.width; ++k) emit(text[i + k], i + k, 1);
    }
    i += u.width;
  }
  return out;
}

}  // namespace base::secrets
