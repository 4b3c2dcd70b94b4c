/*
 * Exact linear lookup in the fixed name sets, and the environment-name check built on it.
 */
#include "runnerprotocol/patterns.h"

#include <algorithm>

namespace runnerprotocol {

bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool isReservedEnvironmentName(std::string_view name) {
  // The pattern admits no lower-case letters, so "home" is refused as malformed.
  return !kEnvironmentVariableNamePattern.matches(name) || contains(kReservedEnvironmentNames, name) ||
         std::ranges::any_of(kReservedEnvironmentPrefixes,
                             [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace runnerprotocol
