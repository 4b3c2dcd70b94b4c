/*
 * Trims, splits, cuts and folds text at two levels. trimSpace and toLowerUnicode decode UTF-8
 * runes, while splitFields and the ASCII case functions go byte by byte and keep bytes above 0x7F
 * as they are. trimSpace, cutAtCharBoundary and splitFields return views into their argument, so
 * the caller's buffer must outlive the results.
 */
#include "base/strings.h"

#include <locale.h>
#include <stdlib.h>
#include <wctype.h>

#include "base/utf8.h"

namespace base {
namespace {

char lowerASCIIByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char upperASCIIByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Width of the white-space rune that ends at s[end - 1], or 0.
size_t trailingSpaceWidth(std::string_view s, size_t end) {
  // Step back over continuation bytes to where the last rune would start.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = utf8::decode(s, start);
  // The rune has to end exactly at end: in a blank followed by a stray 0x80, the step back reaches
  // the blank, whose width of 1 falls short, so nothing is trimmed.
  if (!d.valid || start + d.width != end) return 0;
  return isUnicodeSpace(d.rune) ? d.width : 0;
}

}  // namespace

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto d = utf8::decode(s, begin);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    begin += d.width;
  }
  size_t end = s.size();
  // Stopping at begin keeps end above 0, as trailingSpaceWidth needs, and leaves an empty view
  // when the text is all white space.
  while (end > begin) {
    const size_t width = trailingSpaceWidth(s, end);
    if (width == 0) break;
    end -= width;
  }
  return s.substr(begin, end - begin);
}

std::string_view cutAtCharBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte dropped; if it continues a character, the cut moves back to that
  // character's start. With "é" as the bytes C3 A9, "aé" cut at 2 looks at A9, steps back to C3
  // and keeps "a".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The C library's Unicode tables; ASCII alone when the C.UTF-8 locale is
// missing.
std::string toLowerUnicode(std::string_view s) {
  // Made once, on the first call, and kept for the process; passing it to towlower_l leaves the
  // process's own locale untouched.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // Built by appending, since a mapped rune may take fewer bytes than its source: the Kelvin
  // sign's three become one.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto decoded = base::utf8::decode(s, i);
    i += decoded.width;
    char32_t rune = decoded.rune;
    if (unicode != locale_t{}) {
      rune = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(rune), unicode));
    } else if (rune >= U'A' && rune <= U'Z') {
      rune += U'a' - U'A';
    }
    base::utf8::append(out, rune);
  }
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCIIByte(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCIIByte(a[i]) != lowerASCIIByte(b[i])) return false;
  }
  return true;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperASCIIByte(c);
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperASCIIByte(c) : lowerASCIIByte(c);
    upper = c == '-';
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isASCIISpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isASCIISpace(s[i])) ++i;
    // After trailing white space start equals s.size() and the run is empty; without this test an
    // empty last field would be added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string trimmedEnvironment(const char* name) {
  const char* value = ::getenv(name);
  // Copied into a string, because the trimmed view points into the environment, which a later
  // setenv may change.
  return value ? std::string(trimSpace(value)) : std::string();
}

}  // namespace base
