/*
 * Converts between bytes and Base64 text by moving bits through an integer. Encoding uses the
 * standard alphabet with padding; decoding looks symbols up in a table for the chosen alphabet,
 * after dataLength has set the padding aside, and gives nullopt for text that breaks a rule.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    // Missing bytes count as zero, so a short last group still fills 24 bits.
    for (size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    // n bytes need n + 1 symbols: "M" gives "TQ" and then two "=".
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kStandard[group >> (18 - 6 * j) & 0x3F] : '=';
  }
  return out;
}

using SextetTable = std::array<int8_t, 256>;

constexpr SextetTable sextets(std::string_view alphabet) {
  SextetTable values{};
  // -1 marks characters outside the alphabet, as 0 is the value of "A".
  values.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return values;
}

constexpr SextetTable kStandardSextets = sextets(kStandard);
constexpr SextetTable kUrlSafeSextets = sextets(kUrlSafe);

// The characters that carry data: text without its padding (at most two
// "="; any other "=" then fails as outside the alphabet), or npos when
// padded text is not whole groups.
size_t dataLength(std::string_view text, Base64Padding padding) {
  if (padding == Base64Padding::None) return text.size();
  if (text.size() % 4 != 0) return std::string_view::npos;
  size_t length = text.size();
  while (length > 0 && text[length - 1] == '=' && text.size() - length < 2) --length;
  return length;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) { return encode(bytes); }

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding,
                                        Base64UnusedBits unusedBits) {
  const size_t length = dataLength(text, padding);
  // One symbol left over holds six bits, too few for a byte.
  if (length == std::string_view::npos || length % 4 == 1) return std::nullopt;
  const SextetTable& values = alphabet == Base64Alphabet::Standard ? kStandardSextets : kUrlSafeSextets;
  std::string out;
  out.reserve(length * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    const int8_t v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned buffer harmlessly; only the lowest "bits" bits are
    // still pending.
    buffer = buffer << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(buffer >> bits & 0xFF));
    }
  }
  // "TQ" leaves four zero bits after "M"; "TR" leaves 0001 and is refused, so two spellings cannot
  // give the same byte.
  if (unusedBits == Base64UnusedBits::MustBeZero && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace base
