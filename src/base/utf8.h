// UTF-8 decoding with the rules our peers' encoders use: an invalid byte
// decodes as U+FFFD of width 1, surrogates and overlong forms are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t width;  // 1 for an invalid byte (rune is then kRuneError)
  bool valid;
};

// Decodes the rune at s[pos]; REQUIRES: pos < s.size().
Decoded decode(std::string_view s, size_t pos);

void append(std::string& out, char32_t rune);

bool valid(std::string_view s);

// Whether %q keeps the rune as it is: the peers' printable set (assigned
// letters, marks, numbers, punctuation, symbols and the ASCII space), from
// the table in printable_ranges.inc. Unassigned code points are not printable.
bool isPrint(char32_t r);

}  // namespace base::utf8
