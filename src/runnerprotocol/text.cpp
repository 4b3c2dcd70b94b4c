#include "runnerprotocol/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace runnerprotocol {
namespace {

// The White_Space runes peers trim.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the white-space rune that ends at s[end - 1], or 0.
size_t trailingSpaceWidth(std::string_view s, size_t end) {
  // Step back over continuation bytes to where the last rune would start.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = base::utf8::decode(s, start);
  if (!d.valid || start + d.width != end) return 0;
  return isSpace(d.rune) ? d.width : 0;
}

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto d = base::utf8::decode(s, begin);
    if (!d.valid || !isSpace(d.rune)) break;
    begin += d.width;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t width = trailingSpaceWidth(s, end);
    if (width == 0) break;
    end -= width;
  }
  return s.substr(begin, end - begin);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerByte);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerByte(x) == lowerByte(y); });
}

std::string joinComma(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace runnerprotocol
