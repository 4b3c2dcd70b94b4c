// Small text rules the validators share: blank tests with Unicode white
// space and joined key lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace runnerprotocol {

// The value without leading and trailing Unicode white space.
using base::trimSpace;

// True when nothing is left once white space is trimmed ("   " is blank).
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// The entries joined by ", " ("a, b").
std::string joinComma(const std::vector<std::string_view>& items);

}  // namespace runnerprotocol
