/*
 * Reads, writes and checks UTF-8 one code point at a time and tells which code points are
 * printable. decode holds the strict rules and valid applies them along a whole string, while
 * append replaces what has no valid encoding, so its output passes valid.
 */
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace base::utf8 {
namespace {

#include "base/printable_ranges.inc"

// Needs a table of inclusive ranges, sorted and not overlapping. With {0x41,0x5A} and {0x61,0x7A},
// 0x5F lands on the second range, whose start is above it, so the answer is false.
template <class Table>
bool inRanges(const Table& table, char32_t r) {
  // The first range whose end is not below r.
  const auto it = std::lower_bound(table.begin(), table.end(), r,
                                   [](const auto& range, char32_t value) { return range.second < value; });
  return it != table.end() && it->first <= r;
}

}  // namespace

// pos must be below s.size(). A failure has width 1, so a caller can go on at the next byte.
Decoded decode(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1, false};
  }
  // pos + need is the index of the sequence's last byte, so it must lie inside s.
  if (pos + need >= s.size()) return {kRuneError, 1, false};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 80 gives 0, below min 0x800: an overlong form. ED A0 80 gives the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1, false};
  return {r, need + 1, true};
}

void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // 0xE9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

bool isPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  return r < 0x10000 ? inRanges(kPrintable16, r) : inRanges(kPrintable32, r);
}

}  // namespace base::utf8
