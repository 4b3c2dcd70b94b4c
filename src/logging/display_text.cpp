#include "logging/display_text.h"

#include <vector>

#include "base/format.h"
#include "base/secrets.h"
#include "base/utf8.h"

namespace logging {
namespace {

constexpr std::string_view kTruncated = " ...(truncated) ";

// Appends the character at s[pos] as shown; returns its width in s, which
// is never more than the width shown.
size_t appendShown(std::string& out, std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c >= 0x20 && c < 0x7f) {
    out += s[pos];
    return 1;
  }
  const auto d = base::utf8::decode(s, pos);
  const std::string_view character = s.substr(pos, d.width);
  if (c >= 0x80 && d.valid && base::utf8::isPrint(d.rune)) {
    out += character;
    return d.width;
  }
  // A character that is not printable has no quote or backslash to
  // escape: the quoted form is its escape between two quotes.
  const std::string quoted = base::quote(character);
  out.append(quoted, 1, quoted.size() - 2);
  return d.width;
}

std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) pos += appendShown(out, s, pos);
  return out;
}

// The longest run of whole characters from the start shown in budget bytes.
std::string shownHead(std::string_view s, size_t budget) {
  std::string out, character;
  for (size_t pos = 0; pos < s.size();) {
    character.clear();
    const size_t width = appendShown(character, s, pos);
    if (out.size() + character.size() > budget) break;
    out += character;
    pos += width;
  }
  return out;
}

// The longest run of whole characters at the end shown in budget bytes. A
// character is never shorter shown, so the run lies in the last budget bytes.
std::string shownTail(std::string_view s, size_t budget) {
  size_t pos = s.size() > budget ? s.size() - budget : 0;
  // A character starts at a byte that continues none, or after three that do.
  for (int i = 0; i < 3 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80; ++i) ++pos;
  std::vector<std::string> characters;
  size_t total = 0;
  while (pos < s.size()) {
    std::string character;
    pos += appendShown(character, s, pos);
    total += character.size();
    characters.push_back(std::move(character));
  }
  size_t first = 0;
  for (; total > budget; ++first) total -= characters[first].size();
  std::string out;
  out.reserve(total);
  for (size_t i = first; i < characters.size(); ++i) out += characters[i];
  return out;
}

}  // namespace

std::string displayText(std::string_view text) {
  const std::string masked = base::secrets::mask(text);
  if (masked.size() <= kMaxDisplayBytes) {
    std::string out = shown(masked);
    if (out.size() <= kMaxDisplayBytes) return out;
  }
  const size_t half = (kMaxDisplayBytes - kTruncated.size()) / 2;
  return shownHead(masked, half) + std::string(kTruncated) + shownTail(masked, half);
}

}  // namespace logging
