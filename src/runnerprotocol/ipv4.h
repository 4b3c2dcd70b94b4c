// IPv4 addresses and network prefixes as integration-test egress rules and
// host aliases write them: dotted quads without leading zeros, "/" and a
// length of 0 to 32. IPv6 forms, IPv4-mapped ones included, are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace runnerprotocol {

struct IPv4Prefix {
  uint32_t address = 0;  // as written; host bits may be set
  int bits = 0;
};

std::optional<uint32_t> parseIPv4Address(std::string_view text);
std::optional<IPv4Prefix> parseIPv4Prefix(std::string_view text);

// No address bits set beyond the prefix length.
bool isCanonical(const IPv4Prefix& prefix);

bool prefixContains(const IPv4Prefix& prefix, uint32_t address);

// True when a contains b's network address or b contains a's; for canonical
// prefixes exactly when the two ranges share an address.
bool prefixesOverlap(const IPv4Prefix& a, const IPv4Prefix& b);

}  // namespace runnerprotocol
