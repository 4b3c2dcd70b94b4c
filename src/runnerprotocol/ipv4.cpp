/*
 * Parses dotted IPv4 addresses and prefixes strictly and compares them as 32-bit numbers, first
 * octet highest. Malformed text gives nullopt, never a partial value. Parsing accepts set host
 * bits, so callers that need a canonical prefix must also call isCanonical().
 */
#include "runnerprotocol/ipv4.h"

namespace runnerprotocol {
namespace {

// A decimal of 1 to maxDigits digits, without sign or leading zero.
std::optional<uint32_t> parseDecimal(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow, as callers here allow at most three digits.
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined; /24 gives 0xFFFFFF00.
uint32_t mask(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

}  // namespace

std::optional<uint32_t> parseIPv4Address(std::string_view text) {
  uint32_t address = 0;
  for (int field = 0; field < 4; ++field) {
    // The last field takes all remaining text, so "1.2.3.4.5" fails on "4.5".
    const size_t dot = field < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto octet = parseDecimal(text.substr(0, dot), 3);
    if (!octet || *octet > 255) return std::nullopt;
    address = address << 8 | *octet;
    text.remove_prefix(field < 3 ? dot + 1 : dot);
  }
  return address;
}

std::optional<IPv4Prefix> parseIPv4Prefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parseIPv4Address(text.substr(0, slash));
  const auto bits = parseDecimal(text.substr(slash + 1), 2);
  if (!address || !bits || *bits > 32) return std::nullopt;
  return IPv4Prefix{*address, static_cast<int>(*bits)};
}

bool isCanonical(const IPv4Prefix& prefix) { return (prefix.address & ~mask(prefix.bits)) == 0; }

bool prefixContains(const IPv4Prefix& prefix, uint32_t address) {
  return ((prefix.address ^ address) & mask(prefix.bits)) == 0;
}

bool prefixesOverlap(const IPv4Prefix& a, const IPv4Prefix& b) {
  const uint32_t aNetwork = a.address & mask(a.bits);
  const uint32_t bNetwork = b.address & mask(b.bits);
  // Prefixes either nest or are disjoint, so testing each network address suffices.
  return prefixContains(a, bNetwork) || prefixContains(b, aNetwork);
}

}  // namespace runnerprotocol
